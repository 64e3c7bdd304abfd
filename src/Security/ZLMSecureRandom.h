// The system's cryptographically secure random source (OpenSSL's DRBG, seeded by the kernel).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zelmor/SecretBytes.h"

namespace zlm {

class ZLMSecureRandom {
 public:
  // `count` random bytes. Aborts the process if the source fails: nothing in the library may go
  // on with predictable values.
  static std::vector<uint8_t> bytes(size_t count);
  // `count` random bytes for a key, in a wiping buffer; aborts alike.
  static SecretBytes secretBytes(size_t count);
  static uint32_t uint32();
  static uint64_t uint64();
  // A uniform value in [0, bound) without modulo bias (rejection sampling). `bound` > 0.
  static uint32_t uniform(uint32_t bound);
};

}  // namespace zlm
