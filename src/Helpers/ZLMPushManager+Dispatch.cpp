// The dispatch of the service's pushes: cancel, silent, auth (with the answer of its
// session-information request) and onboard.
#include <memory>
#include <mutex>
#include <utility>

#include "Categories/ZLMBase64.h"
#include "Categories/ZLMUtf8.h"
#include "Communication/ZLMCommunicationManager.h"
#include "Communication/ZLMOnboardingFlow.h"
#include "Helpers/ZLMPushManager.h"
#include "Other/ZLMLogger.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "Utilities/ZLMLocationServices.h"
#include "zelmor/ZLMTypes.h"
#include "zelmor/Zelmor.h"
#include "zelmor/platform/Environment.h"

namespace zlm {

namespace {

using Json = nlohmann::ordered_json;
using platform::Application;

constexpr char kClassName[] = "ZLMPushManager";

bool isActive() {
  return platform::Environment::shared().application()->applicationState() ==
         Application::State::kActive;
}

void complete(const ZLMPushManager::PushCompletion& completion, int64_t outcome,
              std::optional<Json> trustLevels = std::nullopt,
              std::optional<Json> info = std::nullopt, std::optional<Error> error = std::nullopt) {
  if (completion) completion(outcome, std::move(trustLevels), std::move(info), std::move(error));
}

bool isTrue(const Json& claims, const char* key) {
  const auto found = claims.find(key);
  if (found == claims.end()) return false;
  if (found->is_boolean()) return found->get<bool>();
  return found->is_number() && found->get<double>() != 0.0;
}

// "client_context" replaced by the text it encodes, when it is Base64 of a non-empty UTF-8 text.
void decodeClientContext(Json& info) {
  const std::optional<std::string> encoded = ZLMPushManager::payloadText(info, "client_context");
  if (!encoded || encoded->empty()) return;
  const auto bytes = ZLMBase64::strictDataWithBase64EncodedString(*encoded);
  if (!bytes || bytes->empty() || !ZLMUtf8::isValid(*bytes)) return;
  info["client_context"] = std::string(bytes->begin(), bytes->end());
}

}  // namespace

// Ends the background task of one silent push exactly once: when its answer comes or when the
// task expires, whichever is first, also should the expiration come before begin() returned.
class ZLMPushManager::SilentPushTask {
 public:
  static std::shared_ptr<SilentPushTask> begin(ZLMPushManager& manager) {
    auto task = std::shared_ptr<SilentPushTask>(new SilentPushTask(manager));
    // The expiration handler holds the task, so an answer that never comes still lets it end.
    const Application::BackgroundTaskIdentifier id =
        task->application_->beginBackgroundTask([task] { task->end(); });
    bool endNow = false;
    {
      std::lock_guard lock(task->mutex_);
      task->id_ = id;
      task->begun_ = true;
      manager.bgTask_.store(id);
      endNow = task->endWanted_ && !task->ended_;
      if (endNow) task->ended_ = true;
    }
    if (endNow) task->finish(id);
    return task;
  }

  void end() {
    Application::BackgroundTaskIdentifier id = Application::kInvalidBackgroundTask;
    {
      std::lock_guard lock(mutex_);
      endWanted_ = true;
      if (!begun_ || ended_) return;
      ended_ = true;
      id = id_;
    }
    finish(id);
  }

 private:
  explicit SilentPushTask(ZLMPushManager& manager)
      : manager_(manager), application_(platform::Environment::shared().application()) {}

  void finish(Application::BackgroundTaskIdentifier id) {
    application_->endBackgroundTask(id);
    // A later silent push may have begun a task of its own meanwhile; that one stays named.
    Application::BackgroundTaskIdentifier expected = id;
    manager_.bgTask_.compare_exchange_strong(expected, Application::kInvalidBackgroundTask);
  }

  ZLMPushManager& manager_;
  const std::shared_ptr<Application> application_;
  std::mutex mutex_;
  Application::BackgroundTaskIdentifier id_ = Application::kInvalidBackgroundTask;  // by mutex_
  bool begun_ = false;                                                              // by mutex_
  bool endWanted_ = false;                                                          // by mutex_
  bool ended_ = false;                                                              // by mutex_
};

void ZLMPushManager::handlePushNotification(const Json& hostUserInfo, PushCompletion completion) {
  const Json& userInfo = readableUserInfo(hostUserInfo);
  const std::optional<PushPayload> payload = readPushPayload(userInfo);
  const Json fields = payload ? payload->fields : Json::object();
  const std::optional<std::string> session = payloadText(fields, "session_id");
  setSessionID(session);
  ZLMCommunicationManager::sharedInstance().setSessionId(session);

  const std::optional<std::string> type = payloadText(fields, "msg_type");
  if (type == "cancel_auth_default") {
    complete(completion, kPushOutcomeCancelled);
    return;
  }
  const auto aps = userInfo.is_object() ? userInfo.find("aps") : userInfo.end();
  const bool hasAps = userInfo.is_object() && aps != userInfo.end() && aps->is_object();
  if ((hasAps && aps->contains("content-available")) || type == "verify") {
    handleSilentPush(session, hasAps && aps->contains("alert"), std::move(completion));
    return;
  }
  setIsSilentPush(false);
  if (type == "auth") {
    handleAuthPush(session, std::move(completion));
    return;
  }
  if (type == "onboard") handleOnboardPush(*payload, session);
  // Onboard pushes have nothing to show; neither has a push of a type the library does not know,
  // and the host must still be able to finish its own handling of it.
  complete(completion, kPushOutcomeNothing);
}

void ZLMPushManager::handleSilentPush(const std::optional<std::string>& session, bool hasAlert,
                                      PushCompletion completion) {
  const bool silent = !hasAlert;
  setIsSilentPush(silent);
  if (!Zelmor::isDeviceActive()) {
    ZLM_LOG(ZLMLogLevelInfo, kClassName, "",
            "push notification arrived but the user is not activated");
    complete(completion, kPushOutcomeNothing);
    return;
  }
  ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "Silent push notification arrived");
  const std::shared_ptr<SilentPushTask> task = SilentPushTask::begin(*this);
  const bool inBackground = !isActive();
  ZLMLocationServices& location = ZLMLocationServices::shared();
  if (silent && inBackground) location.startUpdatingLocation();
  ZLMCommunicationManager::sharedInstance().getSessionInfo(
      session, random(), true,
      [task, completion = std::move(completion)](std::optional<Json>, std::optional<Error> error) {
        // The answer is all the task waited for; the host's handling follows it.
        task->end();
        complete(completion, kPushOutcomeNothing, std::nullopt, std::nullopt, std::move(error));
      });
  if (inBackground) location.stopUpdatingLocation();
}

void ZLMPushManager::handleAuthPush(const std::optional<std::string>& session,
                                    PushCompletion completion) {
  const bool paired = Zelmor::isDeviceActive();
  if (!paired && isActive()) {
    complete(completion, kPushOutcomeNothing);
    return;
  }
  ZLMCommunicationManager::sharedInstance().getSessionInfo(
      session, random(), false,
      [this, paired, completion = std::move(completion)](std::optional<Json> claims,
                                                         std::optional<Error> error) {
        handleAuthAnswer(claims, std::move(error), paired, completion);
      });
}

void ZLMPushManager::handleAuthAnswer(const std::optional<Json>& claims, std::optional<Error> error,
                                      bool wasPaired, const PushCompletion& completion) {
  // Stopped before the host hears, whatever the outcome.
  if (isSilentPush() && !isActive()) ZLMLocationServices::shared().stopUpdatingLocation();
  if (error) {
    complete(completion, kPushOutcomeNothing, std::nullopt, std::nullopt, std::move(error));
    return;
  }
  // An answer that unpaired the device (the host heard of it through the delegate) leaves no
  // request to show.
  if (wasPaired && !Zelmor::isDeviceActive()) {
    complete(completion, kPushOutcomeNothing);
    return;
  }
  const Json answer = claims && claims->is_object() ? *claims : Json::object();
  const auto data = answer.find("hosting_app_data");
  Json info = data != answer.end() && data->is_object() ? *data : Json::object();
  decodeClientContext(info);

  const auto questions = answer.find("pairing_questions");
  if (questions != answer.end() && questions->is_array() && !questions->empty()) {
    complete(completion, kPushOutcomeWithQuestions, getQuestionTypeArrayFromArray(*questions),
             std::move(info));
    return;
  }
  if (isTrue(answer, "ignore_auth")) {
    ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "Auth push was sent to delegate");
    complete(completion, kPushOutcomeNothing);
    return;
  }
  complete(completion, kPushOutcomeAuthentication, std::nullopt, std::move(info));
}

void ZLMPushManager::handleOnboardPush(const PushPayload& payload,
                                       const std::optional<std::string>& session) {
  if (!session) return;
  // The psid is the pairing secret: only the pairing that waits for this very session may take
  // it. A stray, replayed or late onboard push must neither replace a paired device's psid nor
  // erase it, and a signal without a psid would only end that pairing in a failed test_otp.
  const std::shared_ptr<ZLMOnboardingFlow> flow =
      ZLMCommunicationManager::sharedInstance().onboardingFlow();
  if (!payload.sid || payload.sid->empty() || !flow || !flow->awaitsOnboardPush(*session)) {
    ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "Onboard push ignored: no pairing waits for it");
    return;
  }
  ZLMSecurityHeaderManagement::setPsid(payload.sid);
  // The pairing needs the session; no observer of the centre needs the secret.
  Json signal = payload.fields;
  signal.erase("sid");
  platform::Environment::shared().notificationCenter()->post(
      ZLMOnboardingFlow::kPairingPushReceived, signal);
}

}  // namespace zlm
