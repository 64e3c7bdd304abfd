/*
 * Converts RSA keys between DER and OpenSSL's form, and accepts a key only in its one exact
 * encoding. Parsing decodes the bytes, encodes the result again and compares it with the input.
 */
#include "Platform/ParsedKey.h"

#include <openssl/x509.h>

namespace zlm::platform {
namespace {

// The encoder runs twice: with null to learn the length, then to write. It advances the pointer it
// is given, hence the separate out. Draining the error queue keeps a failure here from showing up
// in a later OpenSSL check.
template <class Encode>
SecretBytes encode(EVP_PKEY* key, Encode encodeInto) {
  const int length = encodeInto(key, nullptr);
  if (length <= 0) {
    openssl::drainErrorQueue();
    return {};
  }
  SecretBytes der(static_cast<size_t>(length));
  unsigned char* out = der.data();
  if (encodeInto(key, &out) != length) {
    openssl::drainErrorQueue();
    return {};
  }
  return der;
}

}  // namespace

SecretBytes privateKeyDer(EVP_PKEY* key) {
  return encode(key, [](EVP_PKEY* k, unsigned char** out) { return i2d_PrivateKey(k, out); });
}

SecretBytes publicKeyDer(EVP_PKEY* key) {
  return encode(key, [](EVP_PKEY* k, unsigned char** out) { return i2d_PublicKey(k, out); });
}

std::shared_ptr<const ParsedKey> ParsedKey::parse(KeyClass keyClass, const SecretBytes& der) {
  if (der.empty()) return nullptr;
  const unsigned char* in = der.data();
  const auto length = static_cast<long>(der.size());
  openssl::EvpPkeyPtr parsed(keyClass == KeyClass::kPrivate
                                 ? d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &in, length)
                                 : d2i_PublicKey(EVP_PKEY_RSA, nullptr, &in, length));
  if (!parsed) {
    openssl::drainErrorQueue();
    return nullptr;
  }
  const SecretBytes canonical =
      keyClass == KeyClass::kPrivate ? privateKeyDer(parsed.get()) : publicKeyDer(parsed.get());
  // PKCS#8 input or bytes after the key may decode, but they differ from the bare encoding and are
  // refused.
  if (!EVP_PKEY_is_a(parsed.get(), "RSA") || !(canonical == der)) return nullptr;
  return std::make_shared<const ParsedKey>(keyClass, der, std::move(parsed));
}

bool ParsedKey::madeFrom(const KeyRef& ref) const {
  return ref.keyClass == keyClass_ && ref.der == der_;
}

}  // namespace zlm::platform
