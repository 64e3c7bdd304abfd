#include "Security/ZLMAESCrypt.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <vector>

#include "Categories/ZLMBase64.h"
#include "Categories/ZLMBase64Additions.h"
#include "Security/ZLMCommonCryptor.h"
#include "Security/ZLMCommonDigest.h"

namespace zlm {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const std::vector<uint8_t>& bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const uint8_t lead = bytes[i];
    size_t length = 0;
    uint32_t value = 0;
    uint32_t minimum = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, value = lead & 0x1Fu, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, value = lead & 0x0Fu, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, value = lead & 0x07u, minimum = 0x10000;
    } else {
      return false;
    }
    if (bytes.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      value = value << 6 | (bytes[i + k] & 0x3Fu);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// The cipher key: the SHA-256 of every byte of the password, or none without a password.
ZLMCommonCryptor::Material keyFor(const std::string* password) {
  if (!password) return {};
  std::vector<uint8_t> bytes(password->begin(), password->end());
  std::vector<uint8_t> digest = ZLMCommonDigest::SHA256Hash(bytes);
  ZLMCommonCryptor::Material key(digest);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  OPENSSL_cleanse(digest.data(), digest.size());
  return key;
}

std::string encryptWith(const std::string& plaintext, const std::string* password) {
  const std::optional<std::vector<uint8_t>> ciphertext =
      ZLMCommonCryptor::AES256EncryptedDataUsingKey(
          std::vector<uint8_t>(plaintext.begin(), plaintext.end()), keyFor(password));
  if (!ciphertext) return "";
  return ZLMBase64Additions::base64StringFromData(*ciphertext, ciphertext->size());
}

std::optional<std::string> decryptWith(const std::string& base64, const std::string* password) {
  std::optional<std::vector<uint8_t>> plaintext = ZLMCommonCryptor::decryptedAES256DataUsingKey(
      ZLMBase64::dataWithBase64EncodedString(base64), keyFor(password));
  if (!plaintext) return std::nullopt;
  std::optional<std::string> text;
  if (isValidUtf8(*plaintext)) text.emplace(plaintext->begin(), plaintext->end());
  OPENSSL_cleanse(plaintext->data(), plaintext->size());
  return text;
}

}  // namespace

std::string ZLMAESCrypt::encrypt(const std::string& plaintext, const std::string& password) {
  return encryptWith(plaintext, &password);
}

std::string ZLMAESCrypt::encrypt(const std::string& plaintext, std::nullopt_t) {
  return encryptWith(plaintext, nullptr);
}

std::optional<std::string> ZLMAESCrypt::decrypt(const std::string& base64,
                                                const std::string& password) {
  return decryptWith(base64, &password);
}

std::optional<std::string> ZLMAESCrypt::decrypt(const std::string& base64, std::nullopt_t) {
  return decryptWith(base64, nullptr);
}

}  // namespace zlm
