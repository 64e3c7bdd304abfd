// The security header of signed requests and the device signature.
#include <fmt/format.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "Security/ZLMCommonDigest.h"
#include "Security/ZLMOpenSSL.h"
#include "Security/ZLMSecurity.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "Utilities/ZLMLocationServices.h"
#include "zelmor/platform/Environment.h"

namespace zlm {

namespace {

struct LocalTimeTexts {
  std::string ts;
  std::string tz;
};

// Formatted by hand rather than by a locale-aware formatter: the service parses these texts, so
// they must not take the user's digits, calendar or separators.
std::optional<LocalTimeTexts> localTimeTexts(platform::WallTime now) {
  const int64_t millisSinceEpoch =
      std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();
  int64_t seconds = millisSinceEpoch / 1000;
  int64_t millis = millisSinceEpoch % 1000;
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const std::time_t time = static_cast<std::time_t>(seconds);
  // localtime_r does not look at TZ again by itself; a time zone change must show at once.
  ::tzset();
  std::tm local{};
  if (::localtime_r(&time, &local) == nullptr) return std::nullopt;

  LocalTimeTexts out;
  out.ts = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                       millis);
  const long offset = local.tm_gmtoff;
  const long magnitude = std::labs(offset);
  out.tz = fmt::format("{}{:02d}{:02d}", offset < 0 ? '-' : '+', magnitude / 3600,
                       (magnitude % 3600) / 60);
  return out;
}

}  // namespace

std::optional<nlohmann::ordered_json> ZLMSecurity::asyncSecurityHeaderWithOtp(
    const std::optional<std::string>& otp, bool /*withAnimation*/) {
  if (!otp) return std::nullopt;

  const std::optional<nlohmann::ordered_json> location =
      ZLMLocationServices::shared().getDeviceLocation();
  setDeviceLocation(location);
  const std::optional<LocalTimeTexts> time =
      localTimeTexts(platform::Environment::shared().clock()->wallNow());
  const std::optional<std::string> deviceId = ZLMSecurityHeaderManagement::getDeviceID();
  const std::optional<std::string> fingerprint = ZLMSecurityHeaderManagement::getDeviceFP();

  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  if (!deviceId) return header;
  header["id"] = *deviceId;
  header["otp"] = *otp;
  if (!fingerprint) return header;
  header["finger_print"] = *fingerprint;
  if (!time) return header;
  header["ts"] = time->ts;
  header["tz"] = time->tz;
  if (!location) return header;
  header["device_location"] = *location;
  return header;
}

std::optional<nlohmann::ordered_json> ZLMSecurity::deviceLocation() const {
  std::lock_guard lock(mutex_);
  return deviceLocation_;
}

void ZLMSecurity::setDeviceLocation(std::optional<nlohmann::ordered_json> location) {
  std::lock_guard lock(mutex_);
  deviceLocation_ = std::move(location);
}

std::vector<uint8_t> ZLMSecurity::getHashBytes(const std::vector<uint8_t>& data) {
  return ZLMCommonDigest::SHA256Hash(data);
}

namespace {

// A context for RSASSA-PKCS1-v1_5 over a SHA-256 digest, initialised for signing or verifying.
openssl::EvpPkeyCtxPtr pkcs1Sha256Context(EVP_PKEY* key, bool sign) {
  openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) return nullptr;
  const int init = sign ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_verify_init(ctx.get());
  if (init != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
    return nullptr;
  }
  return ctx;
}

std::optional<std::vector<uint8_t>> signDigest(EVP_PKEY* key, const std::vector<uint8_t>& digest) {
  const openssl::EvpPkeyCtxPtr signer = pkcs1Sha256Context(key, true);
  if (!signer) return std::nullopt;
  size_t length = 0;
  if (EVP_PKEY_sign(signer.get(), nullptr, &length, digest.data(), digest.size()) != 1) {
    return std::nullopt;
  }
  std::vector<uint8_t> signature(length);
  if (EVP_PKEY_sign(signer.get(), signature.data(), &length, digest.data(), digest.size()) != 1) {
    return std::nullopt;
  }
  signature.resize(length);

  // A damaged key (a changed modulus, say) still signs, but what it gives verifies under nothing.
  const openssl::EvpPkeyCtxPtr verifier = pkcs1Sha256Context(key, false);
  if (!verifier || EVP_PKEY_verify(verifier.get(), signature.data(), signature.size(),
                                   digest.data(), digest.size()) != 1) {
    return std::nullopt;
  }
  return signature;
}

}  // namespace

std::optional<std::vector<uint8_t>> ZLMSecurity::getSignatureBytes(
    const std::vector<uint8_t>& data, const platform::KeyRef& privateKey) {
  const std::vector<uint8_t> digest = getHashBytes(data);
  if (digest.size() != 32 || privateKey.der.empty()) return std::nullopt;

  // A key from the keychain comes parsed; any other reference is parsed here, as exact DER.
  openssl::EvpPkeyPtr key;
  if (privateKey.keyClass == platform::KeyClass::kPrivate && privateKey.parsed) {
    key = openssl::rsaKeyFromRef(privateKey);
  } else {
    const unsigned char* cursor = privateKey.der.data();
    key.reset(
        d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(privateKey.der.size())));
    if (key && cursor != privateKey.der.data() + privateKey.der.size()) key.reset();
  }
  std::optional<std::vector<uint8_t>> signature;
  if (key) signature = signDigest(key.get(), digest);
  if (!signature) openssl::drainErrorQueue();
  return signature;
}

}  // namespace zlm
