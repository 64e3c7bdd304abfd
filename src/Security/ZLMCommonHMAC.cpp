#include "Security/ZLMCommonHMAC.h"

#include <nettle/hmac.h>

#include "zelmor/SecretBytes.h"

namespace zlm {

namespace {

// Nettle's HMAC keeps its whole state in a context on the caller's stack: no allocation, no
// lock, no algorithm look-up, which is most of what a one-shot MAC through OpenSSL's provider
// layer costs for the short messages used here (a passcode's eight counter bytes). The context
// holds the key's inner and outer hash states, so it is wiped before it goes.
template <typename Context, size_t kLength, void (*setKey)(Context*, size_t, const uint8_t*),
          void (*update)(Context*, size_t, const uint8_t*),
          void (*digest)(Context*, size_t, uint8_t*)>
void nettleHmac(const uint8_t* key, size_t keyLength, const uint8_t* data, size_t dataLength,
                uint8_t* out) {
  // Nettle copies from the key and the data even when their length is 0.
  static const uint8_t kNothing = 0;
  Context context;
  setKey(&context, keyLength, keyLength ? key : &kNothing);
  update(&context, dataLength, dataLength ? data : &kNothing);
  digest(&context, kLength, out);
  detail::wipeBytes(&context, sizeof context);
}

std::vector<uint8_t> hmac(const uint8_t* data, size_t dataLength, uint32_t algorithm,
                          const uint8_t* key, size_t keyLength) {
  std::vector<uint8_t> out(ZLMCommonHMAC::digestLength(algorithm));
  if (!ZLMCommonHMAC::computeHMAC(algorithm, key, keyLength, data, dataLength, out.data())) {
    return {};
  }
  return out;
}

}  // namespace

size_t ZLMCommonHMAC::digestLength(uint32_t algorithm) {
  switch (algorithm) {
    case kCCHmacAlgSHA1:
      return SHA1_DIGEST_SIZE;
    case kCCHmacAlgMD5:
      return MD5_DIGEST_SIZE;
    case kCCHmacAlgSHA256:
      return SHA256_DIGEST_SIZE;
    case kCCHmacAlgSHA512:
      return SHA512_DIGEST_SIZE;
    default:
      return 0;
  }
}

bool ZLMCommonHMAC::computeHMAC(uint32_t algorithm, const uint8_t* key, size_t keyLength,
                                const uint8_t* data, size_t dataLength, uint8_t* out) {
  switch (algorithm) {
    case kCCHmacAlgSHA1:
      nettleHmac<hmac_sha1_ctx, SHA1_DIGEST_SIZE, hmac_sha1_set_key, hmac_sha1_update,
                 hmac_sha1_digest>(key, keyLength, data, dataLength, out);
      return true;
    case kCCHmacAlgMD5:
      nettleHmac<hmac_md5_ctx, MD5_DIGEST_SIZE, hmac_md5_set_key, hmac_md5_update, hmac_md5_digest>(
          key, keyLength, data, dataLength, out);
      return true;
    case kCCHmacAlgSHA256:
      nettleHmac<hmac_sha256_ctx, SHA256_DIGEST_SIZE, hmac_sha256_set_key, hmac_sha256_update,
                 hmac_sha256_digest>(key, keyLength, data, dataLength, out);
      return true;
    case kCCHmacAlgSHA512:
      nettleHmac<hmac_sha512_ctx, SHA512_DIGEST_SIZE, hmac_sha512_set_key, hmac_sha512_update,
                 hmac_sha512_digest>(key, keyLength, data, dataLength, out);
      return true;
    default:
      return false;
  }
}

std::vector<uint8_t> ZLMCommonHMAC::HMACWithAlgorithm(const std::vector<uint8_t>& data,
                                                      uint32_t algorithm,
                                                      const std::vector<uint8_t>& key) {
  return hmac(data.data(), data.size(), algorithm, key.data(), key.size());
}

std::vector<uint8_t> ZLMCommonHMAC::HMACWithAlgorithm(const std::vector<uint8_t>& data,
                                                      uint32_t algorithm, const std::string& key) {
  // The length comes from size(), so NUL bytes inside a text key count as key bytes.
  return hmac(data.data(), data.size(), algorithm, reinterpret_cast<const uint8_t*>(key.data()),
              key.size());
}

std::vector<uint8_t> ZLMCommonHMAC::HMACWithAlgorithm(const std::vector<uint8_t>& data,
                                                      uint32_t algorithm) {
  // The null pointer is never passed on: hmac swaps in a valid address when the key length is 0.
  return hmac(data.data(), data.size(), algorithm, nullptr, 0);
}

}  // namespace zlm
