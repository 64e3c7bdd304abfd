// The request primitive: the envelope of every request, the handling of every answer, and the
// compact RS256 token wrappers (written over OpenSSL and our Base64).
#include <fmt/format.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "Categories/ZLMAdditions.h"
#include "Categories/ZLMBase64.h"
#include "Categories/ZLMDeepCopy.h"
#include "Categories/ZLMIntegerValue.h"
#include "Categories/ZLMJsonParser.h"
#include "Communication/ZLMCommunicationManager.h"
#include "Communication/ZLMOperation.h"
#include "Communication/ZLMOperationsQueue.h"
#include "Helpers/ZLMHelperFunctions.h"
#include "Other/ZLMErrorBuilder.h"
#include "Other/ZLMLogger.h"
#include "Security/ZLMGenerateOtpModel.h"
#include "Security/ZLMOpenSSL.h"
#include "Security/ZLMRootDetectionActivator.h"
#include "Security/ZLMSecKeyWrapper.h"
#include "Security/ZLMSecurity.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "Utilities/ZLMDefaults.h"
#include "zelmor/Zelmor.h"
#include "zelmor/platform/Environment.h"

namespace zlm {

namespace {

using Json = nlohmann::ordered_json;

constexpr char kClassName[] = "ZLMCommunicationManager";
constexpr char kJwsHeader[] = R"({"typ":"JWT","alg":"RS256"})";
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// The one fallback copy of the service key, written by the host application, never by us.
constexpr char kFallbackKeyDefaultsKey[] = "publicKey";
// Secrets that never reach a log record: passcodes, the psid, authentication tokens and
// activation codes, also the one inside the server payload that the identity-provider step
// fetches (its claims are only base64url-encoded).
constexpr std::string_view kSecretKeys[] = {"otp",
                                            "sid",
                                            "enc_sid",
                                            "authentication_token",
                                            "activation_code",
                                            "response_payload_response"};
constexpr int64_t kLargestCounter = (int64_t{1} << 56) - 1;

std::string dumpJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// --- base64url without padding ---

std::string base64Url(const std::vector<uint8_t>& data) {
  std::string text = ZLMBase64::base64forData(data);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::string base64Url(std::string_view text) {
  return base64Url(std::vector<uint8_t>(text.begin(), text.end()));
}

// Strict: only the URL-safe alphabet, no padding, and the one canonical spelling of the bytes,
// so that no change to a token's text can decode to the same bytes.
std::optional<std::vector<uint8_t>> fromBase64Url(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string standard(text);
  for (char& c : standard) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (!plain) {
      return std::nullopt;
    }
  }
  standard.append((4 - standard.size() % 4) % 4, '=');
  std::vector<uint8_t> bytes = ZLMBase64::dataWithBase64EncodedString(standard);
  if (base64Url(bytes) != text) return std::nullopt;
  return bytes;
}

std::vector<std::string_view> splitParts(std::string_view jwt) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = jwt.find('.', start);
    parts.push_back(jwt.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

std::optional<Json> decodeObjectPart(std::string_view part, const char* name, std::string* why) {
  const std::optional<std::vector<uint8_t>> bytes = fromBase64Url(part);
  if (!bytes) {
    *why = fmt::format("The token's {} is not base64url", name);
    return std::nullopt;
  }
  std::optional<Json> value = ZLMJsonParser::parse(*bytes);
  if (!value || !value->is_object()) {
    *why = fmt::format("The token's {} is not a JSON object", name);
    return std::nullopt;
  }
  return value;
}

// A token's header and claims, decoded.
struct DecodedToken {
  Json header;
  Json payload;
};

// The header and the claims of a token of at least three parts, each a JSON object; none
// otherwise, with `why`.
std::optional<DecodedToken> decodeToken(const std::vector<std::string_view>& parts,
                                        std::string* why) {
  if (parts.size() < 3) {
    *why = "The token does not have three parts";
    return std::nullopt;
  }
  std::optional<Json> header = decodeObjectPart(parts[0], "header", why);
  if (!header) return std::nullopt;
  std::optional<Json> payload = decodeObjectPart(parts[1], "payload", why);
  if (!payload) return std::nullopt;
  return DecodedToken{std::move(*header), std::move(*payload)};
}

// Whether `jwt`, split into `parts` and with `header` decoded from its first part, is exactly
// three parts whose header names RS256 and whose third part is the RS256 signature of the first
// two under `key`. The header is taken as decoded, so that a token is decoded once for both its
// reading and its check.
bool rs256SignatureHolds(std::string_view jwt, const std::vector<std::string_view>& parts,
                         const Json& header, const platform::KeyRef& key) {
  if (parts.size() != 3) return false;
  const auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string() || alg->get_ref<const std::string&>() != "RS256") {
    return false;
  }
  const std::optional<std::vector<uint8_t>> signature = fromBase64Url(parts[2]);
  if (!signature || signature->empty()) return false;
  const openssl::EvpPkeyPtr publicKey = openssl::rsaKeyFromRef(key);
  if (!publicKey) return false;

  const std::string_view input = jwt.substr(0, parts[0].size() + 1 + parts[1].size());
  const openssl::EvpMdCtxPtr context(EVP_MD_CTX_new());
  EVP_PKEY_CTX* keyContext = nullptr;  // owned by `context`
  const bool ok =
      context &&
      EVP_DigestVerifyInit(context.get(), &keyContext, EVP_sha256(), nullptr, publicKey.get()) ==
          1 &&
      EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) == 1 &&
      EVP_DigestVerify(context.get(), signature->data(), signature->size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (!ok) openssl::drainErrorQueue();
  return ok;
}

Json decodedObject(DecodedToken&& token) {
  Json decoded = Json::object();
  decoded["header"] = std::move(token.header);
  decoded["payload"] = std::move(token.payload);
  return decoded;
}

// --- logged copies ---

void removeSecrets(Json& value) {
  if (value.is_object()) {
    for (const std::string_view key : kSecretKeys) value.erase(std::string(key));
    for (auto& [key, member] : value.items()) removeSecrets(member);
  } else if (value.is_array()) {
    for (Json& element : value) removeSecrets(element);
  }
}

std::string loggedCopy(const Json& value) {
  Json copy = ZLMDeepCopy::deepMutableCopy(value);
  removeSecrets(copy);
  return dumpJson(copy);
}

// --- answer claims ---

struct Status {
  enum Kind { kAbsent, kValue, kMalformed } kind = kAbsent;
  int64_t value = 0;
};

// "response_status" as a number or as the text of an integer; anything else is malformed.
Status readStatus(const Json& claims) {
  const auto found = claims.find("response_status");
  if (found == claims.end()) return {};
  if (const auto value = ZLMIntegerValue::fromJson(*found)) return {Status::kValue, *value};
  return {Status::kMalformed};
}

// A counter as the service sends it: decimal digits only, 0 to 2^56 - 1.
std::optional<int64_t> parseCounter(const std::string& text) {
  if (text.empty() || text.size() > 17) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const std::optional<int64_t> value = ZLMIntegerValue::fromText(text);
  if (!value || *value > kLargestCounter) return std::nullopt;
  return value;
}

int64_t generalCodeForStatus(int64_t status) {
  switch (status) {
    case -45:
      return -10021;
    case -44:
    case -43:
    case -42:
    case -41:
    case -40:
    case -39:
    case -35:
    case -34:
      return -10020;
    case -38:
      return -10019;
    case -37:
      return -10018;
    case -33:
      return -10017;
    case -32:
      return -10016;
    case -31:
      return -10015;
    default:
      return -10010;
  }
}

// The host's copy of the service key: Base64 of the PKCS#1 key bits (or of a whole
// SubjectPublicKeyInfo).
std::optional<std::vector<uint8_t>> fallbackServiceKeyBits() {
  const auto stored = platform::Environment::shared().userDefaults()->standard()->objectForKey(
      kFallbackKeyDefaultsKey);
  if (!stored || !stored->is_string() || stored->get<std::string>().empty()) return std::nullopt;
  std::vector<uint8_t> bytes = ZLMBase64::dataWithBase64EncodedString(stored->get<std::string>());
  if (ZLMSecKeyWrapper::isPublicKeyBits(bytes)) return bytes;
  return ZLMSecurity::iOSPublicKeyWithB64(stored->get<std::string>());
}

// The stored service key; on a device that has none, the host's fallback copy, which is stored
// then.
std::optional<platform::KeyRef> serviceKeyToCheckWith() {
  ZLMSecKeyWrapper keys;
  std::optional<platform::KeyRef> key = keys.getPeerPublicKeyRef(ZLMSecurity::kKCPublicKey);
  if (!key) {
    if (auto fallback = fallbackServiceKeyBits()) {
      ZLMSecurity::storeKeyInKeychain(fallback, ZLMSecurity::kKCPublicKey);
      key = keys.getPeerPublicKeyRef(ZLMSecurity::kKCPublicKey);
    }
  }
  return key;
}

// The service's verdict on the device and one organisation's posture switch go to the posture
// activator; the claims travel on to the caller as they are. A "posture_analysis" without an
// "analysis" text clears the stored verdict.
void handOffToPostureActivator(const Json& claims) {
  if (!claims.is_object()) return;
  auto& activator = ZLMRootDetectionActivator::sharedInctance();
  if (const auto found = claims.find("posture_analysis");
      found != claims.end() && found->is_object()) {
    std::optional<std::string> analysis;
    if (const auto verdict = found->find("analysis");
        verdict != found->end() && verdict->is_string()) {
      analysis = verdict->get<std::string>();
    }
    activator.setPostureAnalysis(analysis);
  }
  if (const auto found = claims.find("device_posture_configuration");
      found != claims.end() && found->is_object()) {
    activator.saveOrganization(*found);
  }
}

// --- one exchange ---

struct Exchange {
  std::shared_ptr<Json> request;
  std::optional<std::string> requestType;
  bool ignoreSignature = false;
  ZLMCommunicationManager::Completion completion;
  std::function<void()> notifyUntrust;
  std::string url;
};

struct Outcome {
  std::optional<Json> claims;
  std::optional<Error> error;
  bool untrusted = false;
};

std::string typeText(const Exchange& exchange) {
  return exchange.requestType.value_or("(null)");
}

Error buildError(const Exchange& exchange, int64_t generalCode, std::optional<int64_t> status,
                 int64_t location) {
  return ZLMErrorBuilder::buildErrorWithGeneralCode(generalCode, exchange.requestType, status,
                                                    location);
}

Outcome evaluateAnswer(ZLMCommunicationManager& manager, const Exchange& exchange,
                       const std::optional<platform::HttpResponse>& response,
                       const std::optional<Error>& transportError) {
  if (transportError) {
    ZLM_LOG(ZLMLogLevelInfo, kClassName, "",
            fmt::format("Error in response: {}", transportError->localizedDescription()));
    return {std::nullopt, *transportError};
  }
  if (!response || response->body.empty()) {
    ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "Response is empty");
    return {std::nullopt, buildError(exchange, -10011, std::nullopt, -20010)};
  }
  const std::string& body = response->body;
  std::optional<Json> decoded = ZLMCommunicationManager::jwtDecodeWithoutVerification(body);
  if (!decoded) {
    // A body that is no token is never a success. Where the caller checks the service's
    // signature, it fails that check (or finds no key to check it with), as callers expect.
    if (exchange.ignoreSignature) {
      return {std::nullopt, buildError(exchange, -10010, std::nullopt, -20010)};
    }
    if (!serviceKeyToCheckWith()) {
      return {std::nullopt, buildError(exchange, -10000, std::nullopt, -20013)};
    }
    return {std::nullopt, buildError(exchange, -10006, std::nullopt, -20012)};
  }
  decoded = ZLMAdditions::dictionaryByReplacingNullsWithBlanks(*decoded);
  const Json claims = (*decoded)["payload"];
  const Status status = readStatus(claims);
  if (status.kind == Status::kMalformed) {
    return {std::nullopt, buildError(exchange, -10010, std::nullopt, -20011)};
  }

  // The answer's own key, when it brings one that parses.
  std::optional<std::vector<uint8_t>> answerKey;
  if (const auto found = claims.find("public_key"); found != claims.end() && found->is_string()) {
    answerKey = ZLMSecurity::iOSPublicKeyWithB64(found->get<std::string>());
  }

  // Checked before anything of the answer is acted on: an answer that fails changes nothing.
  ZLMSecKeyWrapper keys;
  bool verified = false;
  bool firstKey = false;  // the answer's own key, on a device that has none
  if (!exchange.ignoreSignature) {
    std::optional<platform::KeyRef> key = serviceKeyToCheckWith();
    if (!key && answerKey) {
      key = platform::KeyRef{platform::KeyClass::kPublic, *answerKey};
      firstKey = true;
    }
    if (key) {
      // The header as decoded above: a header that names RS256 reads alike with its nulls
      // blanked, and one that does not fails either way.
      if (!rs256SignatureHolds(body, splitParts(body), decoded->at("header"), *key)) {
        return {std::nullopt, buildError(exchange, -10006, std::nullopt, -20012)};
      }
      verified = true;
    }
  }

  // Only an answer whose signature was checked may change the posture state: an unchecked one
  // (skipped by its caller, or no service key to check it with) could plant an "approve".
  if (verified) handOffToPostureActivator(claims);

  if (answerKey) {
    // An unchecked answer may bring the first key, or a new one while pairing; it never
    // replaces the key of a paired device.
    const bool storeNow =
        exchange.ignoreSignature
            ? !(Zelmor::isDeviceActive() && keys.getPeerPublicKeyRef(ZLMSecurity::kKCPublicKey))
            : firstKey;
    if (storeNow) ZLMSecurity::storeKeyInKeychain(answerKey, ZLMSecurity::kKCPublicKey);
  }

  const std::string type = typeText(exchange);
  if (status.kind == Status::kValue && status.value != 0) {
    ZLM_LOG(ZLMLogLevelError, kClassName, "",
            fmt::format("Got error response from server URL: {} for {}: {}", exchange.url, type,
                        loggedCopy(*decoded)));
    if (status.value == -21) {
      ZLMHelperFunctions::performDeviceDeactivation();
      ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "Device was unpaired from server");
      return {std::nullopt, std::nullopt, true};
    }
    std::optional<Error> error = manager.checkAppDisabledStatus(type, status.value);
    if (!error) {
      error = buildError(exchange, generalCodeForStatus(status.value), status.value, -20011);
    }
    return {std::nullopt, std::move(error)};
  }

  ZLM_LOG(ZLMLogLevelInfo, kClassName, "",
          fmt::format("Got success response from server URL: {} for {}: {}", exchange.url, type,
                      loggedCopy(*decoded)));
  manager.checkAppDisabledStatus(type, 0);
  if (!exchange.ignoreSignature) {
    if (!verified) return {std::nullopt, buildError(exchange, -10000, std::nullopt, -20013)};
    if (answerKey && !firstKey) {
      ZLMSecurity::storeKeyInKeychain(answerKey, ZLMSecurity::kKCPublicKey);
    }
    // Only a checked answer may move the passcode counter.
    if (const auto found = claims.find("otp_counter");
        found != claims.end() && found->is_string()) {
      const auto plain = ZLMSecurity::decryptWithPrivateKey(
          ZLMBase64::initWithBase64EncodedString(found->get<std::string>()));
      if (const auto counter = plain ? parseCounter(std::string(plain->view())) : std::nullopt) {
        ZLMGenerateOtpModel::resynchronizeCounter(*counter);
      }
    }
  }
  return {claims, std::nullopt};
}

// The operation's work: builds the request on the queue's thread and starts its one exchange.
void sendRequest(ZLMCommunicationManager& manager, const std::shared_ptr<ZLMOperation>& operation,
                 const std::shared_ptr<Exchange>& exchange, bool shouldSign) {
  Json& request = *exchange->request;
  if (shouldSign) {
    const std::optional<std::string> otp = ZLMSecurityHeaderManagement::getNextOTP();
    if (auto header = manager.security().asyncSecurityHeaderWithOtp(otp, false)) {
      request["security_header"] = std::move(*header);
    } else {
      ZLM_LOG(ZLMLogLevelError, kClassName, "", "securityHeader is missing");
    }
  }
  request["meta_header"] = manager.metaHeader();
  ZLM_LOG(ZLMLogLevelInfo, kClassName, fmt::format("filterred JSON: {}", loggedCopy(request)), "");

  std::optional<std::string> activationCode;
  if (const auto found = request.find("activation_code");
      found != request.end() && found->is_string()) {
    activationCode = found->get<std::string>();
  }
  exchange->url =
      fmt::format("{}/zelmor/phone_access",
                  ZLMCommunicationManager::getDatacenterURL(activationCode).value_or("(null)"));
  ZLM_LOG(ZLMLogLevelDebug, kClassName, "", fmt::format("URL: {}", exchange->url));

  platform::HttpRequest http;
  http.method = "POST";
  http.url = exchange->url;
  http.timeout = kRequestTimeout;
  if (shouldSign) {
    // A token that cannot be made still goes out, as an empty body.
    http.body = ZLMCommunicationManager::jwtEncode(request).value_or("");
    http.headers.emplace_back("JWT", "true");
  } else {
    Json envelope = Json::object();
    envelope["body"] = request;
    http.body = dumpJson(envelope);
    http.headers.emplace_back("Content-Type", "application/json");
    http.headers.emplace_back("Accept", "application/json");
  }
  http.headers.emplace_back("Accept-Encoding", "gzip");

  platform::Environment::shared().transport()->send(
      std::move(http), manager.trustDecision(),
      [&manager, operation, exchange](std::optional<platform::HttpResponse> response,
                                      std::optional<Error> error) {
        Outcome outcome;
        try {
          outcome = evaluateAnswer(manager, *exchange, response, error);
        } catch (const std::exception&) {
          // Never leave the queue blocked, nor the caller without an answer.
          outcome = {std::nullopt, buildError(*exchange, -10010, std::nullopt, -20010)};
        }
        // Completed only now, so that the next exchange sees every change this answer made;
        // and before the caller hears of it, so that the caller's next request may go at once.
        operation->complete();
        if (outcome.untrusted && exchange->notifyUntrust) exchange->notifyUntrust();
        if (exchange->completion) exchange->completion(outcome.claims, outcome.error);
      });
}

}  // namespace

void ZLMCommunicationManager::connectServerWithDict(std::shared_ptr<nlohmann::ordered_json> request,
                                                    bool shouldSign,
                                                    bool shouldIgnoreServerSignature,
                                                    Completion completion) {
  if (!request) request = std::make_shared<Json>(Json::object());
  if (!request->is_object()) *request = Json::object();
  auto exchange = std::make_shared<Exchange>();
  exchange->request = request;
  if (const auto found = request->find("request_type");
      found != request->end() && found->is_string()) {
    exchange->requestType = found->get<std::string>();
  }
  exchange->ignoreSignature = shouldIgnoreServerSignature;
  exchange->completion = std::move(completion);
  exchange->notifyUntrust = [this] {
    std::function<void()> listener;
    {
      std::lock_guard lock(mutex_);
      listener = untrustListener_;
    }
    if (listener) listener();
  };
  ZLM_LOG(ZLMLogLevelVerbose, kClassName, "",
          fmt::format("Received request to the server with type: {}", typeText(*exchange)));
  auto operation = ZLMOperation::addTaskNamed(
      typeText(*exchange), [this, exchange, shouldSign](const std::shared_ptr<ZLMOperation>& op) {
        try {
          sendRequest(*this, op, exchange, shouldSign);
        } catch (const std::exception&) {
          // Nothing was sent: the queue must not stay blocked, and the caller gets its answer.
          Error error = buildError(*exchange, -10010, std::nullopt, -20010);
          op->complete();
          if (exchange->completion) exchange->completion(std::nullopt, std::move(error));
        }
      });
  ZLMOperationsQueue::addOperation(std::move(operation));
}

void ZLMCommunicationManager::setUntrustListener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  untrustListener_ = std::move(listener);
}

std::optional<Error> ZLMCommunicationManager::checkAppDisabledStatus(const std::string& requestType,
                                                                     int64_t statusNum) {
  static constexpr std::string_view kGuarded[] = {"ignore_device",    "verify_activation_code",
                                                  "provision",        "finalize_onboarding",
                                                  "get_session_info", "validate_user_input"};
  bool guarded = false;
  for (const std::string_view name : kGuarded) guarded = guarded || requestType == name;
  if (!guarded) return std::nullopt;
  if (statusNum == -27) {
    ZLM_LOG(ZLMLogLevelError, kClassName, "", "App is disabled");
    Error error = ZLMErrorBuilder::buildErrorWithGeneralCode(-10002, requestType, -27, -20009);
    ZLMDefaults::setAppDisabled(1);
    return error;
  }
  if (statusNum == 0) {
    const std::optional<Json> flag = ZLMDefaults::isAppDisabled();
    const bool disabled = flag && ((flag->is_boolean() && flag->get<bool>()) ||
                                   (flag->is_number() && flag->get<double>() != 0));
    if (disabled) {
      ZLMDefaults::removeAppDisabled();
      ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "App disabled removed");
    }
  }
  return std::nullopt;
}

std::string ZLMCommunicationManager::getSignatureForData(const std::vector<uint8_t>& data) {
  const std::optional<platform::KeyRef> key = ZLMSecurity::getPrivateKeyRef();
  if (!key) return "invalid_signature";
  const std::optional<std::vector<uint8_t>> signature = ZLMSecurity::getSignatureBytes(data, *key);
  if (!signature) return "invalid_signature";
  return ZLMBase64::base64forData(*signature);
}

std::optional<std::string> ZLMCommunicationManager::jwtEncode(
    const nlohmann::ordered_json& claims) {
  if (!claims.is_object()) return std::nullopt;
  const std::string input = base64Url(kJwsHeader) + "." + base64Url(dumpJson(claims));
  const std::optional<platform::KeyRef> key = ZLMSecurity::getPrivateKeyRef();
  if (!key) return std::nullopt;
  const std::optional<std::vector<uint8_t>> signature =
      ZLMSecurity::getSignatureBytes(std::vector<uint8_t>(input.begin(), input.end()), *key);
  if (!signature) return std::nullopt;
  return input + "." + base64Url(*signature);
}

std::optional<nlohmann::ordered_json> ZLMCommunicationManager::jwtDecodeWithoutVerification(
    const std::string& jwt) {
  std::string why;
  std::optional<DecodedToken> token = decodeToken(splitParts(jwt), &why);
  if (!token) {
    ZLM_LOG(ZLMLogLevelError, kClassName, "", why);
    return std::nullopt;
  }
  return decodedObject(std::move(*token));
}

bool ZLMCommunicationManager::jwtVerfiyPayload(const std::string& jwt,
                                               const platform::KeyRef& key) {
  const std::vector<std::string_view> parts = splitParts(jwt);
  if (parts.size() != 3) return false;
  std::string why;
  const std::optional<DecodedToken> token = decodeToken(parts, &why);
  return token && rs256SignatureHolds(jwt, parts, token->header, key);
}

std::optional<nlohmann::ordered_json> ZLMCommunicationManager::decodeJwt(const std::string& jwt) {
  const std::optional<platform::KeyRef> key =
      ZLMSecKeyWrapper().getPeerPublicKeyRef(ZLMSecurity::kKCPublicKey);
  if (!key) return std::nullopt;
  const std::vector<std::string_view> parts = splitParts(jwt);
  std::string why;
  std::optional<DecodedToken> token = decodeToken(parts, &why);
  if (!token || !rs256SignatureHolds(jwt, parts, token->header, *key)) return std::nullopt;
  return decodedObject(std::move(*token));
}

}  // namespace zlm
