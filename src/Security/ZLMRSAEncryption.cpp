/*
 * Encrypts a short text with raw RSA: encrypt() first settles on a key, then hands it to
 * rawEncrypt(). A key reference wins over key bits; without one, each call stores the bits in the
 * keychain under applicationTag_ and uses the key that comes back.
 */
#include "Security/ZLMRSAEncryption.h"

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>

#include "Categories/ZLMBase64.h"
#include "Security/ZLMOpenSSL.h"
#include "Security/ZLMSecKeyWrapper.h"

namespace zlm {

ZLMRSAEncryption::ZLMRSAEncryption() = default;

ZLMRSAEncryption::ZLMRSAEncryption(std::vector<uint8_t> publicKey)
    : publicKey_(std::move(publicKey)) {}

ZLMRSAEncryption::ZLMRSAEncryption(platform::KeyRef publicKeyRef)
    : publicKeyRef_(std::move(publicKeyRef)) {}

std::optional<std::vector<uint8_t>> ZLMRSAEncryption::encrypt(const std::string& text) {
  const std::optional<platform::KeyRef> key = getKeychainPublicKeyRef();
  if (!key) return std::nullopt;
  return rawEncrypt(text, *key);
}

std::optional<platform::KeyRef> ZLMRSAEncryption::getKeychainPublicKeyRef() {
  if (publicKeyRef_) return publicKeyRef_;
  return getKeychainPublicKeyRefForPublicKeyData(publicKey_);
}

std::optional<platform::KeyRef> ZLMRSAEncryption::getKeychainPublicKeyRefForPublicKeyData(
    const std::vector<uint8_t>& keyBits) {
  return ZLMSecKeyWrapper().addPeerPublicKey(applicationTag_, keyBits);
}

std::optional<platform::KeyRef> ZLMRSAEncryption::getKeychainPublicKeyRefForPublicKeyString(
    const std::string& keyBits) {
  return getKeychainPublicKeyRefForPublicKeyData(ZLMBase64::dataWithBase64EncodedString(keyBits));
}

std::optional<std::vector<uint8_t>> ZLMRSAEncryption::rawEncrypt(const std::string& text,
                                                                 const platform::KeyRef& key) {
  const openssl::EvpPkeyPtr parsed = openssl::rsaKeyFromRef(key);
  if (!parsed) return std::nullopt;
  const int size = EVP_PKEY_get_size(parsed.get());
  // For a 2048-bit key the size is 256: a text of 256 bytes still fits, with no zero byte after
  // it, while 257 bytes give no result.
  if (size <= 0 || text.size() > static_cast<size_t>(size)) return std::nullopt;

  // The receiver reads the text from the start of the block up to the first zero byte.
  std::vector<uint8_t> block(static_cast<size_t>(size), 0);
  std::copy(text.begin(), text.end(), block.begin());

  const openssl::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, parsed.get(), nullptr));
  std::vector<uint8_t> out(block.size());
  // Goes in as the room in the buffer and comes back as the number of bytes written.
  size_t outLength = out.size();
  // Without padding, OpenSSL takes only input as long as the modulus, hence the full block. It
  // reads the block as a big-endian number, and one that is not below the modulus ends here with
  // no result.
  if (!context || EVP_PKEY_encrypt_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_encrypt(context.get(), out.data(), &outLength, block.data(), block.size()) != 1) {
    openssl::drainErrorQueue();
    return std::nullopt;
  }
  out.resize(outLength);
  return out;
}

}  // namespace zlm
