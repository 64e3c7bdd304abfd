// The content layer of a JWE with "enc" A256CBC-HS512 (RFC 7518 section 5.2.5): AES-256-CBC with
// PKCS#7 padding under the last 32 bytes of a 64-byte key, authenticated by the first 32 bytes of
// HMAC-SHA-512, keyed with the first 32 bytes, over AAD || IV || ciphertext || the bit length of
// the AAD as 64-bit big-endian number. The caller supplies key and IV, so the posture token draws
// them at random and tests inject known ones. Stateless; any thread; nothing logs or throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zlm {

class JWEContentCipher {
 public:
  static constexpr size_t kKeyLength = 64;
  static constexpr size_t kIvLength = 16;
  static constexpr size_t kTagLength = 32;

  struct Sealed {
    std::vector<uint8_t> ciphertext;
    std::vector<uint8_t> tag;  // kTagLength bytes
  };

  // None when `key` or `iv` has the wrong length or OpenSSL refuses.
  static std::optional<Sealed> encrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                       std::span<const uint8_t> aad,
                                       std::span<const uint8_t> plaintext);
  // The plaintext, or none when a length is wrong, the tag does not match (compared in constant
  // time, before anything is decrypted) or the padding is malformed.
  static std::optional<std::vector<uint8_t>> decrypt(std::span<const uint8_t> key,
                                                     std::span<const uint8_t> iv,
                                                     std::span<const uint8_t> aad,
                                                     std::span<const uint8_t> ciphertext,
                                                     std::span<const uint8_t> tag);
};

}  // namespace zlm
