// The device payload: the map that names the device, the app and the SDK, kept with the
// communication manager and handed to the host as a signed token (paired) or Base64 JSON.
#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "Categories/ZLMBase64.h"
#include "Communication/ZLMCommunicationManager.h"
#include "Helpers/ZLMHelperFunctions.h"
#include "Other/ZLMErrorBuilder.h"
#include "Other/ZLMLogger.h"
#include "Security/ZLMGenerateOtpModel.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "zelmor/Zelmor.h"
#include "zelmor/platform/Environment.h"

namespace zlm {

namespace {

using Json = nlohmann::ordered_json;

constexpr char kClassName[] = "Zelmor";

Error payloadError(int64_t generalCode, int64_t location) {
  return ZLMErrorBuilder::buildErrorWithGeneralCode(generalCode, std::nullopt, std::nullopt,
                                                    location);
}

// Texts the host handed in may hold bytes that are not UTF-8; they must not make the
// serialisation throw.
std::string jsonText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

int64_t millisecondsSince1970() {
  const auto now = platform::Environment::shared().clock()->wallNow();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

}  // namespace

// Starts a fresh payload: the new random must be stored before fetchCurrentPaylod runs, because
// that method reuses whatever non-empty random it finds. The app ID is checked first, so a refused
// call leaves the previous random untouched.
Result<std::string> Zelmor::generatePayload() {
  Zelmor& instance = sharedInstance();
  if (!instance.appID()) return Result<std::string>::failure(payloadError(-10022, -20023));
  instance.setRandomNumberString(ZLMGenerateOtpModel::generateSecureRandom());
  return instance.fetchCurrentPaylod(std::nullopt);
}

// Refused only when both the trust level and the action are unset; either one is enough. No new
// random is drawn here, so the answer goes out with the one already stored, if there is one.
Result<std::string> Zelmor::updateExistingPayloadWithUserSelection(
    const ZLMUserSelectionObject& selection) {
  if (selection.trustLevel() == ZLMUserSelectionObject::kNotSet &&
      selection.action() == ZLMUserSelectionObject::kNotSet) {
    return Result<std::string>::failure(payloadError(-10013, -20020));
  }
  return sharedInstance().fetchCurrentPaylod(selection);
}

// Shared by both public entries: settles the random, builds the map, stores it with the
// communication manager, then encodes it. A selection only adds the user's answer and, where one
// can be formed, the ignore interval.
Result<std::string> Zelmor::fetchCurrentPaylod(
    const std::optional<ZLMUserSelectionObject>& selection) {
  std::optional<std::string> interval;
  if (selection) {
    interval =
        mergeIgnoreTypeAndInterval(selection->ignoreIntervalUnit(), selection->ignoreInterval());
  }
  const std::optional<std::string> fingerprint = ZLMSecurityHeaderManagement::getDeviceFP();

  std::string random;
  {
    // Drawn before taking the lock; kept only when no other caller set one meanwhile.
    const std::string fresh = ZLMGenerateOtpModel::generateSecureRandom();
    // The check, the store and the copy happen under one lock, so concurrent callers agree on one
    // random and this payload keeps its copy even if another thread replaces the member
    // afterwards.
    std::lock_guard lock(mutex_);
    if (!randomNumberString_ || randomNumberString_->empty()) randomNumberString_ = fresh;
    random = *randomNumberString_;
  }
  ZLM_LOG(ZLMLogLevelInfo, kClassName, "random=" + random, "Payload fetched with random");

  // By now the random is already stored and survives this failure, while the payload held by the
  // communication manager stays as it was.
  if (!fingerprint) return Result<std::string>::failure(payloadError(-10000, -20016));

  // An ordered_json keeps insertion order, so the order of the assignments below is the order of
  // the keys in the text.
  Json payload = Json::object();
  payload["deviceFp"] = *fingerprint;
  payload["random"] = random;
  // The fixed part ends at its first absent value: before start-up there is no app ID.
  if (const auto appId = appID()) {
    const Deployment deployment = platform::Environment::shared().deployment();
    payload["appId"] = *appId;
    payload["deviceType"] = "iPhone";
    payload["deviceName"] = ZLMHelperFunctions::platformNiceString();
    payload["time_stamp"] = millisecondsSince1970();
    // Version "1.2" with build "34" gives "1.2(34)".
    payload["sdk_version"] = fmt::format("{}({})", deployment.sdkVersion, deployment.sdkBuild);
    payload["payloadVersion"] = "2";
  }
  if (ZLMSecurityHeaderManagement::getRDActivated()) {
    payload["posture"] = getPosture();
    payload["nonce"] = getNonce();
  }
  if (const auto deviceId = ZLMSecurityHeaderManagement::getDeviceID();
      deviceId && !deviceId->empty()) {
    payload["deviceId"] = *deviceId;
  }
  if (selection) {
    // Always an array of one text, which is empty when the selection holds a value that
    // getStringForSelection does not know.
    payload["pairingAnswers"] = Json::array({getStringForSelection(*selection)});
    if (interval) payload["ignoreInterval"] = *interval;
  }

  // Stored before encoding, so the communication manager holds this payload even if no token can
  // be made from it below.
  ZLMCommunicationManager::sharedInstance().setPayLoadForServer(payload);
  const std::string text = jsonText(payload);
  ZLM_LOG(ZLMLogLevelInfo, kClassName, "", fmt::format("Current device Payload: {}", text));

  std::optional<std::string> encoded;
  // The signed form is made from the map itself, the Base64 form from the bytes of the serialised
  // text logged above.
  if (isDeviceActive()) {
    encoded = ZLMCommunicationManager::jwtEncode(payload);
  } else {
    encoded = ZLMBase64::base64forData(std::vector<uint8_t>(text.begin(), text.end()));
  }
  if (!encoded) {
    ZLM_LOG(ZLMLogLevelError, kClassName, "", "Current device Payload JWT is nil");
    return {};
  }
  ZLM_LOG(ZLMLogLevelInfo, kClassName, "", fmt::format("Current device Payload JWT: {}", *encoded));
  return Result<std::string>::success(std::move(*encoded));
}

// A set trust level wins over the action: trusted together with deny gives "IS_TRUSTED". An
// unknown trust level gives an empty text and does not fall back to the action.
std::string Zelmor::getStringForSelection(const ZLMUserSelectionObject& selection) {
  if (selection.trustLevel() != ZLMUserSelectionObject::kNotSet) {
    switch (selection.trustLevel()) {
      case ZLMTrustLevelPrimary:
        return "IS_PRIMARY";
      case ZLMTrustLevelTrusted:
        return "IS_TRUSTED";
      case ZLMTrustLevelIgnore:
        return "IGNORE";
      default:
        return "";
    }
  }
  switch (selection.action()) {
    case ZLMActionApprove:
      return "approve";
    case ZLMActionDeny:
      return "deny";
    case ZLMActionBlock:
      return "block";
    default:
      return "";
  }
}

// Builds the interval as count followed by unit letter: unit 2 with count 3 gives "3d". Unit 6
// gives "-1" whatever the count, except that a count of -1 means unset and yields nothing, as does
// an unset unit.
std::optional<std::string> Zelmor::mergeIgnoreTypeAndInterval(uint64_t unit, int64_t count) {
  // Indexed by unit, so the order matters, and so does case: "M" is unit 0 and "m" is unit 4. The
  // checks below keep the index within 0 to 5.
  static constexpr const char* kUnitLetters[] = {"M", "h", "d", "w", "m", "y"};
  if (unit == ZLMUserSelectionObject::kNotSet || count == -1) return std::nullopt;
  if (unit == 6) return std::string("-1");
  if (unit > 6) return std::nullopt;
  return fmt::format("{}{}", count, kUnitLetters[unit]);
}

}  // namespace zlm
