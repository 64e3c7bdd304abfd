// A parsed RSA key for the keys that a keychain hands out: parsed once for the life of the key,
// so that signing and decrypting never parse the DER again nor set the key's blinding up anew.
// Immutable; any thread. Freed with its last reference (OpenSSL wipes the private numbers).
#pragma once

#include <memory>

#include "Security/ZLMOpenSSL.h"
#include "zelmor/platform/Keychain.h"

namespace zlm::platform {

class ParsedKey {
 public:
  // The key that `der` encodes, taken only as exact PKCS#1 DER of an RSA key of `keyClass`
  // (other encodings that OpenSSL also reads, PKCS#8 say, are refused); null otherwise.
  static std::shared_ptr<const ParsedKey> parse(KeyClass keyClass, const SecretBytes& der);

  EVP_PKEY* key() const { return key_.get(); }
  // Whether this is the key of `ref`: the same class and the same DER.
  bool madeFrom(const KeyRef& ref) const;

  ParsedKey(KeyClass keyClass, SecretBytes der, openssl::EvpPkeyPtr key)
      : keyClass_(keyClass), der_(std::move(der)), key_(std::move(key)) {}

 private:
  const KeyClass keyClass_;
  const SecretBytes der_;
  const openssl::EvpPkeyPtr key_;
};

// The PKCS#1 DER of a key's private or public half; empty when OpenSSL cannot write it.
SecretBytes privateKeyDer(EVP_PKEY* key);
SecretBytes publicKeyDer(EVP_PKEY* key);

}  // namespace zlm::platform
