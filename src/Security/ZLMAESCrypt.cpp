#include "Security/ZLMAESCrypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "Categories/ZLMBase64.h"
#include "Categories/ZLMBase64Additions.h"
#include "Categories/ZLMUtf8.h"
#include "Security/ZLMCommonCryptoError.h"
#include "Security/ZLMCommonCryptor.h"
#include "Security/ZLMLowLevelCommonCryptor.h"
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

constexpr size_t kAesBlock = 16;

// The last password, its key and a context that encrypts under that key. The logger encrypts
// every record under the same password, so the digest and the cipher's key set-up are made once
// rather than once per record. Everything is kept wiped: the buffers by their type, the context
// by OpenSSL, which clears a cipher's state when it is freed.
class LastKey {
 public:
  std::mutex mutex;

  // The key of `password`: the kept one when it is the last password, else its digest, which
  // becomes the last. None when the digest fails. REQUIRES: mutex.
  const SecretBytes* keyFor(const SecretBytes& password) {
    if (!key_.empty() && password_.size() == password.size() &&
        CRYPTO_memcmp(password_.data(), password.data(), password.size()) == 0) {
      return &key_;
    }
    if (sha256() == nullptr) return nullptr;
    SecretBytes digest(32);
    unsigned int length = 0;
    if (EVP_Digest(password.data(), password.size(), digest.data(), &length, sha256(), nullptr) !=
            1 ||
        length != digest.size()) {
      openssl::drainErrorQueue();
      return nullptr;
    }
    password_ = password;
    key_ = std::move(digest);
    encryptor_.reset();
    return &key_;
  }

  // A context ready to encrypt under the key of `password`; none when it cannot be had (the
  // caller's general run then reports why). REQUIRES: mutex.
  EVP_CIPHER_CTX* encryptorFor(const SecretBytes& password) {
    const SecretBytes* key = keyFor(password);
    if (!key) return nullptr;
    if (encryptor_) {
      if (ZLMLowLevelCommonCryptor::restartCryptor(encryptor_.get())) return encryptor_.get();
      encryptor_.reset();
    }
    int32_t status = kCCSuccess;
    encryptor_ = ZLMLowLevelCommonCryptor::createCryptor(
        kCCEncrypt, kCCAlgorithmAES, kCCOptionPKCS7Padding, key, nullptr, &status);
    return encryptor_.get();
  }

 private:
  SecretBytes password_;
  SecretBytes key_;  // empty until a digest succeeded
  openssl::EvpCipherCtxPtr encryptor_;
};

LastKey& lastKey() {
  static LastKey* const last = new LastKey();  // never destroyed: loggers run until exit
  return *last;
}

ZLMCommonCryptor::Material keyFor(const SecretBytes* password) {
  if (!password) return {};
  LastKey& last = lastKey();
  std::lock_guard lock(last.mutex);
  const SecretBytes* key = last.keyFor(*password);
  return key ? ZLMCommonCryptor::Material(*key) : ZLMCommonCryptor::Material();
}

// The Base64 text of the ciphertext through the kept context, or none when there is none to be
// had. The text has room for one more character: a log record appends its line feed.
std::optional<std::string> encryptUnderLastKey(std::string_view plaintext,
                                               const SecretBytes& password) {
  std::vector<uint8_t> ciphertext(plaintext.size() + kAesBlock);
  std::optional<size_t> length;
  {
    LastKey& last = lastKey();
    std::lock_guard lock(last.mutex);
    EVP_CIPHER_CTX* encryptor = last.encryptorFor(password);
    if (!encryptor) return std::nullopt;
    length = ZLMLowLevelCommonCryptor::runCryptorInto(
        encryptor, reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(),
        ciphertext.data(), nullptr);
  }
  if (!length) return std::nullopt;
  std::string text;
  text.reserve(ZLMBase64::encodedLength(*length) + 1);
  text.resize(ZLMBase64::encodedLength(*length));
  ZLMBase64::encodeInto(ciphertext.data(), *length, text.data());
  return text;
}

std::string encryptWith(std::string_view plaintext, const SecretBytes* password) {
  if (password) {
    if (auto text = encryptUnderLastKey(plaintext, *password)) return std::move(*text);
  }
  // No password, or no context under its key: the general run, which gives none and logs a
  // cryptor that cannot be created (with no lock of ours held, since the log record is itself
  // encrypted here).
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

std::string ZLMAESCrypt::encrypt(std::string_view plaintext, const SecretBytes& password) {
  return encryptWith(plaintext, &password);
}

std::string ZLMAESCrypt::encrypt(std::string_view plaintext, std::nullopt_t) {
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
