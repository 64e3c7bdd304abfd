// Block and stream ciphers over data: the general cipher runs with their key-length fix-up and
// the AES, DES and CAST pairs. Stateless; every operation runs on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Security/ZLMLowLevelCommonCryptor.h"
#include "zelmor/ZLMError.h"

namespace zlm {

class ZLMCommonCryptor {
 public:
  // Key or initialization-vector material as a caller has it: data as it is, text as its UTF-8
  // bytes, or none. A copy is taken, in a wiping buffer.
  class Material {
   public:
    Material() = default;  // none
    Material(std::nullopt_t) {}
    Material(const std::vector<uint8_t>& data) : bytes_(data) {}
    Material(const SecretBytes& data) : bytes_(data) {}
    Material(const std::string& text) : bytes_(text) {}
    Material(const char* text);

    const SecretBytes* bytes() const { return bytes_ ? &*bytes_ : nullptr; }

   private:
    std::optional<SecretBytes> bytes_;
  };

  // The general cipher runs. The key (and the vector, when given) is copied, fixed up with
  // FixKeyLengths and handed to a new cryptor for `algorithm` (CCAlgorithm) with `options`
  // (CCOptions bits); no vector means an all-zero one. Gives the output, or none with the cryptor
  // status in `*status` when given. A cryptor that cannot be created (unknown algorithm, no key,
  // OpenSSL without the algorithm) is logged at ERROR.
  static std::optional<std::vector<uint8_t>> dataEncryptedUsingAlgorithm(
      const std::vector<uint8_t>& data, uint32_t algorithm, const Material& key,
      const Material& initializationVector, uint32_t options, int32_t* status);
  static std::optional<std::vector<uint8_t>> decryptedDataUsingAlgorithm(
      const std::vector<uint8_t>& data, uint32_t algorithm, const Material& key,
      const Material& initializationVector, uint32_t options, int32_t* status);
  // The same without a vector; options 0 where none are given.
  static std::optional<std::vector<uint8_t>> dataEncryptedUsingAlgorithm(
      const std::vector<uint8_t>& data, uint32_t algorithm, const Material& key,
      int32_t* status = nullptr);
  static std::optional<std::vector<uint8_t>> dataEncryptedUsingAlgorithm(
      const std::vector<uint8_t>& data, uint32_t algorithm, const Material& key, uint32_t options,
      int32_t* status = nullptr);
  static std::optional<std::vector<uint8_t>> decryptedDataUsingAlgorithm(
      const std::vector<uint8_t>& data, uint32_t algorithm, const Material& key,
      int32_t* status = nullptr);
  static std::optional<std::vector<uint8_t>> decryptedDataUsingAlgorithm(
      const std::vector<uint8_t>& data, uint32_t algorithm, const Material& key, uint32_t options,
      int32_t* status = nullptr);

  // AES with PKCS#7 padding in CBC mode under an all-zero vector; a 32-byte key gives AES-256.
  // Gives none on failure, with errorWithCCCryptorStatus of the status in `*error` when given.
  static std::optional<std::vector<uint8_t>> AES256EncryptedDataUsingKey(
      const std::vector<uint8_t>& data, const Material& key, Error* error = nullptr);
  static std::optional<std::vector<uint8_t>> decryptedAES256DataUsingKey(
      const std::vector<uint8_t>& data, const Material& key, Error* error = nullptr);
  // The same with DES and with CAST.
  static std::optional<std::vector<uint8_t>> DESEncryptedDataUsingKey(
      const std::vector<uint8_t>& data, const Material& key, Error* error = nullptr);
  static std::optional<std::vector<uint8_t>> decryptedDESDataUsingKey(
      const std::vector<uint8_t>& data, const Material& key, Error* error = nullptr);
  static std::optional<std::vector<uint8_t>> CASTEncryptedDataUsingKey(
      const std::vector<uint8_t>& data, const Material& key, Error* error = nullptr);
  static std::optional<std::vector<uint8_t>> decryptedCASTDataUsingKey(
      const std::vector<uint8_t>& data, const Material& key, Error* error = nullptr);

  // Brings `key` to a length that `algorithm` takes, padding with zero bytes or cutting:
  //   AES   below 16 bytes to 16; 16 to 23 bytes to 24 (so a 16-byte key gives AES-192 with
  //         eight zero bytes at the end); 24 or more to 32
  //   DES   8; triple DES 24; CAST below 5 to 5, above 16 to 16; RC4 above 512 to 512
  // Other algorithms keep the key. Then brings `iv`, when there is one, to the key's length.
  static void FixKeyLengths(uint32_t algorithm, std::vector<uint8_t>& key,
                            std::vector<uint8_t>* iv);
  static void FixKeyLengths(uint32_t algorithm, SecretBytes& key, SecretBytes* iv);
};

}  // namespace zlm
