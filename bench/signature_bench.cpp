// The cost of one device signature (key parse, SHA-256, RSA-2048 PKCS#1 v1.5 signing and the
// self-check of the result) beside a bare OpenSSL EVP RSA-2048 PKCS#1 SHA-256 signature of the
// same data with an already parsed key; and, when the bench was built with libjwt, the check of
// a service answer (an RS256 token: its signature verified under the service key the keychain
// holds, its claims decoded) beside the bare minimum of that work (EVP_DigestVerify of the
// signing input under an already parsed key, the claims parsed) and beside libjwt's jwt_decode
// of the same token with the same key, which a host would pick instead and which reads its PEM
// key on every call (most of its time).
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef ZELMOR_BENCH_LIBJWT
#include <jwt.h>
#include <nettle/base64.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "Communication/ZLMCommunicationManager.h"
#include "Security/ZLMOpenSSL.h"
#include "Security/ZLMSecKeyWrapper.h"
#endif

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

#ifdef ZELMOR_BENCH_LIBJWT
// A service key pair, the service key as the keychain holds it (PKCS#1 bits) and as libjwt
// takes it (PEM SubjectPublicKeyInfo), and an answer token that libjwt signed with it.
struct Answer {
  zlm::platform::KeyRef key;
  zlm::openssl::EvpPkeyPtr parsedKey;  // the same key, parsed once
  std::string publicPem;
  std::string token;
};

std::string pemOf(EVP_PKEY* key, bool privateKey) {
  const zlm::openssl::BioPtr bio(BIO_new(BIO_s_mem()));
  const int ok =
      privateKey ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                 : PEM_write_bio_PUBKEY(bio.get(), key);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return ok == 1 && size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

const Answer& answer() {
  static const Answer made = [] {
    Answer a;
    const zlm::openssl::EvpPkeyPtr pair(EVP_RSA_gen(2048));
    if (!pair) std::abort();
    unsigned char* bits = nullptr;
    const int length = i2d_PublicKey(pair.get(), &bits);
    if (length <= 0) std::abort();
    zlm::ZLMSecurity::storeKeyInKeychain(std::vector<uint8_t>(bits, bits + length),
                                         zlm::ZLMSecurity::kKCPublicKey);
    OPENSSL_free(bits);
    const auto key = zlm::ZLMSecKeyWrapper().getPeerPublicKeyRef(zlm::ZLMSecurity::kKCPublicKey);
    if (!key) std::abort();
    a.key = *key;
    const unsigned char* cursor = a.key.der.data();
    a.parsedKey.reset(
        d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(a.key.der.size())));
    if (!a.parsedKey) std::abort();
    a.publicPem = pemOf(pair.get(), false);
    const std::string privatePem = pemOf(pair.get(), true);
    // About the claims of a service answer.
    const nlohmann::ordered_json claims = {
        {"response_status", 0},
        {"request_type", "get_device_info"},
        {"device_id", "bench-device"},
        {"registration_id", std::string(64, 'a')},
        {"payload", {{"status", 2}, {"organizations", {{{"id", "org-1"}, {"name", "Bench"}}}}}}};
    jwt_t* jwt = nullptr;
    if (jwt_new(&jwt) != 0 || jwt_add_grants_json(jwt, claims.dump().c_str()) != 0 ||
        jwt_set_alg(jwt, JWT_ALG_RS256, reinterpret_cast<const unsigned char*>(privatePem.data()),
                    static_cast<int>(privatePem.size())) != 0) {
      std::abort();
    }
    char* token = jwt_encode_str(jwt);
    if (token == nullptr) std::abort();
    a.token = token;
    std::free(token);  // malloc'd by libjwt
    jwt_free(jwt);
    return a;
  }();
  return made;
}

// The library's answer check: the token decoded once, its signature checked under the kept
// service key, its claims.
std::optional<nlohmann::ordered_json> ourCheck(const std::string& token) {
  auto decoded = zlm::ZLMCommunicationManager::decodeJwt(token);
  if (!decoded) return std::nullopt;
  return std::move((*decoded)["payload"]);
}

// libjwt's check of the same token with the same key: the verified claims, or none.
std::optional<nlohmann::ordered_json> libjwtCheck(const std::string& token) {
  const std::string& pem = answer().publicPem;
  jwt_t* jwt = nullptr;
  if (jwt_decode(&jwt, token.c_str(), reinterpret_cast<const unsigned char*>(pem.data()),
                 static_cast<int>(pem.size())) != 0) {
    return std::nullopt;
  }
  std::optional<nlohmann::ordered_json> claims;
  if (jwt_get_alg(jwt) == JWT_ALG_RS256) {
    if (char* grants = jwt_get_grants_json(jwt, nullptr)) {
      claims = nlohmann::ordered_json::parse(grants, nullptr, false);
      std::free(grants);
    }
  }
  jwt_free(jwt);
  return claims;
}

// Base64url without padding, as a token's parts are; the bits past the last whole byte are the
// padding's. False for a character outside the alphabet.
bool base64urlDecode(std::string_view text, std::vector<uint8_t>& out) {
  base64_decode_ctx context;
  base64url_decode_init(&context);
  out.resize(BASE64_DECODE_LENGTH(text.size()));
  size_t length = out.size();
  if (base64_decode_update(&context, &length, out.data(), text.size(), text.data()) != 1) {
    return false;
  }
  out.resize(length);
  return true;
}

// The bare minimum of the answer check: the signature of the signing input verified with
// EVP_DigestVerify (RS256: PKCS#1 v1.5, SHA-256) under the service key parsed once, then the
// claims parsed.
std::optional<nlohmann::ordered_json> bareCheck(const std::string& token) {
  const size_t first = token.find('.'), last = token.rfind('.');
  if (first == std::string::npos || first == last) return std::nullopt;
  std::vector<uint8_t> signature, claims;
  if (!base64urlDecode(std::string_view(token).substr(last + 1), signature) ||
      !base64urlDecode(std::string_view(token).substr(first + 1, last - first - 1), claims)) {
    return std::nullopt;
  }
  const zlm::openssl::EvpMdCtxPtr context(EVP_MD_CTX_new());
  if (EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr,
                           answer().parsedKey.get()) != 1 ||
      EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(token.data()), last) != 1) {
    return std::nullopt;
  }
  auto parsed = nlohmann::ordered_json::parse(claims.begin(), claims.end(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// A check of the answer token: its verified claims, or none.
using Check = std::optional<nlohmann::ordered_json> (*)(const std::string&);

void timeCheck(benchmark::State& state, Check check) {
  const std::string& token = answer().token;
  for (auto _ : state) {
    auto claims = check(token);
    if (!claims) state.SkipWithError("the answer did not pass");
    benchmark::DoNotOptimize(claims);
  }
}

void BM_AnswerCheck(benchmark::State& state) {
  timeCheck(state, ourCheck);
}
BENCHMARK(BM_AnswerCheck);

void BM_LibjwtDecode(benchmark::State& state) {
  const std::string& pem = answer().publicPem;
  const std::string& token = answer().token;
  for (auto _ : state) {
    jwt_t* jwt = nullptr;
    if (jwt_decode(&jwt, token.c_str(), reinterpret_cast<const unsigned char*>(pem.data()),
                   static_cast<int>(pem.size())) != 0) {
      state.SkipWithError("libjwt refused the answer");
    }
    jwt_free(jwt);
  }
}
BENCHMARK(BM_LibjwtDecode);

void BM_BareRs256Check(benchmark::State& state) {
  timeCheck(state, bareCheck);
}
BENCHMARK(BM_BareRs256Check);

// Run before any row: `theirs` and our answer check pass the token with the same claims
// (compared as JSON, whose key order libjwt does not keep) and both refuse it with any one
// signature character changed.
bool agreesWithOurs(const char* name, Check theirs) {
  const std::string& token = answer().token;
  const auto ours = ourCheck(token);
  const auto their = theirs(token);
  if (!ours || !their || nlohmann::json(*ours) != nlohmann::json(*their)) {
    std::fprintf(stderr, "the answer check and %s differ on a good token:\n%s\n%s\n", name,
                 ours ? ours->dump().c_str() : "refused",
                 their ? their->dump().c_str() : "refused");
    return false;
  }
  for (size_t at = token.rfind('.') + 1; at < token.size(); at += 17) {
    std::string changed = token;
    changed[at] = changed[at] == 'A' ? 'B' : 'A';
    const bool oursPassed = ourCheck(changed).has_value();
    if (oursPassed || theirs(changed)) {
      std::fprintf(stderr, "a changed signature (character %zu) passed %s\n", at,
                   oursPassed ? "the answer check" : name);
      return false;
    }
  }
  return true;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  zlm::bench::installPlatform();
#ifdef ZELMOR_BENCH_LIBJWT
  if (!agreesWithOurs("libjwt", libjwtCheck) || !agreesWithOurs("the bare check", bareCheck)) {
    return 1;
  }
#endif
  return zlm::bench::runWithRatios(argc, argv,
                                   {{"BM_DeviceSignature", "BM_BareEvpRsa2048Sha256"},
                                    {"BM_AnswerCheck", "BM_BareRs256Check"},
                                    {"BM_AnswerCheck", "BM_LibjwtDecode"}});
}
