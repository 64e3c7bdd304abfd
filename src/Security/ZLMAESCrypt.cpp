#include "Security/ZLMAESCrypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "Categories/ZLMBase64.h"
#include "Categories/ZLMBase64Additions.h"
#include "Categories/ZLMUtf8.h"
#include "Security/ZLMCommonCryptor.h"
#include "Security/ZLMOpenSSL.h"

namespace zlm {

namespace {

// The cipher key: the SHA-256 of every byte of the password, or none without a password.
// Fetched once: an implicit fetch on every record costs more than the digest itself.
const EVP_MD* sha256() {
  static EVP_MD* const md = [] {
    openssl::EvpMdPtr fetched(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    if (!fetched) openssl::drainErrorQueue();
    return fetched.release();  // kept for the life of the process
  }();
  return md;
}

// The last password and its key. The logger encrypts every record under the same password, so
// its digest is taken once rather than once per record; both stay in wiping buffers.
struct LastKey {
  std::mutex mutex;
  SecretBytes password;  // guarded by mutex
  SecretBytes key;       // guarded by mutex; empty until a digest succeeded
};

LastKey& lastKey() {
  static LastKey* const last = new LastKey();  // never destroyed: loggers run until exit
  return *last;
}

ZLMCommonCryptor::Material keyFor(const SecretBytes* password) {
  if (!password || sha256() == nullptr) return {};
  LastKey& last = lastKey();
  {
    std::lock_guard lock(last.mutex);
    if (!last.key.empty() && last.password.size() == password->size() &&
        CRYPTO_memcmp(last.password.data(), password->data(), password->size()) == 0) {
      return ZLMCommonCryptor::Material(last.key);
    }
  }
  SecretBytes digest(32);
  unsigned int length = 0;
  if (EVP_Digest(password->data(), password->size(), digest.data(), &length, sha256(), nullptr) !=
          1 ||
      length != digest.size()) {
    openssl::drainErrorQueue();
    return {};
  }
  std::lock_guard lock(last.mutex);
  last.password = *password;
  last.key = digest;
  return ZLMCommonCryptor::Material(digest);
}

std::string encryptWith(const std::string& plaintext, const SecretBytes* password) {
  const std::optional<std::vector<uint8_t>> ciphertext =
      ZLMCommonCryptor::AES256EncryptedDataUsingKey(
          std::vector<uint8_t>(
              reinterpret_cast<const uint8_t*>(plaintext.data()),
              reinterpret_cast<const uint8_t*>(plaintext.data()) + plaintext.size()),
          keyFor(password));
  if (!ciphertext) return "";
  return ZLMBase64Additions::base64StringFromData(*ciphertext, ciphertext->size());
}

std::optional<std::string> decryptWith(const std::string& base64, const SecretBytes* password) {
  std::optional<std::vector<uint8_t>> plaintext = ZLMCommonCryptor::decryptedAES256DataUsingKey(
      ZLMBase64::dataWithBase64EncodedString(base64), keyFor(password));
  if (!plaintext) return std::nullopt;
  std::optional<std::string> text;
  if (ZLMUtf8::isValid(*plaintext)) text.emplace(plaintext->begin(), plaintext->end());
  detail::wipeBytes(plaintext->data(), plaintext->size());
  return text;
}

}  // namespace

std::string ZLMAESCrypt::encrypt(const std::string& plaintext, const SecretBytes& password) {
  return encryptWith(plaintext, &password);
}

std::string ZLMAESCrypt::encrypt(const std::string& plaintext, std::nullopt_t) {
  return encryptWith(plaintext, nullptr);
}

std::optional<std::string> ZLMAESCrypt::decrypt(const std::string& base64,
                                                const SecretBytes& password) {
  return decryptWith(base64, &password);
}

std::optional<std::string> ZLMAESCrypt::decrypt(const std::string& base64, std::nullopt_t) {
  return decryptWith(base64, nullptr);
}

}  // namespace zlm
