// The passcodes the host shows its user, under the device-posture rule.
#include "Other/ZLMLogger.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "zelmor/Zelmor.h"

namespace zlm {

namespace {

constexpr char kClassName[] = "Zelmor";

// The host and the user only ever see the last six digits of the eight.
std::optional<std::string> sixDigits(const std::optional<std::string>& passcode) {
  if (!passcode) return std::nullopt;
  return passcode->size() > 2 ? passcode->substr(2) : std::string();
}

}  // namespace

std::optional<std::string> Zelmor::getNextOneTimePasscode() {
  if (getValidateDevicePostureStatus() == 0) {
    ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "Validate device posture is on");
    return std::string();
  }
  return sixDigits(ZLMSecurityHeaderManagement::getClickedNextOTP());
}

}  // namespace zlm
