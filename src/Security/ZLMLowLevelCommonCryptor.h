// The cipher engine under the data ciphers: creating a cryptor for an algorithm, key and
// initialization vector, and running it over data in one pass.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Security/ZLMOpenSSL.h"
#include "zelmor/SecretBytes.h"

namespace zlm {

// Cipher algorithm numbers, with the platform's values.
enum CCAlgorithm : uint32_t {
  kCCAlgorithmAES = 0,
  kCCAlgorithmDES = 1,
  kCCAlgorithm3DES = 2,
  kCCAlgorithmCAST = 3,
  kCCAlgorithmRC4 = 4,
};

// Cipher option bits, with the platform's values; they combine. Without kCCOptionECBMode the
// block ciphers run in CBC mode. RC4 ignores both.
enum CCOptions : uint32_t {
  kCCOptionPKCS7Padding = 1,
  kCCOptionECBMode = 2,
};

enum CCOperation : uint32_t {
  kCCEncrypt = 0,
  kCCDecrypt = 1,
};

class ZLMLowLevelCommonCryptor {
 public:
  using Cryptor = openssl::EvpCipherCtxPtr;

  // A cryptor for `operation` with `algorithm` and `options`. The key must have a length the
  // algorithm takes (AES 16, 24 or 32 bytes, DES 8, triple DES 24, CAST 5 to 16, RC4 1 to 512).
  // `iv` (none: all zero) is zero-filled or cut to the cipher's block size; ECB and RC4 ignore it.
  // On failure gives nullptr and stores the status in `*status` when given: kCCParamError for a
  // missing key or a key length the algorithm does not take, kCCUnimplemented for an unknown
  // algorithm or one that OpenSSL cannot provide. Ciphers are fetched once per process.
  // Any thread.
  static Cryptor createCryptor(uint32_t operation, uint32_t algorithm, uint32_t options,
                               const SecretBytes* key, const SecretBytes* iv, int32_t* status);

  // Runs `cryptor` over all of `data` and finalises it. Gives the output, or none with the
  // status in `*status` (when given) if either step fails; kCCAlignmentError for input that is
  // not a whole number of blocks where the cipher needs one, kCCDecodeError for a failed padding
  // check. The cryptor cannot be run again afterwards. Any thread.
  static std::optional<std::vector<uint8_t>> _runCryptor(EVP_CIPHER_CTX* cryptor,
                                                         const std::vector<uint8_t>& data,
                                                         int32_t* status);
  // The same over the `size` bytes at `data`, written to `out`, which must hold `size` plus the
  // cipher's block size bytes: gives the count written, or none (the statuses as above, and
  // `out` wiped). For a caller that lays the output out itself.
  static std::optional<size_t> runCryptorInto(EVP_CIPHER_CTX* cryptor, const uint8_t* data,
                                              size_t size, uint8_t* out, int32_t* status);
  // Readies a block cipher's cryptor that has run (or failed a run) for another one under the
  // same key and direction, from an all-zero initialization vector, as createCryptor left it
  // without a vector: the key is not set up again. False when OpenSSL refuses. Any thread.
  static bool restartCryptor(EVP_CIPHER_CTX* cryptor);
};

}  // namespace zlm
