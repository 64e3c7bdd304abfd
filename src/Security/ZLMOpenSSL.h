// Owning handles for the OpenSSL objects the library uses, the one place where OpenSSL's error
// queue is emptied, and the private library context that holds the legacy algorithms.
//
// Business code holds OpenSSL objects only through these aliases and never calls a *_free.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <vector>

#include "zelmor/platform/Keychain.h"

namespace zlm::openssl {

// Calls the OpenSSL release function `Free` on a handle.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* handle) const noexcept {
    Free(handle);
  }
};

using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using EvpMdPtr = std::unique_ptr<EVP_MD, Deleter<EVP_MD_free>>;
using EvpCipherPtr = std::unique_ptr<EVP_CIPHER, Deleter<EVP_CIPHER_free>>;
using EvpMacPtr = std::unique_ptr<EVP_MAC, Deleter<EVP_MAC_free>>;
using EvpMacCtxPtr = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
// Numbers may hold key material, so they are wiped on release.
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using LibCtxPtr = std::unique_ptr<OSSL_LIB_CTX, Deleter<OSSL_LIB_CTX_free>>;
using ProviderPtr = std::unique_ptr<OSSL_PROVIDER, Deleter<OSSL_PROVIDER_unload>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
// The stack alone: the certificates on it are owned elsewhere. (sk_X509_free is a macro.)
inline void freeX509Stack(STACK_OF(X509) * stack) noexcept {
  sk_X509_free(stack);
}
using X509StackPtr = std::unique_ptr<STACK_OF(X509), Deleter<freeX509Stack>>;

// Empties this thread's OpenSSL error queue and returns the packed error codes it held, oldest
// first (empty when there were none). Call it after every failed OpenSSL call, so that a stale
// error never shows up as the cause of a later failure.
std::vector<unsigned long> drainErrorQueue();

// The library's private library context with the "legacy" and "default" providers loaded, for
// MD4, DES, CAST5 and RC4. The process-wide default context (and with it TLS) is left alone.
// Created once, thread-safely, on first use; it belongs to the library and lives until the process
// ends. nullptr when the context or either provider cannot be had: never hand nullptr on to a
// fetch, which would then search the default context instead.
OSSL_LIB_CTX* legacyLibraryContext();

// The RSA key that a key reference holds (PKCS#1 DER of its class); null when it does not parse.
// A reference that a keychain handed out carries its key already parsed: that key object is
// shared (not parsed again), and stays valid for as long as the handle lives.
EvpPkeyPtr rsaKeyFromRef(const platform::KeyRef& key);

// A new RSA key of `bits` with the default public exponent; null when OpenSSL refuses the size or
// fails.
EvpPkeyPtr generateRsaKey(int bits);

}  // namespace zlm::openssl
