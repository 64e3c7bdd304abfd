/*
 * Gives callers owned handles to RSA keys, whether shared, parsed or newly generated, and lends
 * out one process-wide context for the legacy algorithms. Failures come back as nullptr, so a
 * caller has only the handle to check.
 */
#include "Security/ZLMOpenSSL.h"

#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "Platform/ParsedKey.h"

namespace zlm::openssl {

std::vector<unsigned long> drainErrorQueue() {
  // ERR_get_error removes the oldest code and gives 0 once the queue is empty, which ends the
  // loop.
  std::vector<unsigned long> codes;
  while (const unsigned long code = ERR_get_error()) codes.push_back(code);
  return codes;
}

namespace {

struct LegacyContext {
  LibCtxPtr context;
  ProviderPtr legacy;
  ProviderPtr fallback;
};

}  // namespace

OSSL_LIB_CTX* legacyLibraryContext() {
  // Never destroyed: cached algorithm objects fetched from it may be used until the very end of
  // the process, after static destructors have run.
  static const LegacyContext* const holder = [] {
    auto* h = new LegacyContext;
    h->context.reset(OSSL_LIB_CTX_new());
    if (h->context) {
      h->legacy.reset(OSSL_PROVIDER_load(h->context.get(), "legacy"));
      // Loading a provider explicitly stops a context from loading the default one by itself, so
      // it is loaded here too.
      h->fallback.reset(OSSL_PROVIDER_load(h->context.get(), "default"));
    }
    drainErrorQueue();
    return h;
  }();
  // A failed load is kept as well, so later calls also get nullptr without another try.
  if (!holder->legacy || !holder->fallback) return nullptr;
  return holder->context.get();
}

EvpPkeyPtr rsaKeyFromRef(const platform::KeyRef& key) {
  if (key.parsed && key.parsed->madeFrom(key) && EVP_PKEY_up_ref(key.parsed->key()) == 1) {
    // The handle owns the reference just taken, so releasing it leaves the parsed key's own
    // reference intact.
    return EvpPkeyPtr(key.parsed->key());
  }
  if (key.der.empty()) return nullptr;
  // The d2i functions advance the pointer they are given, hence a local one.
  const unsigned char* cursor = key.der.data();
  const long length = static_cast<long>(key.der.size());
  EvpPkeyPtr parsed(key.keyClass == platform::KeyClass::kPrivate
                        ? d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, length)
                        : d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, length));
  if (!parsed) drainErrorQueue();
  return parsed;
}

EvpPkeyPtr generateRsaKey(int bits) {
  const EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), bits) <= 0 ||
      EVP_PKEY_generate(context.get(), &raw) <= 0) {
    drainErrorQueue();
    return nullptr;
  }
  return EvpPkeyPtr(raw);
}

}  // namespace zlm::openssl
