/*
 * Computes message digests, each in one call over the whole input. The MD4, MD5 and SHA methods go
 * through one helper, which looks up the algorithm in a process-wide cache and runs OpenSSL's
 * one-shot digest; MD2 uses Nettle and bypasses the cache. After the first use of an algorithm,
 * threads share its cached entry read-only.
 */
#include "Security/ZLMCommonDigest.h"

#include <nettle/md2.h>

#include <array>
#include <mutex>

#include "Security/ZLMOpenSSL.h"

namespace zlm {

namespace {

// The values index the name, flag and digest arrays, so a new entry needs its name at the same
// position and must stand before kDigestCount.
enum DigestId : size_t { kMD4, kMD5, kSHA1, kSHA224, kSHA256, kSHA384, kSHA512, kDigestCount };

constexpr std::array<const char*, kDigestCount> kDigestNames = {
    "MD4", "MD5", "SHA1", "SHA2-224", "SHA2-256", "SHA2-384", "SHA2-512"};

// Fetched once per process: SHA-256 runs for every log record. MD4 lives only in the legacy
// provider, so it comes from the private context.
const EVP_MD* cachedDigest(DigestId id) {
  struct Cache {
    std::array<std::once_flag, kDigestCount> once;
    std::array<openssl::EvpMdPtr, kDigestCount> digests;
  };
  static Cache* const cache = new Cache();  // never destroyed, like the legacy context
  // A fetch that fails also completes the flag: the slot stays null and is not tried again in this
  // process. With one flag per algorithm, a slow fetch holds up only callers of that algorithm.
  std::call_once(cache->once[id], [id] {
    OSSL_LIB_CTX* context = nullptr;  // the process-wide default context
    if (id == kMD4) {
      context = openssl::legacyLibraryContext();
      if (!context) return;
    }
    cache->digests[id].reset(EVP_MD_fetch(context, kDigestNames[id], nullptr));
    if (!cache->digests[id]) openssl::drainErrorQueue();
  });
  return cache->digests[id].get();
}

std::vector<uint8_t> digest(DigestId id, const std::vector<uint8_t>& data) {
  const EVP_MD* md = cachedDigest(id);
  if (!md) return {};
  // EVP_Digest is told no buffer size, so the full digest length must be there beforehand, such as
  // 32 bytes for SHA2-256.
  std::vector<uint8_t> out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1) {
    openssl::drainErrorQueue();
    return {};
  }
  out.resize(length);
  return out;
}

}  // namespace

std::vector<uint8_t> ZLMCommonDigest::MD2Sum(const std::vector<uint8_t>& data) {
  // Debian's OpenSSL is built without MD2.
  md2_ctx context;
  md2_init(&context);
  md2_update(&context, data.size(), data.data());
  std::vector<uint8_t> out(MD2_DIGEST_SIZE);
  md2_digest(&context, out.size(), out.data());
  return out;
}

std::vector<uint8_t> ZLMCommonDigest::MD4Sum(const std::vector<uint8_t>& data) {
  return digest(kMD4, data);
}

std::vector<uint8_t> ZLMCommonDigest::MD5Sum(const std::vector<uint8_t>& data) {
  return digest(kMD5, data);
}

std::vector<uint8_t> ZLMCommonDigest::SHA1Hash(const std::vector<uint8_t>& data) {
  return digest(kSHA1, data);
}

std::vector<uint8_t> ZLMCommonDigest::SHA224Hash(const std::vector<uint8_t>& data) {
  return digest(kSHA224, data);
}

std::vector<uint8_t> ZLMCommonDigest::SHA256Hash(const std::vector<uint8_t>& data) {
  return digest(kSHA256, data);
}

std::vector<uint8_t> ZLMCommonDigest::SHA384Hash(const std::vector<uint8_t>& data) {
  return digest(kSHA384, data);
}

std::vector<uint8_t> ZLMCommonDigest::SHA512Hash(const std::vector<uint8_t>& data) {
  return digest(kSHA512, data);
}

}  // namespace zlm
