#include "JWE/JWEBuilder.h"

#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include <cctype>
#include <span>
#include <vector>

#include "Categories/ZLMUtf8.h"
#include "JWE/Constants.h"
#include "JWE/JWEBase64Url.h"
#include "JWE/JWEContentCipher.h"
#include "Security/ZLMOpenSSL.h"
#include "Security/ZLMSecKeyWrapper.h"
#include "Security/ZLMSecureRandom.h"
#include "zelmor/platform/Environment.h"

namespace zlm {

namespace {

using Bytes = std::vector<uint8_t>;

enum class KeyManagement { kRsaOaep256, kRsa1_5 };

// The headers are written out, not serialised, so that their bytes (which the tag covers) never
// depend on a JSON library's key order or spacing.
constexpr char kHeaderOaep[] = R"({"alg":"RSA-OAEP-256","enc":"A256CBC-HS512"})";
constexpr char kHeaderRsa1_5[] = R"({"alg":"RSA1_5","enc":"A256CBC-HS512"})";

// RSA1_5 is kept only for platforms older than version 10, which lack OAEP with SHA-256. Only
// the leading number matters, as every 10.x.y is at least 10.0.0. A version that does not start
// with a number ("", a code name) gives no sign of such an old platform, so it gets the sound
// algorithm rather than the one open to padding-oracle attacks.
KeyManagement keyManagementFor(const std::string& version) {
  size_t at = 0;
  while (at < version.size() && std::isspace(static_cast<unsigned char>(version[at]))) ++at;
  if (at == version.size() || !std::isdigit(static_cast<unsigned char>(version[at]))) {
    return KeyManagement::kRsaOaep256;
  }
  unsigned major = 0;
  for (; at < version.size() && std::isdigit(static_cast<unsigned char>(version[at])); ++at) {
    major = major * 10 + static_cast<unsigned>(version[at] - '0');
    if (major >= 10) return KeyManagement::kRsaOaep256;
  }
  return KeyManagement::kRsa1_5;
}

// The key wrapped to `key` by RSAES-OAEP (SHA-256, MGF1 with SHA-256) or RSAES-PKCS1-v1_5, or
// none. The PKCS#1 v1.5 wrap prints its two console lines, as it always has on old platforms.
std::optional<Bytes> wrapContentKey(EVP_PKEY* key, KeyManagement algorithm,
                                    std::span<const uint8_t> contentKey) {
  const bool legacy = algorithm == KeyManagement::kRsa1_5;
  const auto console = platform::Environment::shared().console();
  if (legacy) console->print("recieved:" + std::to_string(contentKey.size()) + ")");

  const openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  bool ok = ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1;
  if (ok && legacy) {
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1;
  } else if (ok) {
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) == 1;
  }
  const int blockSize = EVP_PKEY_get_size(key);
  Bytes wrapped(blockSize > 0 ? static_cast<size_t>(blockSize) : 0);
  size_t length = wrapped.size();
  ok = ok && !wrapped.empty() &&
       EVP_PKEY_encrypt(ctx.get(), wrapped.data(), &length, contentKey.data(), contentKey.size()) ==
           1;
  if (!ok) {
    openssl::drainErrorQueue();
    if (legacy) console->print("Failed Encryption");
    return std::nullopt;
  }
  wrapped.resize(length);
  return wrapped;
}

}  // namespace

void JWEBuilder::setBuilder(const std::string& text) {
  posture_ = text;
  for (const std::string* word :
       {&Constants::kType(), &Constants::kData(), &Constants::kDetectionDelta()}) {
    if (posture_.find(*word) == std::string::npos) {
      posture_ = Constants::kNotValid();
      return;
    }
  }
}

std::string JWEBuilder::builder() {
  posture_ = posture_ != Constants::kNotValid() ? getJWEWithPosture(posture_) : std::string();
  return posture_;
}

std::string JWEBuilder::getJWEWithPosture(const std::string& posture) {
  // The plaintext is the text's UTF-8 form; bytes that are not UTF-8 have none.
  if (!ZLMUtf8::isValid(posture)) return "";

  const KeyManagement algorithm =
      keyManagementFor(platform::Environment::shared().device()->platformGeneration());
  const std::string header = JWEBase64Url::encode(
      std::string_view(algorithm == KeyManagement::kRsaOaep256 ? kHeaderOaep : kHeaderRsa1_5));

  const std::optional<platform::KeyRef> keyRef = obtainKey(Constants::kKCPublicKey());
  if (!keyRef) return "";
  const openssl::EvpPkeyPtr key = openssl::rsaKeyFromRef(*keyRef);
  if (!key) return "";

  const SecretBytes contentKey = ZLMSecureRandom::secretBytes(JWEContentCipher::kKeyLength);
  const Bytes iv = ZLMSecureRandom::bytes(JWEContentCipher::kIvLength);
  const std::optional<Bytes> wrapped = wrapContentKey(key.get(), algorithm, contentKey);
  if (!wrapped) return "";
  // The additional authenticated data is the ASCII of the encoded header.
  const auto sealed = JWEContentCipher::encrypt(
      contentKey, iv, std::span(reinterpret_cast<const uint8_t*>(header.data()), header.size()),
      std::span(reinterpret_cast<const uint8_t*>(posture.data()), posture.size()));
  if (!sealed) return "";

  return header + "." + JWEBase64Url::encode(*wrapped) + "." + JWEBase64Url::encode(iv) + "." +
         JWEBase64Url::encode(sealed->ciphertext) + "." + JWEBase64Url::encode(sealed->tag);
}

std::optional<platform::KeyRef> obtainKey(const std::string& tag) {
  return ZLMSecKeyWrapper().getPeerPublicKeyRef(tag);
}

}  // namespace zlm
