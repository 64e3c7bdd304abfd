/*
 * Computes HMACs with OpenSSL's EVP_MAC interface. The public overloads reduce their key to a
 * pointer and a length and share one helper, which maps the algorithm number to a digest name and
 * runs init, update and final on a context of its own. Calls share just the fetched HMAC
 * implementation, so they can run side by side.
 */
#include "Security/ZLMCommonHMAC.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include "Security/ZLMOpenSSL.h"

namespace zlm {

namespace {

// Null marks a number without a digest, for example 3, and makes hmac give empty data.
const char* digestName(uint32_t algorithm) {
  switch (algorithm) {
    case kCCHmacAlgSHA1:
      return "SHA1";
    case kCCHmacAlgMD5:
      return "MD5";
    case kCCHmacAlgSHA256:
      return "SHA2-256";
    case kCCHmacAlgSHA512:
      return "SHA2-512";
    default:
      return nullptr;
  }
}

EVP_MAC* cachedHmac() {
  static EVP_MAC* const mac = [] {
    // Kept for the life of the process.
    openssl::EvpMacPtr fetched(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    // The null of a failed fetch is kept too, so later calls also give empty data.
    if (!fetched) openssl::drainErrorQueue();
    return fetched.release();
  }();
  return mac;
}

std::vector<uint8_t> hmac(const uint8_t* data, size_t dataLength, uint32_t algorithm,
                          const uint8_t* key, size_t keyLength) {
  const char* digest = digestName(algorithm);
  EVP_MAC* mac = cachedHmac();
  if (!digest || !mac) return {};
  openssl::EvpMacCtxPtr context(EVP_MAC_CTX_new(mac));
  if (!context) {
    openssl::drainErrorQueue();
    return {};
  }
  // Length 0 lets OpenSSL measure the name itself.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end()};
  // An empty key must still be a key: without a pointer OpenSSL would keep no key at all.
  static const uint8_t kNoKeyByte = 0;
  // Room for the largest digest, 64 bytes; the resize below cuts it to the length reported, 20 for
  // SHA1.
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  size_t length = 0;
  if (EVP_MAC_init(context.get(), keyLength ? key : &kNoKeyByte, keyLength, params) != 1 ||
      EVP_MAC_update(context.get(), data, dataLength) != 1 ||
      EVP_MAC_final(context.get(), out.data(), &length, out.size()) != 1) {
    openssl::drainErrorQueue();
    return {};
  }
  out.resize(length);
  return out;
}

}  // namespace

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
