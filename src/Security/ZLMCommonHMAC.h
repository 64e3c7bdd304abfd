// Keyed-hash message authentication codes over data. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zlm {

// HMAC algorithm numbers, with the platform's values. The platform's 3 (SHA-384) and 5 (SHA-224)
// are not offered.
enum CCHmacAlgorithm : uint32_t {
  kCCHmacAlgSHA1 = 0,    // 20 bytes
  kCCHmacAlgMD5 = 1,     // 16 bytes
  kCCHmacAlgSHA256 = 2,  // 32 bytes
  kCCHmacAlgSHA512 = 4,  // 64 bytes
};

class ZLMCommonHMAC {
 public:
  // The HMAC of all bytes of `data` under `key` (a text key as its UTF-8 bytes), as long as the
  // algorithm's digest. Gives empty data for a number not offered above.
  static std::vector<uint8_t> HMACWithAlgorithm(const std::vector<uint8_t>& data,
                                                uint32_t algorithm,
                                                const std::vector<uint8_t>& key);
  static std::vector<uint8_t> HMACWithAlgorithm(const std::vector<uint8_t>& data,
                                                uint32_t algorithm, const std::string& key);
  // With an empty key.
  static std::vector<uint8_t> HMACWithAlgorithm(const std::vector<uint8_t>& data,
                                                uint32_t algorithm);

  // The digest length of `algorithm`; 0 for a number not offered.
  static size_t digestLength(uint32_t algorithm);
  // The HMAC of `dataLength` bytes at `data` under `keyLength` bytes at `key`, written to the
  // digestLength(algorithm) bytes at `out`. A pointer may be null when its length is 0. False,
  // with `out` untouched, for a number not offered. Allocates nothing, takes no lock and leaves
  // no key-derived state behind, so it suits a caller that makes one code after another.
  static bool computeHMAC(uint32_t algorithm, const uint8_t* key, size_t keyLength,
                          const uint8_t* data, size_t dataLength, uint8_t* out);
};

}  // namespace zlm
