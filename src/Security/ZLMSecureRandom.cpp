/*
 * Integers and buffers alike are filled through one call to OpenSSL's generator, so a failed draw
 * ends the process before a caller sees the result.
 */
#include "Security/ZLMSecureRandom.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace zlm {

namespace {

void fill(uint8_t* out, size_t count) {
  // A count of zero skips the generator and succeeds.
  if (count > 0 && RAND_bytes(out, static_cast<int>(count)) != 1) {
    std::fputs("zelmor: the secure random source failed\n", stderr);
    std::abort();
  }
}

}  // namespace

std::vector<uint8_t> ZLMSecureRandom::bytes(size_t count) {
  std::vector<uint8_t> out(count);
  fill(out.data(), count);
  return out;
}

SecretBytes ZLMSecureRandom::secretBytes(size_t count) {
  SecretBytes out(count);
  fill(out.data(), count);
  return out;
}

uint32_t ZLMSecureRandom::uint32() {
  auto b = bytes(sizeof(uint32_t));
  // Each byte is widened before its shift, which keeps the top one out of signed int.
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

uint64_t ZLMSecureRandom::uint64() {
  return uint64_t{uint32()} << 32 | uint32();
}

uint32_t ZLMSecureRandom::uniform(uint32_t bound) {
  // Values at or above the largest multiple of `bound` would favour the low residues.
  const uint32_t limit =
      std::numeric_limits<uint32_t>::max() - std::numeric_limits<uint32_t>::max() % bound;
  // With a bound of 10 the limit is 4294967290, so the six values from there up are drawn again.
  for (;;) {
    const uint32_t v = uint32();
    if (v < limit) return v % bound;
  }
}

}  // namespace zlm
