// Message digests over data. Stateless; any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace zlm {

class ZLMCommonDigest {
 public:
  // Each gives the digest of all bytes of `data` (16, 16, 16, 20, 28, 32, 48 and 64 bytes), or
  // empty data when OpenSSL cannot provide the algorithm (MD4 needs the legacy provider).
  static std::vector<uint8_t> MD2Sum(const std::vector<uint8_t>& data);
  static std::vector<uint8_t> MD4Sum(const std::vector<uint8_t>& data);
  static std::vector<uint8_t> MD5Sum(const std::vector<uint8_t>& data);
  static std::vector<uint8_t> SHA1Hash(const std::vector<uint8_t>& data);
  static std::vector<uint8_t> SHA224Hash(const std::vector<uint8_t>& data);
  static std::vector<uint8_t> SHA256Hash(const std::vector<uint8_t>& data);
  static std::vector<uint8_t> SHA384Hash(const std::vector<uint8_t>& data);
  static std::vector<uint8_t> SHA512Hash(const std::vector<uint8_t>& data);
};

}  // namespace zlm
