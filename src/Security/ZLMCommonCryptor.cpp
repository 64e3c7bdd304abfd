/*
 * Encrypts and decrypts whole buffers with a symmetric cipher in one call. The public methods only
 * choose the operation, algorithm or options; a shared routine copies the key and vector, fixes
 * their lengths, creates a cryptor and runs the data through it. One group of methods reports the
 * outcome through a status pointer. The other uses PKCS#7 padding without a vector and turns a
 * failing status into an Error. Nothing is kept between calls.
 */
#include "Security/ZLMCommonCryptor.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "Other/ZLMLogger.h"
#include "Security/ZLMCommonCryptoError.h"

namespace zlm {

namespace {

// Brings key and vector to the lengths the algorithm takes (see the header).
template <class Bytes>
void fixKeyLengths(uint32_t algorithm, Bytes& key, Bytes* iv) {
  // Taken before any resize, as the original length picks the branch. Growing appends zero bytes
  // and shrinking drops the tail.
  const size_t length = key.size();
  switch (algorithm) {
    case kCCAlgorithmAES:
      // The bounds are exclusive: 15 bytes become 16, but 16 become 24, and 24 become 32. Moving a
      // bound would change the key in use, and data encrypted under such a key would no longer
      // decrypt.
      if (length < 16) {
        key.resize(16);
      } else if (length < 24) {
        key.resize(24);
      } else {
        key.resize(32);
      }
      break;
    case kCCAlgorithmDES:
      key.resize(8);
      break;
    case kCCAlgorithm3DES:
      key.resize(24);
      break;
    case kCCAlgorithmCAST:
      // Lengths from 5 to 16 bytes stay as they are, so an 8-byte key is used unpadded.
      if (length < 5) {
        key.resize(5);
      } else if (length > 16) {
        key.resize(16);
      }
      break;
    case kCCAlgorithmRC4:
      // Only the upper limit is enforced; a short key is not padded.
      if (length > 512) key.resize(512);
      break;
    default:
      break;
  }
  // The vector follows the key's new length, not the cipher's block size: with a 20-byte AES key,
  // a 16-byte vector becomes 24 bytes long.
  if (iv) iv->resize(key.size());
}

// Gives none when either the creation or the run fails. A non-null statusOut is written on every
// path, success included.
std::optional<std::vector<uint8_t>> cipherRun(uint32_t operation, const std::vector<uint8_t>& data,
                                              uint32_t algorithm,
                                              const ZLMCommonCryptor::Material& key,
                                              const ZLMCommonCryptor::Material& iv,
                                              uint32_t options, int32_t* statusOut) {
  // Working copies, wiped however the fix-up grows them. A missing key stays missing: the
  // cryptor creation below refuses it.
  std::optional<SecretBytes> keyCopy;
  if (key.bytes()) keyCopy = *key.bytes();
  std::optional<SecretBytes> ivCopy;
  if (iv.bytes()) ivCopy = *iv.bytes();
  // The vector is resized only together with a key; without one it goes on unchanged.
  if (keyCopy) fixKeyLengths(algorithm, *keyCopy, ivCopy ? &*ivCopy : nullptr);

  int32_t status = kCCSuccess;
  const ZLMLowLevelCommonCryptor::Cryptor cryptor = ZLMLowLevelCommonCryptor::createCryptor(
      operation, algorithm, options, keyCopy ? &*keyCopy : nullptr, ivCopy ? &*ivCopy : nullptr,
      &status);
  // Only a failed creation is logged here. A failed run reaches the caller just as a status and an
  // empty result.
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
  // Written only on failure, so after a success the caller's Error still holds what it held
  // before. Test the result, not the error.
  if (!result && error) *error = ZLMCommonCryptoError::errorWithCCCryptorStatus(status);
  return result;
}

}  // namespace

ZLMCommonCryptor::Material::Material(const char* text) {
  // Null text leaves the material missing, so cryptor creation refuses it as a key, while
  // zero-length text counts as present. The length stops at the first zero byte, so binary keys
  // that may contain one need another constructor.
  if (text) bytes_.emplace(text, text + std::strlen(text));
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
  // Options of 0 leave the PKCS#7 flag unset, unlike the pairRun methods, so the two kinds of call
  // are not interchangeable for the same data.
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
  // The key's length still decides the AES variant: a 10-byte key runs as 16 bytes, and only keys
  // of 24 bytes or more run as 32.
  return pairRun(kCCEncrypt, data, kCCAlgorithmAES, key, error);
}

std::optional<std::vector<uint8_t>> ZLMCommonCryptor::decryptedAES256DataUsingKey(
    const std::vector<uint8_t>& data, const Material& key, Error* error) {
  return pairRun(kCCDecrypt, data, kCCAlgorithmAES, key, error);
}

std::optional<std::vector<uint8_t>> ZLMCommonCryptor::DESEncryptedDataUsingKey(
    const std::vector<uint8_t>& data, const Material& key, Error* error) {
  // Keys are cut to 8 bytes, so two keys with the same first 8 bytes give the same ciphertext.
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

// Resizes the caller's own buffers in place, whereas cipherRun adjusts copies.
void ZLMCommonCryptor::FixKeyLengths(uint32_t algorithm, std::vector<uint8_t>& key,
                                     std::vector<uint8_t>* iv) {
  fixKeyLengths(algorithm, key, iv);
}

void ZLMCommonCryptor::FixKeyLengths(uint32_t algorithm, SecretBytes& key, SecretBytes* iv) {
  fixKeyLengths(algorithm, key, iv);
}

}  // namespace zlm
