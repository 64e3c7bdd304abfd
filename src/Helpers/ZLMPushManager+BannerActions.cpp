// The buttons of the authentication banner: the answer goes to the service straight from the
// banner, without showing anything.
#include <memory>
#include <utility>

#include "Communication/ZLMCommunicationManager.h"
#include "Helpers/ZLMHelperFunctions.h"
#include "Helpers/ZLMPushManager.h"
#include "Other/ZLMLogger.h"
#include "Security/ZLMSecurity.h"
#include "Utilities/ZLMLocationServices.h"
#include "zelmor/ZLMTypes.h"
#include "zelmor/platform/Environment.h"

namespace zlm {

namespace {

using Json = nlohmann::ordered_json;

constexpr char kClassName[] = "ZLMPushManager";

// `sent` says that a request was handed to the communication manager, not that the service
// accepted it: a request that failed arrives as true together with its error. A caller may pass an
// empty completion.
void complete(const ZLMPushManager::ActionCompletion& completion, bool sent,
              std::optional<Error> error) {
  if (completion) completion(sent, std::move(error));
}

}  // namespace

// Refuses only when three things coincide: the model has fingerprint hardware, the push is
// restrictive, and the biometric check fails for a reason other than "not available". For example,
// a push with flag "r" on "iPhone10,3" whose check gives false without an error yields false; the
// same push on "iPhone5,1" yields true, since that model is in the no-fingerprint list.
bool ZLMPushManager::approvesAuthentication(const Json& payload) const {
  const std::optional<std::string> scrambled = payloadText(payload, "at");
  const std::optional<std::string> flag =
      scrambled ? ZLMSecurity::decryptPushRestrictive(*scrambled) : std::nullopt;
  // An empty optional equals neither letter, so a push without a readable "at" text counts as not
  // restrictive.
  const bool restrictive = flag == "r" || flag == "h";

  // A null context becomes a check that is false without an error, so neither `canEvaluate` nor
  // `notAvailable` can turn a restrictive push into an approval.
  const std::shared_ptr<platform::LocalAuthenticationContext> context =
      platform::Environment::shared().localAuthentication()->makeContext();
  const Result<bool> check =
      context
          ? context->canEvaluatePolicy(platform::LAPolicyDeviceOwnerAuthenticationWithBiometrics)
          : Result<bool>{false, std::nullopt};
  const bool canEvaluate = check.value.value_or(false);
  const bool notAvailable =
      check.error && check.error->code == platform::kLAErrorBiometryNotAvailable;

  return !ZLMHelperFunctions::isTouchIDSupported() || !restrictive || canEvaluate || notAvailable;
}

// On each path the completion is either called here with false or handed to the request's
// callback, never both.
void ZLMPushManager::handleActionWithIdentifier(const std::string& identifier, const Json& userInfo,
                                                ActionCompletion completion) {
  // The empty object stands in for a missing payload: "msg_type" is then absent, which differs
  // from "auth", and the method ends below.
  const Json payload = pushPayloadOf(userInfo).value_or(Json::object());
  if (payloadText(payload, "msg_type") != "auth") {
    complete(completion, false, std::nullopt);
    return;
  }
  const bool inBackground = platform::Environment::shared().application()->applicationState() !=
                            platform::Application::State::kActive;
  // The silent flag is only read here; it still holds what the latest dispatched push set. The
  // result is kept so that the stop below runs only if this call did the start.
  const bool startedLocation = isSilentPush() && inBackground;
  if (startedLocation) ZLMLocationServices::shared().startUpdatingLocation();

  // The banner answers its own push's session, whatever later pushes set meanwhile.
  const std::optional<std::string> session = payloadText(payload, "session_id");
  setSessionID(session);
  ZLMCommunicationManager::sharedInstance().setSessionId(session);

  std::optional<std::string> action;
  if (identifier == kAuthenticateAction) {
    if (approvesAuthentication(payload)) {
      ZLM_LOG(ZLMLogLevelInfo, kClassName, "",
              "User accepted auth. Sending Auth accept to the server");
      action = "approve";
    } else {
      ZLM_LOG(ZLMLogLevelInfo, kClassName, "",
              "Restrictive auth and the user has no biometrics. Sending Auth cancel to the server");
      action = "deny";
    }
  } else if (identifier == kCancelAction) {
    ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "Auth was canceled by the user");
    action = "deny";
  }

  // An identifier that is neither button leaves `action` empty, so nothing is sent. Only presence
  // is tested: a session id that is an empty text still counts as one.
  const bool send = action && session;
  if (send) {
    ZLMCommunicationManager::sharedInstance().validateUserInput(
        *session, true, false, false, *action, std::nullopt, std::nullopt,
        [completion](std::optional<Json>, std::optional<Error> error) {
          complete(completion, true, std::move(error));
        });
  } else if (action) {
    // Without a session the service has nothing to apply the answer to.
    ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "Auth push without session id: nothing sent");
  }
  if (startedLocation && isSilentPush() &&
      platform::Environment::shared().application()->applicationState() !=
          platform::Application::State::kActive) {
    ZLMLocationServices::shared().stopUpdatingLocation();
  }
  if (!send) complete(completion, false, std::nullopt);
}

}  // namespace zlm
