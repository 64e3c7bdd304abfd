/*
 * Works encrypt-then-MAC: encrypt() runs the cipher first and computes the tag over its
 * ciphertext, while decrypt() recomputes the tag over the ciphertext it was given and reaches the
 * cipher only on a match. Both start with the same length check, on which the helpers rely because
 * they hand bare key and IV pointers to OpenSSL. A failure at any step comes back as an empty
 * optional, never as partial output. Each call builds its own OpenSSL contexts and keeps nothing
 * for the next.
 */
#include "JWE/JWEContentCipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <limits>

#include "Security/ZLMOpenSSL.h"

namespace zlm {

namespace {

// Splits the key at byte 32. EVP reads 32 key bytes for AES-256 without being told a length, so
// the second half must be exactly that long.
constexpr size_t kHalf = JWEContentCipher::kKeyLength / 2;

// The tag: HMAC-SHA-512 under the MAC key (first half of the content key), cut to 32 bytes.
std::optional<std::array<uint8_t, JWEContentCipher::kTagLength>> authenticationTag(
    std::span<const uint8_t> macKey, std::span<const uint8_t> aad, std::span<const uint8_t> iv,
    std::span<const uint8_t> ciphertext) {
  const openssl::EvpMacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  const openssl::EvpMacCtxPtr ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
  if (!ctx) {
    openssl::drainErrorQueue();
    return std::nullopt;
  }
  // A writable array because the parameter constructor takes a non-const pointer; it must stay
  // alive until EVP_MAC_init has read it. The length 0 below makes OpenSSL measure the string
  // itself.
  char digest[] = "SHA512";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  // Counted in bits, most significant byte first: 50 bytes of AAD are 400 bits, 0x190, so al ends
  // in 01 90 after six zero bytes.
  const uint64_t aadBits = uint64_t{aad.size()} * 8;
  std::array<uint8_t, 8> al{};
  for (size_t i = 0; i < al.size(); ++i) al[i] = static_cast<uint8_t>(aadBits >> (56 - 8 * i));

  std::array<uint8_t, 64> full{};
  size_t length = 0;
  // The order of the updates fixes the tag. The closing length pins where the AAD ends, so bytes
  // moved between AAD and IV change the input.
  const bool ok = EVP_MAC_init(ctx.get(), macKey.data(), macKey.size(), params) == 1 &&
                  EVP_MAC_update(ctx.get(), aad.data(), aad.size()) == 1 &&
                  EVP_MAC_update(ctx.get(), iv.data(), iv.size()) == 1 &&
                  EVP_MAC_update(ctx.get(), ciphertext.data(), ciphertext.size()) == 1 &&
                  EVP_MAC_update(ctx.get(), al.data(), al.size()) == 1 &&
                  EVP_MAC_final(ctx.get(), full.data(), &length, full.size()) == 1 &&
                  length == full.size();
  if (!ok) {
    openssl::drainErrorQueue();
    return std::nullopt;
  }
  std::array<uint8_t, JWEContentCipher::kTagLength> tag{};
  std::copy_n(full.begin(), tag.size(), tag.begin());
  return tag;
}

// AES-256-CBC with PKCS#7 padding under the encryption key (second half of the content key).
std::optional<std::vector<uint8_t>> runCbc(bool encrypt, std::span<const uint8_t> encKey,
                                           std::span<const uint8_t> iv,
                                           std::span<const uint8_t> input) {
  const openssl::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // Padding adds 1 to 16 bytes, so one spare block is enough: 32 bytes of plaintext become 48.
  std::vector<uint8_t> out(input.size() + 16);
  int written = 0;
  int last = 0;
  const bool ok = ctx &&
                  EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, encKey.data(), iv.data(),
                                    encrypt ? 1 : 0) == 1 &&
                  EVP_CipherUpdate(ctx.get(), out.data(), &written, input.data(),
                                   static_cast<int>(input.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx.get(), out.data() + written, &last) == 1;
  if (!ok) {
    // When decryption fails at the padding, the buffer may already hold plaintext from the update
    // step.
    OPENSSL_cleanse(out.data(), out.size());
    openssl::drainErrorQueue();
    return std::nullopt;
  }
  // Encrypting 33 bytes writes 32 and then 16, so the 49-byte buffer shrinks to 48.
  out.resize(static_cast<size_t>(written + last));
  return out;
}

// The margin of 32 leaves room for the padding block, so the sum of the two written counts still
// fits an int.
bool lengthsFit(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                std::span<const uint8_t> data) {
  // EVP takes int lengths.
  return key.size() == JWEContentCipher::kKeyLength && iv.size() == JWEContentCipher::kIvLength &&
         data.size() <= static_cast<size_t>(std::numeric_limits<int>::max()) - 32;
}

}  // namespace

std::optional<JWEContentCipher::Sealed> JWEContentCipher::encrypt(
    std::span<const uint8_t> key, std::span<const uint8_t> iv, std::span<const uint8_t> aad,
    std::span<const uint8_t> plaintext) {
  if (!lengthsFit(key, iv, plaintext)) return std::nullopt;
  std::optional<std::vector<uint8_t>> ciphertext = runCbc(true, key.subspan(kHalf), iv, plaintext);
  if (!ciphertext) return std::nullopt;
  const auto tag = authenticationTag(key.first(kHalf), aad, iv, *ciphertext);
  if (!tag) return std::nullopt;
  return Sealed{std::move(*ciphertext), std::vector<uint8_t>(tag->begin(), tag->end())};
}

std::optional<std::vector<uint8_t>> JWEContentCipher::decrypt(std::span<const uint8_t> key,
                                                              std::span<const uint8_t> iv,
                                                              std::span<const uint8_t> aad,
                                                              std::span<const uint8_t> ciphertext,
                                                              std::span<const uint8_t> tag) {
  if (!lengthsFit(key, iv, ciphertext) || tag.size() != kTagLength) return std::nullopt;
  // Even an empty plaintext encrypts to one full block, so no output of encrypt() is turned away
  // here.
  if (ciphertext.empty() || ciphertext.size() % 16 != 0) return std::nullopt;
  const auto expected = authenticationTag(key.first(kHalf), aad, iv, ciphertext);
  // Checked before decrypting, so nothing about the padding of forged input can leak.
  if (!expected || CRYPTO_memcmp(expected->data(), tag.data(), kTagLength) != 0) {
    return std::nullopt;
  }
  return runCbc(false, key.subspan(kHalf), iv, ciphertext);
}

}  // namespace zlm
