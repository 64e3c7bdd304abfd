// Authentication sessions after pairing that the host drives itself: validating a token scanned
// from a QR code, and sending the user's answer to an authentication request.
#include <fmt/format.h>

#include <utility>

#include "Communication/ZLMCommunicationManager.h"
#include "Other/ZLMErrorBuilder.h"
#include "Other/ZLMLogger.h"
#include "zelmor/Zelmor.h"

namespace zlm {

namespace {

using Json = nlohmann::ordered_json;

constexpr char kClassName[] = "Zelmor";
constexpr int64_t kSelectionErrorCode = -10013;
constexpr int64_t kNothingSelectedLocation = -20019;
constexpr int64_t kNoSessionLocation = -20111;
constexpr uint64_t kNotSet = ZLMUserSelectionObject::kNotSet;

// Gives a pointer into `claims`, or null when the key is absent. The pointer is valid only while
// `claims` lives and is not changed, so callers keep the object in a local variable.
const Json* member(const Json& claims, const char* key) {
  const auto found = claims.find(key);
  return found == claims.end() ? nullptr : &*found;
}

// An absent status counts as not pending, so no wait is started for it.
bool isPending(const Json* status) {
  return status != nullptr && ZLMCommunicationManager::isPendingTokenStatus(*status);
}

std::string statusText(const Json* status) {
  if (status == nullptr) return "(null)";
  // A text is logged without quotes and any other type as compact JSON, so the number 3 gives "3".
  // The replace handler keeps invalid UTF-8 from throwing in the middle of a callback.
  return status->is_string() ? status->get<std::string>()
                             : status->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Waits for the final status of the token session `sessionId`; without a session there is
// nothing to ask the service about.
void awaitFinalStatus(const std::optional<std::string>& sessionId) {
  if (!sessionId || sessionId->empty()) {
    ZLM_LOG(ZLMLogLevelError, kClassName, "", "No session id to wait for the token status of");
    return;
  }
  ZLMCommunicationManager::sharedInstance().authenticationTokenInfoSwitch(*sessionId);
}

// What the service is told of the user's choice.
struct Choice {
  const char* actionType;
  bool isPrimary;
  bool isTrusted;
};

// Answering a trust question (primary or trusted) is the user's approval, whatever the action.
Choice choiceFor(const ZLMUserSelectionObject& selection) {
  // The trust level is looked at first and wins: ZLMActionDeny together with ZLMTrustLevelTrusted
  // gives "approve" with isTrusted set.
  switch (selection.trustLevel()) {
    case ZLMTrustLevelPrimary:
      return {"approve", true, false};
    case ZLMTrustLevelTrusted:
      return {"approve", false, true};
    default:
      break;
  }
  // Reached only when the trust level is neither primary nor trusted. ZLMTrustLevelIgnore without
  // an action becomes a plain "approve" with both flags false; with an action set, the action
  // decides, so deny stays "deny".
  if (selection.action() == kNotSet) {
    return {selection.trustLevel() == ZLMTrustLevelIgnore ? "approve" : "", false, false};
  }
  switch (selection.action()) {
    case ZLMActionApprove:
      return {"approve", false, false};
    case ZLMActionDeny:
      return {"deny", false, false};
    case ZLMActionBlock:
      return {"block", false, false};
    default:
      return {"", false, false};
  }
}

// The host may pass no completion, and calling an empty std::function would throw
// std::bad_function_call.
void complete(const Zelmor::ErrorCompletion& completion, std::optional<Error> error) {
  if (completion) completion(std::move(error));
}

// Both refusals share one general code; the location tells them apart, -20019 for an empty
// selection and -20111 for no session.
Error selectionError(int64_t location) {
  return ZLMErrorBuilder::buildErrorWithGeneralCode(kSelectionErrorCode, std::nullopt, std::nullopt,
                                                    location);
}

}  // namespace

void Zelmor::validateAuthenticationToken(const std::string& authenticationToken) {
  Zelmor& instance = sharedInstance();
  ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "Validating authentication token");
  ZLMCommunicationManager::sharedInstance().validateAuthenticationToken(
      authenticationToken, [&instance](std::optional<Json> claims, std::optional<Error> error) {
        if (error) {
          instance.sendDevAuthTokenStatus(std::nullopt, error);
          return;
        }
        ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "Success");
        // A missing or non-object answer becomes an empty object, so the lookups below simply find
        // nothing and the status is logged as "(null)".
        const Json answer = claims && claims->is_object() ? std::move(*claims) : Json::object();
        std::optional<std::string> sessionId;
        // A non-empty id in the answer replaces the stored session id, which
        // setAuthenticationUserSelection reads later. Otherwise the id already stored is used for
        // the wait.
        if (const Json* id = member(answer, "authentication_token_session_id");
            id != nullptr && id->is_string() && !id->get<std::string>().empty()) {
          sessionId = id->get<std::string>();
          instance.setSessionId(sessionId);
        } else {
          sessionId = instance.sessionId();
        }
        const Json* status = member(answer, "authentication_token_status");
        ZLM_LOG(ZLMLogLevelInfo, kClassName, "",
                fmt::format("validateAuthenticationToken status: {}", statusText(status)));
        if (isPending(status)) awaitFinalStatus(sessionId);
        // With a pending status the host hears of the session twice: now and when the wait ends.
        instance.sendDevAuthTokenStatus(
            ZLMCommunicationManager::tokenSessionInformation(answer).value_or(Json::object()),
            std::nullopt);
      });
}

void Zelmor::setAuthenticationUserSelection(const ZLMUserSelectionObject& selection,
                                            ErrorCompletion completion) {
  // Either value alone is enough to go on; only a selection with both unset is refused, before any
  // session is looked up.
  if (selection.action() == kNotSet && selection.trustLevel() == kNotSet) {
    complete(completion, selectionError(kNothingSelectedLocation));
    return;
  }
  Zelmor& instance = sharedInstance();
  // The session named at the time of the call; an answer for no session would answer nothing.
  const std::optional<std::string> sessionId = instance.sessionId();
  if (!sessionId || sessionId->empty()) {
    complete(completion, selectionError(kNoSessionLocation));
    return;
  }
  const Choice choice = choiceFor(selection);
  const std::optional<std::string> interval = instance.mergeIgnoreTypeAndInterval(
      selection.ignoreIntervalUnit(), selection.ignoreInterval());
  ZLMCommunicationManager::sharedInstance().validateUserInput(
      *sessionId, false, choice.isPrimary, choice.isTrusted, choice.actionType,
      selection.userName(), interval,
      [&instance, sessionId, completion = std::move(completion)](std::optional<Json> claims,
                                                                 std::optional<Error> error) {
        // A failure goes to the completion alone; unlike in validateAuthenticationToken,
        // sendDevAuthTokenStatus is not called.
        if (error) {
          complete(completion, std::move(error));
          return;
        }
        ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "Success");
        const Json answer = claims && claims->is_object() ? std::move(*claims) : Json::object();
        const Json* status = member(answer, "authentication_token_status");
        if (isPending(status)) awaitFinalStatus(sessionId);
        std::optional<Json> information =
            status != nullptr ? ZLMCommunicationManager::tokenSessionInformation(answer)
                              : std::nullopt;
        if (information) {
          // The status goes out before the completion runs, so a host that acts on the completion
          // has already been sent the session information.
          instance.sendDevAuthTokenStatus(std::move(*information), std::nullopt);
        } else {
          ZLM_LOG(ZLMLogLevelError, kClassName, "", "Error with hosting_app_data");
        }
        complete(completion, std::nullopt);
      });
}

}  // namespace zlm
