#include "Security/ZLMCommonCryptor.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "Other/ZLMLogger.h"
#include "Security/ZLMCommonCryptoError.h"

namespace zlm {

namespace {

// A working copy of key or vector bytes, wiped when it goes out of scope. Room for the longest
// fixed-up key is reserved up front, so the fix-up never moves the bytes and leaves an unwiped
// copy behind; what a cut drops stays in the reserved room and is wiped with the rest.
class WipedBytes {
 public:
  explicit WipedBytes(const std::vector<uint8_t>& source) {
    bytes.reserve(std::max<size_t>(source.size(), 512));
    bytes.assign(source.begin(), source.end());
  }
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { OPENSSL_cleanse(bytes.data(), bytes.capacity()); }

  std::vector<uint8_t> bytes;
};

std::optional<std::vector<uint8_t>> cipherRun(uint32_t operation, const std::vector<uint8_t>& data,
                                              uint32_t algorithm,
                                              const ZLMCommonCryptor::Material& key,
                                              const ZLMCommonCryptor::Material& iv,
                                              uint32_t options, int32_t* statusOut) {
  // A missing key stays missing: the cryptor creation below refuses it.
  std::optional<WipedBytes> keyCopy;
  if (key.bytes()) keyCopy.emplace(*key.bytes());
  std::optional<WipedBytes> ivCopy;
  if (iv.bytes()) ivCopy.emplace(*iv.bytes());
  if (keyCopy) {
    ZLMCommonCryptor::FixKeyLengths(algorithm, keyCopy->bytes, ivCopy ? &ivCopy->bytes : nullptr);
  }

  int32_t status = kCCSuccess;
  const ZLMLowLevelCommonCryptor::Cryptor cryptor = ZLMLowLevelCommonCryptor::createCryptor(
      operation, algorithm, options, keyCopy ? &keyCopy->bytes : nullptr,
      ivCopy ? &ivCopy->bytes : nullptr, &status);
  if (!cryptor) {
    if (operation == kCCEncrypt) {
      ZLM_LOG(ZLMLogLevelError, "ZLMCommonCryptor", fmt::format("status={}", status),
              "Error with encrypting items");
    } else {
      ZLM_LOG(ZLMLogLevelError, "ZLMCommonCryptor", fmt::format("Status={}", status),
              "Error with decrypting items");
    }
    if (statusOut) *statusOut = status;
    return std::nullopt;
  }
  std::optional<std::vector<uint8_t>> result =
      ZLMLowLevelCommonCryptor::_runCryptor(cryptor.get(), data, &status);
  if (statusOut) *statusOut = status;
  return result;
}

std::optional<std::vector<uint8_t>> pairRun(uint32_t operation, const std::vector<uint8_t>& data,
                                            uint32_t algorithm,
                                            const ZLMCommonCryptor::Material& key, Error* error) {
  int32_t status = kCCSuccess;
  std::optional<std::vector<uint8_t>> result =
      cipherRun(operation, data, algorithm, key, {}, kCCOptionPKCS7Padding, &status);
  if (!result && error) *error = ZLMCommonCryptoError::errorWithCCCryptorStatus(status);
  return result;
}

}  // namespace

ZLMCommonCryptor::Material::Material(const char* text) {
  if (text) bytes_.emplace(text, text + std::strlen(text));
}

ZLMCommonCryptor::Material::~Material() {
  if (bytes_) OPENSSL_cleanse(bytes_->data(), bytes_->size());
}

std::optional<std::vector<uint8_t>> ZLMCommonCryptor::dataEncryptedUsingAlgorithm(
    const std::vector<uint8_t>& data, uint32_t algorithm, const Material& key,
    const Material& initializationVector, uint32_t options, int32_t* status) {
  return cipherRun(kCCEncrypt, data, algorithm, key, initializationVector, options, status);
}

std::optional<std::vector<uint8_t>> ZLMCommonCryptor::decryptedDataUsingAlgorithm(
    const std::vector<uint8_t>& data, uint32_t algorithm, const Material& key,
    const Material& initializationVector, uint32_t options, int32_t* status) {
  return cipherRun(kCCDecrypt, data, algorithm, key, initializationVector, options, status);
}

std::optional<std::vector<uint8_t>> ZLMCommonCryptor::dataEncryptedUsingAlgorithm(
    const std::vector<uint8_t>& data, uint32_t algorithm, const Material& key, int32_t* status) {
  return cipherRun(kCCEncrypt, data, algorithm, key, {}, 0, status);
}

std::optional<std::vector<uint8_t>> ZLMCommonCryptor::dataEncryptedUsingAlgorithm(
    const std::vector<uint8_t>& data, uint32_t algorithm, const Material& key, uint32_t options,
    int32_t* status) {
  return cipherRun(kCCEncrypt, data, algorithm, key, {}, options, status);
}

std::optional<std::vector<uint8_t>> ZLMCommonCryptor::decryptedDataUsingAlgorithm(
    const std::vector<uint8_t>& data, uint32_t algorithm, const Material& key, int32_t* status) {
  return cipherRun(kCCDecrypt, data, algorithm, key, {}, 0, status);
}

std::optional<std::vector<uint8_t>> ZLMCommonCryptor::decryptedDataUsingAlgorithm(
    const std::vector<uint8_t>& data, uint32_t algorithm, const Material& key, uint32_t options,
    int32_t* status) {
  return cipherRun(kCCDecrypt, data, algorithm, key, {}, options, status);
}

std::optional<std::vector<uint8_t>> ZLMCommonCryptor::AES256EncryptedDataUsingKey(
    const std::vector<uint8_t>& data, const Material& key, Error* error) {
  return pairRun(kCCEncrypt, data, kCCAlgorithmAES, key, error);
}

std::optional<std::vector<uint8_t>> ZLMCommonCryptor::decryptedAES256DataUsingKey(
    const std::vector<uint8_t>& data, const Material& key, Error* error) {
  return pairRun(kCCDecrypt, data, kCCAlgorithmAES, key, error);
}

std::optional<std::vector<uint8_t>> ZLMCommonCryptor::DESEncryptedDataUsingKey(
    const std::vector<uint8_t>& data, const Material& key, Error* error) {
  return pairRun(kCCEncrypt, data, kCCAlgorithmDES, key, error);
}

std::optional<std::vector<uint8_t>> ZLMCommonCryptor::decryptedDESDataUsingKey(
    const std::vector<uint8_t>& data, const Material& key, Error* error) {
  return pairRun(kCCDecrypt, data, kCCAlgorithmDES, key, error);
}

std::optional<std::vector<uint8_t>> ZLMCommonCryptor::CASTEncryptedDataUsingKey(
    const std::vector<uint8_t>& data, const Material& key, Error* error) {
  return pairRun(kCCEncrypt, data, kCCAlgorithmCAST, key, error);
}

std::optional<std::vector<uint8_t>> ZLMCommonCryptor::decryptedCASTDataUsingKey(
    const std::vector<uint8_t>& data, const Material& key, Error* error) {
  return pairRun(kCCDecrypt, data, kCCAlgorithmCAST, key, error);
}

void ZLMCommonCryptor::FixKeyLengths(uint32_t algorithm, std::vector<uint8_t>& key,
                                     std::vector<uint8_t>* iv) {
  const size_t length = key.size();
  switch (algorithm) {
    case kCCAlgorithmAES:
      if (length < 16) {
        key.resize(16, 0);
      } else if (length < 24) {
        key.resize(24, 0);
      } else {
        key.resize(32, 0);
      }
      break;
    case kCCAlgorithmDES:
      key.resize(8, 0);
      break;
    case kCCAlgorithm3DES:
      key.resize(24, 0);
      break;
    case kCCAlgorithmCAST:
      if (length < 5) {
        key.resize(5, 0);
      } else if (length > 16) {
        key.resize(16);
      }
      break;
    case kCCAlgorithmRC4:
      if (length > 512) key.resize(512);
      break;
    default:
      break;
  }
  if (iv) iv->resize(key.size(), 0);
}

}  // namespace zlm
