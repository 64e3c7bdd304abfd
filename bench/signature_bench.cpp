// The cost of one device signature (key parse, SHA-256, RSA-2048 PKCS#1 v1.5 signing and the
// self-check of the result) beside a bare OpenSSL EVP RSA-2048 PKCS#1 SHA-256 signature of the
// same data with an already parsed key.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <vector>

#include "Security/ZLMSecurity.h"
#include "ZelmorBench.h"

namespace {

// About the size of a signed request's JSON Web Token signing input.
const std::vector<uint8_t> kData(1200, 'r');

const zlm::platform::KeyRef& deviceKey() {
  static const zlm::platform::KeyRef key = [] {
    zlm::ZLMSecurity::generateKeyPair();
    const auto ref = zlm::ZLMSecurity::getPrivateKeyRef();
    if (!ref) std::abort();
    return *ref;
  }();
  return key;
}

void BM_DeviceSignature(benchmark::State& state) {
  const zlm::platform::KeyRef& key = deviceKey();
  for (auto _ : state) {
    auto signature = zlm::ZLMSecurity::getSignatureBytes(kData, key);
    if (!signature) state.SkipWithError("signing failed");
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(BM_DeviceSignature);

void BM_BareEvpRsa2048Sha256(benchmark::State& state) {
  const zlm::SecretBytes& der = deviceKey().der;
  const unsigned char* cursor = der.data();
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(der.size()));
  if (key == nullptr) std::abort();
  std::vector<unsigned char> signature(static_cast<size_t>(EVP_PKEY_get_size(key)));
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    size_t length = signature.size();
    EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, key);
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
    EVP_DigestSign(ctx, signature.data(), &length, kData.data(), kData.size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(signature.data());
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_BareEvpRsa2048Sha256);

}  // namespace

int main(int argc, char** argv) {
  zlm::bench::installPlatform();
  return zlm::bench::runWithRatios(argc, argv, {{"BM_DeviceSignature", "BM_BareEvpRsa2048Sha256"}});
}
