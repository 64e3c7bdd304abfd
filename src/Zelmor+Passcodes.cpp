// The passcodes the host shows its user and the ones its delegate hears of, under the
// device-posture rule: while a stored organisation requires posture validation, a passcode
// reaches the host only once the service approved the device's posture.
#include <utility>

#include "Categories/ZLMBase64Additions.h"
#include "Communication/ZLMCommunicationManager.h"
#include "Other/ZLMErrorBuilder.h"
#include "Other/ZLMLogger.h"
#include "Security/ZLMRootDetectionActivator.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "zelmor/Zelmor.h"

namespace zlm {

namespace {

using Json = nlohmann::ordered_json;

constexpr char kClassName[] = "Zelmor";
constexpr char kPostureRequestType[] = "validate_device_posture";
// The verdict of an accepted posture, kept as the hexadecimal text of its word.
constexpr char kApprovedVerdictHex[] = "617070726f7665";
constexpr size_t kPasscodeDigits = 8;
constexpr int64_t kOfflineStatus = -23;
constexpr int64_t kOfflineLocation = -20002;
constexpr int64_t kNotApprovedLocation = -20024;
constexpr int64_t kNoPasscodeLocation = -20110;

const std::string& approvedVerdict() {
  // Never destroyed: passcodes may still be asked for while the process ends.
  static const std::string* const word =
      new std::string(ZLMBase64Additions::stringFromHex(kApprovedVerdictHex));
  return *word;
}

// The host and the user only ever see the last six digits of the eight; anything that is not
// a passcode of eight digits has no six-digit form.
std::optional<std::string> sixDigits(const std::optional<std::string>& passcode) {
  if (!passcode || passcode->size() != kPasscodeDigits) return std::nullopt;
  for (const char c : *passcode) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return passcode->substr(kPasscodeDigits - 6);
}

// The "analysis" text of a "posture_analysis" object; none without one.
std::optional<std::string> analysisOf(const Json& container) {
  if (!container.is_object()) return std::nullopt;
  const auto analysis = container.find("posture_analysis");
  if (analysis == container.end() || !analysis->is_object()) return std::nullopt;
  const auto text = analysis->find("analysis");
  if (text == analysis->end() || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

// The verdict of a validation answer, read from the claims the completion received: those of
// an answer that passed its signature check, and so exactly what that answer stored. The
// stored verdict itself may meanwhile come from another answer. A top-level "posture_analysis"
// decides; only without one does the one nested in the answer's "payload" count.
std::optional<std::string> verdictOf(const std::optional<Json>& claims) {
  if (!claims || !claims->is_object()) return std::nullopt;
  if (claims->contains("posture_analysis")) return analysisOf(*claims);
  const auto payload = claims->find("payload");
  return payload == claims->end() ? std::nullopt : analysisOf(*payload);
}

void complete(const Zelmor::RestrictivePasscodeCompletion& completion, std::string passcode,
              int64_t result, std::optional<Error> error) {
  if (completion) completion(std::move(passcode), result, std::move(error));
}

Error postureError(int64_t generalCode, std::optional<int64_t> status, int64_t location) {
  return ZLMErrorBuilder::buildErrorWithGeneralCode(generalCode, kPostureRequestType, status,
                                                    location);
}

// Hands out the next passcode; with none to hand out (an unpaired device, say) the result is a
// failure of its own rather than a grant without a passcode.
void grantPasscode(const Zelmor::RestrictivePasscodeCompletion& completion) {
  std::optional<std::string> passcode = sixDigits(ZLMSecurityHeaderManagement::getClickedNextOTP());
  if (!passcode) {
    complete(completion, "", ZLMRestrictivePasscodeValidationFailed,
             ZLMErrorBuilder::buildErrorWithGeneralCode(-10000, std::nullopt, std::nullopt,
                                                        kNoPasscodeLocation));
    return;
  }
  complete(completion, std::move(*passcode), ZLMRestrictivePasscodeGranted, std::nullopt);
}

bool postureStandsApproved() {
  return ZLMCommunicationManager::isOnline() &&
         ZLMRootDetectionActivator::sharedInctance().isDeviceAprroved() == approvedVerdict();
}

}  // namespace

std::optional<std::string> Zelmor::getNextOneTimePasscode() {
  if (getValidateDevicePostureStatus() == 0) {
    ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "Validate device posture is on");
    return std::string();
  }
  return sixDigits(ZLMSecurityHeaderManagement::getClickedNextOTP());
}

void Zelmor::getNextRestrictiveOneTimePasscode(RestrictivePasscodeCompletion completion) {
  if (getValidateDevicePostureStatus() != 0) {
    grantPasscode(completion);
    return;
  }
  if (!ZLMCommunicationManager::isOnline()) {
    complete(completion, "", ZLMRestrictivePasscodeOffline,
             postureError(-10005, kOfflineStatus, kOfflineLocation));
    return;
  }
  ZLMCommunicationManager::sharedInstance().validateDevicePostureAndSync(
      "", [completion = std::move(completion)](std::optional<Json> claims, std::string /*echo*/,
                                               std::optional<Error> error) {
        if (error) {
          complete(completion, "", ZLMRestrictivePasscodeValidationFailed, std::move(error));
          return;
        }
        // No verdict at all (also no answer, as for a device the service unpaired) is no
        // approval.
        if (verdictOf(claims) != approvedVerdict()) {
          complete(completion, "", ZLMRestrictivePasscodeNotApproved,
                   postureError(-10021, std::nullopt, kNotApprovedLocation));
          return;
        }
        grantPasscode(completion);
      });
}

void Zelmor::sendDevOTP(const std::optional<std::string>& passcode) {
  // Held only for the call, so a host that lets its delegate go simply stops hearing.
  const std::shared_ptr<ZelmorDelegate> listener = delegate();
  if (!listener || !listener->didRefreshOneTimePasscode) {
    ZLM_LOG(ZLMLogLevelWarning, kClassName, "", "No delegate was set inside sendDevOTP");
    return;
  }
  const std::optional<std::string> shown = sixDigits(passcode);
  if (!shown) return;  // no passcode could be made: there is nothing to show
  if (getValidateDevicePostureStatus() == 0 && !postureStandsApproved()) return;
  listener->didRefreshOneTimePasscode(*shown);
}

}  // namespace zlm
