// The store of peer public keys (the service's key, the encryption scratch key) as keychain key
// items by application tag, one key per tag. Stateless: make an instance for each use. Every
// operation runs synchronously on the caller's thread; writes are serialised process-wide.
// Nothing here logs or throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelmor/platform/Keychain.h"

namespace zlm {

class ZLMSecKeyWrapper {
 public:
  // Replaces the key under `tag` by `keyBits` (PKCS#1 RSAPublicKey) in place, so that the tag
  // never holds no key on the way, and gives a reference to the new key (the caller's). Bits equal
  // to the stored key are not written again. Without bits the tag's key is removed and none is
  // given. Bits that are not such a key, or a keychain that refuses the read or the write, give
  // none and leave the old key in place.
  std::optional<platform::KeyRef> addPeerPublicKey(
      const std::string& tag, const std::optional<std::vector<uint8_t>>& keyBits);
  // The key under `tag` (the caller's), or none when there is none or the keychain refuses.
  std::optional<platform::KeyRef> getPeerPublicKeyRef(const std::string& tag);
  // The key bits under `tag`; empty (never none) when there is no key or the read fails.
  std::vector<uint8_t> getPeerPublicKeyBits(const std::string& tag);
  // Removes every key under `tag`; silent when there is none.
  void removePeerPublicKey(const std::string& tag);
  // False only when the keychain answers that `tag` holds no key. Nothing in the library calls it.
  bool isKeyChainValid(const std::string& tag);

  // Whether `bits` are exactly one DER PKCS#1 RSAPublicKey that OpenSSL accepts.
  static bool isPublicKeyBits(const std::vector<uint8_t>& bits);
};

}  // namespace zlm
