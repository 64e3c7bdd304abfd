// How the rest of the library reaches the host's delegate, and the device-posture status that
// decides who may see passcodes.
#include <fmt/format.h>

#include "Categories/ZLMJsonParser.h"
#include "Other/ZLMLogger.h"
#include "Security/ZLMRootDetectionActivator.h"
#include "zelmor/Zelmor.h"

namespace zlm {

namespace {
constexpr char kClassName[] = "Zelmor";
}  // namespace

uint64_t Zelmor::getValidateDevicePostureStatus() {
  const auto organizations = ZLMRootDetectionActivator::sharedInctance().getOrgDictionary();
  if (organizations.empty()) return 2;
  return ZLMRootDetectionActivator::isValidateDevicePostureOn(organizations) ? 0 : 1;
}

void Zelmor::sendDevAuthTokenStatus(const std::optional<nlohmann::ordered_json>& hostSessionInfo,
                                    const std::optional<Error>& error) {
  // Information nested deeper than the library reads is none that it passes on: the copy for the
  // delegate and the logged text would recurse once per level.
  // Never destroyed: a token status may still arrive while the process ends.
  static const std::optional<nlohmann::ordered_json>* const kNone =
      new std::optional<nlohmann::ordered_json>();
  const std::optional<nlohmann::ordered_json>& sessionInfo =
      !hostSessionInfo || ZLMJsonParser::nestsWithin(*hostSessionInfo) ? hostSessionInfo : *kNone;
  // Held only for the call, so a host that lets its delegate go simply stops hearing.
  const std::shared_ptr<ZelmorDelegate> listener = delegate();
  if (!listener || !listener->authenticationTokenStatus) {
    ZLM_LOG(ZLMLogLevelWarning, kClassName, "",
            "No delegate was set inside authenticationTokenStatus");
    return;
  }
  ZLM_LOG(
      ZLMLogLevelInfo, kClassName, "",
      fmt::format("Delegate received session info: {}",
                  sessionInfo ? sessionInfo->dump(-1, ' ', false,
                                                  nlohmann::ordered_json::error_handler_t::replace)
                              : std::string("(null)")));
  listener->authenticationTokenStatus(sessionInfo, error);
}

void Zelmor::sendDevDeviceWasUntrusted() {
  const std::shared_ptr<ZelmorDelegate> listener = delegate();
  if (!listener || !listener->didUntrustDevice) {
    ZLM_LOG(ZLMLogLevelWarning, kClassName, "", "No delegate was set inside DeviceWasUntrusted");
    return;
  }
  ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "Send didUntrustDevice to delegate");
  listener->didUntrustDevice();
}

}  // namespace zlm
