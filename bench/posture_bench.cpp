// The cost of a posture token beside the bare OpenSSL EVP primitives it is made of, with an
// already parsed key: one RSA-OAEP-256 (SHA-256, MGF1-SHA-256) encryption of a 64-byte content
// key to a 2048-bit key, plus AES-256-CBC and HMAC-SHA-512 of the plaintext.
// - JWEBuilder on a posture document of about 400 bytes (word check, service key read from the
//   keychain and parsed, random content key and IV, key wrap, content cipher, Base64url);
// - the whole posture token of the activator (the analysis with its root test, the metadata with
//   the stored posture time and its update, then the builder).
// The service key is made here and stored under "kckkkkk" as PKCS#1 public key bits.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "JWE/JWEBuilder.h"
#include "Security/ZLMOpenSSL.h"
#include "Security/ZLMRootDetectionActivator.h"
#include "Security/ZLMSecurity.h"
#include "ZelmorBench.h"

namespace {

// The activator's document with a rooted device's reason and a device member, about 400 bytes.
const std::string kPosture =
    R"({"type":"ios","data":"{\"jailbroken\":\"YES\",\"reason\":\"jailbreak file found, )"
    R"(jailbreak folder found\",\"nonce\":\"q7ZrT0bX4mKc9LwE2uVnHs5JdYf8PaG1\",)"
    R"(\"timestamp\":1718000000123}","metadata":{"iosTimer":0.0123,"detectionDelta":42,)"
    R"("clock":1718000000},"device":{"model":"iPhone14,5","system":"17.5.1",)"
    R"("name":"Bench device","vendor":"00000000-0000-4000-8000-000000000000",)"
    R"("version":"1.0.1","passcode":true}})";

// The length of what a Base64url text decodes to.
size_t decodedLength(size_t encoded) {
  return encoded / 4 * 3 + (encoded % 4 == 0 ? 0 : encoded % 4 - 1);
}

// The length of the ciphertext segment (the fourth) of a compact JWE; 0 without one.
size_t ciphertextLength(const std::string& token) {
  size_t start = 0;
  for (int dot = 0; dot < 3; ++dot) {
    start = token.find('.', start);
    if (start == std::string::npos) return 0;
    ++start;
  }
  const size_t end = token.find('.', start);
  return end == std::string::npos ? 0 : decodedLength(end - start);
}

// The service's key pair, made once; its public half is the one stored under "kckkkkk".
EVP_PKEY* serviceKey() {
  static const zlm::openssl::EvpPkeyPtr key = [] {
    zlm::openssl::EvpPkeyPtr made(EVP_RSA_gen(2048));
    if (!made) std::abort();
    return made;
  }();
  return key.get();
}

void storeServiceKey() {
  unsigned char* der = nullptr;
  const int length = i2d_PublicKey(serviceKey(), &der);  // PKCS#1 RSAPublicKey
  if (length <= 0) std::abort();
  const std::vector<uint8_t> bits(der, der + length);
  OPENSSL_free(der);
  zlm::ZLMSecurity::storeKeyInKeychain(bits, zlm::ZLMSecurity::kKCPublicKey);
}

void BM_JWEBuilder(benchmark::State& state) {
  size_t ciphertext = 0;
  for (auto _ : state) {
    zlm::JWEBuilder builder;
    builder.setBuilder(kPosture);
    std::string token = builder.builder();
    if (token.empty()) state.SkipWithError("no token");
    ciphertext = ciphertextLength(token);
    benchmark::DoNotOptimize(token);
  }
  state.counters["plaintext_bytes"] = static_cast<double>(kPosture.size());
  state.counters["ciphertext_bytes"] = static_cast<double>(ciphertext);
}
BENCHMARK(BM_JWEBuilder)->Unit(benchmark::kMicrosecond);

void BM_ActivatorPosture(benchmark::State& state) {
  auto& activator = zlm::ZLMRootDetectionActivator::sharedInctance();
  size_t ciphertext = 0;
  for (auto _ : state) {
    std::string token = activator.posture();
    if (token.empty()) state.SkipWithError("no token");
    ciphertext = ciphertextLength(token);
    benchmark::DoNotOptimize(token);
  }
  state.counters["ciphertext_bytes"] = static_cast<double>(ciphertext);
}
BENCHMARK(BM_ActivatorPosture)->Unit(benchmark::kMicrosecond);

void BM_BareOaepAesCbcHmacSha512(benchmark::State& state) {
  EVP_PKEY* key = serviceKey();
  const zlm::openssl::EvpMacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) std::abort();
  char digest[] = "SHA512";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  std::array<unsigned char, 64> contentKey{};
  contentKey.fill(0x5a);
  std::array<unsigned char, 16> iv{};
  iv.fill(0xa5);
  const auto* plaintext = reinterpret_cast<const unsigned char*>(kPosture.data());
  const int plaintextLength = static_cast<int>(kPosture.size());
  std::vector<unsigned char> wrapped(static_cast<size_t>(EVP_PKEY_get_size(key)));
  std::vector<unsigned char> ciphertext(kPosture.size() + 16);
  std::array<unsigned char, 64> tag{};

  for (auto _ : state) {
    const zlm::openssl::EvpPkeyCtxPtr pctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t wrappedLength = wrapped.size();
    bool ok = EVP_PKEY_encrypt_init(pctx.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_oaep_md(pctx.get(), EVP_sha256()) == 1 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(pctx.get(), EVP_sha256()) == 1 &&
              EVP_PKEY_encrypt(pctx.get(), wrapped.data(), &wrappedLength, contentKey.data(),
                               contentKey.size()) == 1;

    const zlm::openssl::EvpCipherCtxPtr cctx(EVP_CIPHER_CTX_new());
    int written = 0;
    int last = 0;
    ok = ok &&
         EVP_EncryptInit_ex(cctx.get(), EVP_aes_256_cbc(), nullptr, contentKey.data() + 32,
                            iv.data()) == 1 &&
         EVP_EncryptUpdate(cctx.get(), ciphertext.data(), &written, plaintext, plaintextLength) ==
             1 &&
         EVP_EncryptFinal_ex(cctx.get(), ciphertext.data() + written, &last) == 1;

    const zlm::openssl::EvpMacCtxPtr mctx(EVP_MAC_CTX_new(mac.get()));
    size_t tagLength = 0;
    ok = ok && EVP_MAC_init(mctx.get(), contentKey.data(), 32, params) == 1 &&
         EVP_MAC_update(mctx.get(), plaintext, kPosture.size()) == 1 &&
         EVP_MAC_final(mctx.get(), tag.data(), &tagLength, tag.size()) == 1;
    if (!ok) state.SkipWithError("OpenSSL refused");
    benchmark::DoNotOptimize(wrapped.data());
    benchmark::DoNotOptimize(ciphertext.data());
    benchmark::DoNotOptimize(tag.data());
  }
}
BENCHMARK(BM_BareOaepAesCbcHmacSha512)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  zlm::bench::installPlatform();
  storeServiceKey();
  return zlm::bench::runWithRatios(argc, argv,
                                   {{"BM_JWEBuilder", "BM_BareOaepAesCbcHmacSha512"},
                                    {"BM_ActivatorPosture", "BM_BareOaepAesCbcHmacSha512"}});
}
