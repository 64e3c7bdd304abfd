// The service's public key and raw RSA between device and service.
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>

#include "Categories/ZLMBase64.h"
#include "Categories/ZLMUtf8.h"
#include "Security/ZLMOpenSSL.h"
#include "Security/ZLMRSAEncryption.h"
#include "Security/ZLMSecKeyWrapper.h"
#include "Security/ZLMSecurity.h"
#include "zelmor/platform/Environment.h"

namespace zlm {

namespace {

// AlgorithmIdentifier { rsaEncryption, NULL }.
constexpr std::array<uint8_t, 15> kRsaEncryptionIdentifier = {
    0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};

// Index of the byte after a DER length that starts at `at`, or none past the end.
std::optional<size_t> skipLength(const std::vector<uint8_t>& der, size_t at) {
  // An index past the end gives none, so a caller may pass the position after the last byte it has
  // read without checking it first.
  if (at >= der.size()) return std::nullopt;
  const uint8_t first = der[at];
  // A first byte up to 0x80 is taken as the whole length field; a larger one says how many length
  // bytes follow. With 0x82 at index 1 the result is 1 + 1 + 2 = 4.
  const size_t next = first <= 0x80 ? at + 1 : at + 1 + (first - 0x80);
  // A result equal to the size is allowed, so callers must still check it before they read the
  // byte there.
  if (next > der.size()) return std::nullopt;
  return next;
}

}  // namespace

// Walks the header by position only. For an RSA-2048 key the outer length ends at 4, the
// identifier fills 4 to 18, the BIT STRING tag is at 19, its length ends at 23, the zero byte is
// at 23 and the key bits start at 24.
std::optional<std::vector<uint8_t>> ZLMSecurity::stripPublicKeyHeader(
    const std::vector<uint8_t>& spki) {
  if (spki.empty() || spki[0] != 0x30) return std::nullopt;
  std::optional<size_t> at = skipLength(spki, 1);
  // The room for the whole identifier must be checked first, because std::equal reads all 15 bytes
  // without a bound of its own.
  if (!at || *at + kRsaEncryptionIdentifier.size() > spki.size()) return std::nullopt;
  if (!std::equal(kRsaEncryptionIdentifier.begin(), kRsaEncryptionIdentifier.end(),
                  spki.begin() + static_cast<std::ptrdiff_t>(*at))) {
    return std::nullopt;
  }
  size_t i = *at + kRsaEncryptionIdentifier.size();
  if (i >= spki.size() || spki[i] != 0x03) return std::nullopt;
  at = skipLength(spki, i + 1);
  // The first content byte of a BIT STRING counts its unused bits; key bits are whole bytes, so it
  // has to be zero.
  if (!at || *at >= spki.size() || spki[*at] != 0x00) return std::nullopt;
  return std::vector<uint8_t>(spki.begin() + static_cast<std::ptrdiff_t>(*at + 1), spki.end());
}

std::optional<std::vector<uint8_t>> ZLMSecurity::iOSPublicKeyWithB64(const std::string& b64) {
  if (b64.empty()) return std::nullopt;
  std::optional<std::vector<uint8_t>> bits =
      stripPublicKeyHeader(ZLMBase64::dataWithBase64EncodedString(b64));
  // Stripping looks at the header alone, so whatever follows it, even nothing, is judged here.
  if (!bits || !ZLMSecKeyWrapper::isPublicKeyBits(*bits)) return std::nullopt;
  return bits;
}

void ZLMSecurity::storeKeyInKeychain(const std::optional<std::vector<uint8_t>>& keyBits,
                                     const std::string& identifier) {
  // Without bits there is nothing to replace the stored key with; removing it would leave the
  // next answer unverifiable.
  if (!keyBits) return;
  ZLMSecKeyWrapper().addPeerPublicKey(identifier, keyBits);
}

std::optional<std::string> ZLMSecurity::encryptString(const std::string& text,
                                                      const std::vector<uint8_t>& keyBits) {
  const std::optional<std::vector<uint8_t>> out = ZLMRSAEncryption(keyBits).encrypt(text);
  if (!out) return std::nullopt;
  return ZLMBase64::ZLMbase64Encoding(*out);
}

std::optional<SecretBytes> ZLMSecurity::decryptWithPrivateKey(const std::vector<uint8_t>& data) {
  const std::optional<platform::KeyRef> ref = getPrivateKeyRef();
  if (!ref || ref->keyClass != platform::KeyClass::kPrivate) return std::nullopt;
  const openssl::EvpPkeyPtr key = openssl::rsaKeyFromRef(*ref);
  if (!key) return std::nullopt;
  const int size = EVP_PKEY_get_size(key.get());
  // Must come before the cast, which would turn a negative size into a huge block.
  if (size <= 0) return std::nullopt;
  const size_t blockSize = static_cast<size_t>(size);
  // Also protects the unsigned subtraction below, which would wrap for longer input.
  if (data.size() > blockSize) {
    platform::Environment::shared().console()->print("Could not decrypt.  Packet too large.");
    return std::nullopt;
  }
  // A shorter input is the same number written with fewer leading zero bytes.
  std::vector<uint8_t> block(blockSize - data.size(), 0);
  // Right-aligned: 255 bytes in a 256-byte block get one zero in front.
  block.insert(block.end(), data.begin(), data.end());

  const openssl::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  SecretBytes out(blockSize);  // the psid arrives this way
  size_t outLength = out.size();
  if (!context || EVP_PKEY_decrypt_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_decrypt(context.get(), out.data(), &outLength, block.data(), block.size()) != 1) {
    openssl::drainErrorQueue();
    return std::nullopt;
  }
  out.resize(outLength);
  // Without a zero byte the whole block is the text; with one at the start the text is empty.
  const auto end = std::find(out.begin(), out.end(), uint8_t{0});
  SecretBytes text(out.begin(), end);
  if (!ZLMUtf8::isValid(text.view())) return std::nullopt;
  return text;
}

}  // namespace zlm
