/*
 * Wipes memory through an OpenSSL call that the optimizer does not drop, and compares secrets
 * without stopping at the first differing byte.
 */
#include "zelmor/SecretBytes.h"

#include <openssl/crypto.h>

namespace zlm {

void detail::wipeBytes(void* data, size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

bool SecretBytes::equals(const uint8_t* data, size_t size) const noexcept {
  if (size != bytes_.size()) return false;
  if (size == 0) return true;
  return CRYPTO_memcmp(bytes_.data(), data, size) == 0;
}

}  // namespace zlm
