// The pairing entry: applying the server payload that the host's backend received, the user's
// answer to the pairing questions, the identity-provider step, and the checks that run before a
// pairing is handed to the communication manager's onboarding.
#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "Categories/ZLMIntegerValue.h"
#include "Categories/ZLMUtf8.h"
#include "Communication/ZLMCommunicationManager.h"
#include "Helpers/ZLMHelperFunctions.h"
#include "Helpers/ZLMPushManager.h"
#include "Other/ZLMErrorBuilder.h"
#include "Other/ZLMLogger.h"
#include "Security/ZLMRootDetectionActivator.h"
#include "Security/ZLMSecKeyWrapper.h"
#include "Security/ZLMSecurity.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "zelmor/Zelmor.h"

namespace zlm {

namespace {

using Json = nlohmann::ordered_json;

constexpr char kClassName[] = "Zelmor";
constexpr char kNoPush[] = "no_push";
// What the logged copy of a server payload shows in place of its activation code.
constexpr char kMaskedCode[] = "<masked>";
// setUserSelection with a trust level while no pairing waits for one (pairing status not 3).
constexpr int64_t kLocationNoPairingWaiting = -20109;

Error pairingError(int64_t generalCode, int64_t location) {
  return ZLMErrorBuilder::buildErrorWithGeneralCode(generalCode, std::nullopt, std::nullopt,
                                                    location);
}

void finish(const Zelmor::ServerPayloadCompletion& completion, int64_t result,
            std::optional<Json> trustLevels, std::optional<Error> error) {
  if (completion) completion(result, std::move(trustLevels), std::move(error));
}

void finish(const Zelmor::ErrorCompletion& completion, std::optional<Error> error) {
  if (completion) completion(std::move(error));
}

// "pairingStatus": absent (or null) reads as 0; a whole number or the text of one is the status.
// Anything else is no status at all, which the caller refuses like one outside 0 to 3, rather
// than reading junk as "nothing to do" or as some status by accident.
std::optional<int64_t> readPairingStatus(const Json& claims) {
  const auto found = claims.find("pairingStatus");
  if (found == claims.end() || found->is_null()) return 0;
  return ZLMIntegerValue::fromJson(*found);
}

// "doUnpair": a boolean, a number (non-zero is true) or a text ("true", "yes" in any case, or
// the text of a non-zero integer).
bool readFlag(const Json& claims, const char* key) {
  const auto found = claims.find(key);
  if (found == claims.end()) return false;
  if (found->is_boolean()) return found->get<bool>();
  if (found->is_number()) return found->get<double>() != 0.0;
  if (!found->is_string()) return false;
  std::string text = found->get<std::string>();
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "true" || text == "yes") return true;
  const std::optional<int64_t> number = ZLMIntegerValue::fromText(text);
  return number && *number != 0;
}

// The questions as trust-level numbers, in their order; unknown texts are left out.
Json trustLevelsOf(const Json& claims) {
  const auto found = claims.find("pairingQuestions");
  if (found == claims.end()) return Json::array();
  return ZLMPushManager::sharedInstance().getQuestionTypeArrayFromArray(*found);
}

struct ServerPayloadClaims {
  Json claims;
  bool verified = false;  // checked against the stored service key
};

// The claims, checked against the service key when one is stored. None when the token does not
// decode or fails that check.
std::optional<ServerPayloadClaims> decodeServerPayload(const std::string& token) {
  const std::optional<Json> decoded = ZLMCommunicationManager::jwtDecodeWithoutVerification(token);
  if (!decoded) return std::nullopt;
  const std::optional<platform::KeyRef> key =
      ZLMSecKeyWrapper().getPeerPublicKeyRef(ZLMSecurity::kKCPublicKey);
  if (key && !ZLMCommunicationManager::jwtVerfiyPayload(token, *key)) return std::nullopt;
  return ServerPayloadClaims{decoded->at("payload"), key.has_value()};
}

std::string loggedClaims(const Json& claims) {
  Json copy = claims;
  if (copy.contains("activationCode")) copy["activationCode"] = kMaskedCode;
  return copy.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Characters of a text: code points of valid UTF-8; none for bytes that are no text.
std::optional<size_t> characterCount(const std::string& text) {
  if (!ZLMUtf8::isValid(text)) return std::nullopt;
  size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The data center that an activation code names: a 12-character code is the US one; a
// 13-character code names it by its first character (0 or a non-digit "US", 1 "EU", 2 "AUS";
// another digit names none).
std::optional<std::string> dataCenterOfCode(const std::string& code, size_t length) {
  if (length == 12) return "US";
  const char first = code.front();
  const int digit = (first >= '0' && first <= '9') ? first - '0' : 0;
  switch (digit) {
    case 0:
      return "US";
    case 1:
      return "EU";
    case 2:
      return "AUS";
    default:
      return std::nullopt;
  }
}

// A code conflicts with the data center of an earlier pairing: a 13-character code with one that
// names another data center, a 12-character code with a stored "EU" or "AUS".
bool conflictsWithStoredDataCenter(const std::optional<std::string>& codeDataCenter,
                                   size_t length) {
  const std::optional<std::string> stored = ZLMSecurityHeaderManagement::getDataCenterIdentifier();
  if (!stored || stored->empty()) return false;
  if (length == 12) return *stored == "EU" || *stored == "AUS";
  return codeDataCenter && *codeDataCenter != *stored;
}

bool isUsablePushToken(const std::optional<std::string>& registrationId) {
  return registrationId && !registrationId->empty() && *registrationId != kNoPush;
}

}  // namespace

void Zelmor::setServerPayload(const std::optional<std::string>& serverPayload,
                              ServerPayloadCompletion completion) {
  if (!serverPayload || serverPayload->empty()) {
    ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "serverPayload is empty, maybe app is disabled");
    finish(completion, 0, std::nullopt, std::nullopt);
    return;
  }
  const std::optional<ServerPayloadClaims> decoded = decodeServerPayload(*serverPayload);
  if (!decoded || !decoded->claims.is_object()) {
    ZLM_LOG(ZLMLogLevelError, kClassName, "", "Can't decode JWT Server Payload");
    finish(completion, 0, std::nullopt, pairingError(-10012, -20018));
    return;
  }
  const Json& claims = decoded->claims;
  ZLM_LOG(ZLMLogLevelInfo, kClassName, "", fmt::format("Server Payload: {}", loggedClaims(claims)));

  Zelmor& facade = sharedInstance();
  const auto code = claims.find("activationCode");
  facade.setActivationCode(code != claims.end() && code->is_string()
                               ? std::optional<std::string>(code->get<std::string>())
                               : std::nullopt);
  const std::optional<int64_t> status = readPairingStatus(claims);
  // A status that does not read as a number must not leave 3 behind for setUserSelection.
  facade.setCurrentFlowState(status.value_or(-1));

  const auto posture = claims.find("postureAnalysis");
  const bool hasPosture = posture != claims.end() && posture->is_object();
  const bool unpair = readFlag(claims, "doUnpair");
  if (decoded->verified) {
    if (hasPosture) {
      const auto analysis = posture->find("analysis");
      ZLMRootDetectionActivator::sharedInctance().setPostureAnalysis(
          analysis != posture->end() && analysis->is_string()
              ? std::optional<std::string>(analysis->get<std::string>())
              : std::nullopt);
    }
    if (unpair) {
      ZLMHelperFunctions::performDeviceDeactivation();
      ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "doUnpair - Unpairing device");
    }
  } else if (hasPosture || unpair) {
    // Without a service key nobody vouches for the token: it may start a pairing (which the
    // service checks itself) but neither wipe the device nor plant a posture verdict.
    ZLM_LOG(ZLMLogLevelWarning, kClassName, "",
            "Server payload could not be verified (no service key stored): doUnpair and "
            "postureAnalysis ignored");
  }

  switch (status.value_or(-1)) {
    case 0:
      finish(completion, 0, std::nullopt, std::nullopt);
      return;
    case 1:
      facade.pairDevice(ZLMTrustLevelTrusted,
                        [completion = std::move(completion)](std::optional<Error> error) {
                          if (error) {
                            finish(completion, 0, std::nullopt, std::move(error));
                          } else {
                            finish(completion, 3, std::nullopt, std::nullopt);
                          }
                        });
      return;
    case 2:
      finish(completion, 1, trustLevelsOf(claims), std::nullopt);
      return;
    case 3:
      finish(completion, 2, trustLevelsOf(claims), std::nullopt);
      return;
    default:
      finish(completion, 0, std::nullopt, pairingError(-10000, -20017));
      return;
  }
}

void Zelmor::setUserSelection(const ZLMUserSelectionObject& selection, ErrorCompletion completion) {
  if (selection.trustLevel() == ZLMUserSelectionObject::kNotSet) {
    finish(completion, pairingError(-10013, -20021));
    return;
  }
  Zelmor& facade = sharedInstance();
  if (selection.trustLevel() == static_cast<uint64_t>(ZLMTrustLevelIgnore)) {
    const std::optional<std::string> interval = facade.mergeIgnoreTypeAndInterval(
        selection.ignoreIntervalUnit(), selection.ignoreInterval());
    facade.ignoreDeviceWithInterval(
        interval, [completion = std::move(completion)](std::optional<Error> error) {
          if (!error) ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "Success");
          finish(completion, std::move(error));
        });
    return;
  }
  // Only pairing status 3 pairs with the user's answer; otherwise the host learns that nothing
  // was started, rather than waiting for a completion that would never come.
  if (facade.currentFlowState() != 3) {
    finish(completion, pairingError(-10001, kLocationNoPairingWaiting));
    return;
  }
  facade.pairDevice(selection.trustLevel(), std::move(completion));
}

void Zelmor::postIDPAuthenticationStepWithDataCenter(uint64_t dataCenter,
                                                     ServerPayloadCompletion completion) {
  ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "postIDPAuthenticationStepWithDataCenter");
  setDataCenterIdentifier(dataCenter);
  ZLMCommunicationManager::sharedInstance().getPayloadFromServerCompletionBlock(
      [completion = std::move(completion)](std::optional<Json> claims, std::optional<Error> error) {
        if (error) {
          finish(completion, 0, std::nullopt, std::move(error));
          return;
        }
        const Json* token = nullptr;
        if (claims && claims->is_object()) {
          const auto found = claims->find("response_payload_response");
          if (found != claims->end()) token = &*found;
        }
        if (token == nullptr || token->is_null() ||
            (token->is_string() && token->get_ref<const std::string&>().empty())) {
          finish(completion, 0, std::nullopt, std::nullopt);
          return;
        }
        // A value that is no text cannot be a token: it fails to decode like a broken one.
        setServerPayload(token->is_string() ? token->get<std::string>() : token->dump(),
                         completion);
      });
}

void Zelmor::pairDevice(uint64_t trustLevel, ErrorCompletion completion) {
  const bool isPrimary = trustLevel == static_cast<uint64_t>(ZLMTrustLevelPrimary);
  ZLMHelperFunctions::isPushNotificationEnabled([this, isPrimary,
                                                 completion = std::move(completion)](bool allowed) {
    ZLMPushManager& push = ZLMPushManager::sharedInstance();
    if (!allowed) {
      ZLM_LOG(ZLMLogLevelInfo, kClassName, "",
              "Push notification is diabled by the user while trying to pair");
      push.setPushTokenStr(std::string(kNoPush));
    }
    if (push.mfaType() == ZLMMfaTypeEnforcePush && !isUsablePushToken(push.pushTokenStr())) {
      finish(completion, pairingError(-10014, -20022));
      return;
    }
    ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "Trying to activate using activation code");
    activateZelmorUsingActivationCode(
        activationCode(), isPrimary, [completion](std::optional<Error> error) {
          // Logged before the host hears, so what it finds in the log is complete.
          if (error) {
            ZLM_LOG(ZLMLogLevelError, kClassName, "",
                    fmt::format("Error: {}", error->description()));
          } else {
            ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "Zelmor was activated using activation code");
          }
          finish(completion, std::move(error));
        });
  });
}

void Zelmor::activateZelmorUsingActivationCode(const std::optional<std::string>& activationCode,
                                               bool isPrimary, ErrorCompletion completion) {
  const std::optional<size_t> length =
      activationCode ? characterCount(*activationCode) : std::nullopt;
  if (!length || (*length != 12 && *length != 13)) {
    finish(completion, pairingError(-10001, -20000));
    return;
  }
  const std::string& code = *activationCode;
  const std::optional<std::string> codeDataCenter = dataCenterOfCode(code, *length);
  if (conflictsWithStoredDataCenter(codeDataCenter, *length)) {
    finish(completion, pairingError(-10001, -20001));
    return;
  }
  if (!ZLMCommunicationManager::isOnline()) {
    finish(completion, pairingError(-10005, -20002));
    return;
  }
  ZLMCommunicationManager& manager = ZLMCommunicationManager::sharedInstance();
  if (codeDataCenter) manager.setCurrentDataCenter(codeDataCenter);

  const std::optional<std::string> registrationId = ZLMPushManager::sharedInstance().pushTokenStr();
  const std::optional<std::string> pushToken =
      isUsablePushToken(registrationId) ? registrationId : std::nullopt;

  // A paired device pairs again under its own identity (its requests are signed); an unpaired one
  // must not carry a device ID or psid from an earlier attempt into the new pairing.
  const bool paired = isDeviceActive();
  if (!paired) {
    ZLMSecurityHeaderManagement::setDeviceID(std::nullopt);
    ZLMSecurityHeaderManagement::setPsid(std::nullopt);
  }
  manager.startOnboardingFlowWithActivationCode(
      code, pushToken, paired, isPrimary,
      [completion = std::move(completion)](std::optional<Json> /*answer*/,
                                           std::optional<Error> error) {
        finish(completion, std::move(error));
      });
}

}  // namespace zlm
