// The library's one place that understands remote notifications. It recognises the service's
// pushes and turns each into an outcome for the facade (an authentication request with or
// without trust-level questions, a cancelled one, or nothing to show), answers silent pushes with
// a session-information request, relays the onboard push to the pairing that waits for it,
// answers the authentication banner's buttons, describes the notification categories, and keeps
// the registration id (the device's push address for the service) current with the service.
//
// A notification's user info is a JSON object; the library's part of it is the text under
// "zelmorsdk", which holds a JSON object (the push payload: "msg_type", "session_id", "sid",
// "at"). The platform's "aps" object tells silent pushes ("content-available") and alerts.
//
// Threads: every operation may be called from any thread and returns without waiting for the
// network. Completions run exactly once: on the calling thread, before the call returns, when
// nothing is sent, and on the answer's transport thread otherwise. No lock of the push manager
// is held while a completion, the logger or a notification post runs. Every accessor is safe
// from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelmor/SecretBytes.h"
#include "zelmor/ZLMError.h"
#include "zelmor/platform/Application.h"
#include "zelmor/platform/NotificationCategories.h"

namespace zlm {

class ZLMPushManager {
 public:
  using Json = nlohmann::ordered_json;

  // The outcomes of handlePushNotification.
  static constexpr int64_t kPushOutcomeNothing = -1;        // nothing to show; maybe an error
  static constexpr int64_t kPushOutcomeWithQuestions = 0;   // trust levels and information
  static constexpr int64_t kPushOutcomeAuthentication = 1;  // information
  static constexpr int64_t kPushOutcomeCancelled = 2;       // nothing else
  // (outcome, trust-level numbers or none, session information or none, error or none).
  using PushCompletion = std::function<void(int64_t outcome, std::optional<Json> trustLevels,
                                            std::optional<Json> info, std::optional<Error> error)>;
  // (whether an answer was sent to the service, the request's error or none).
  using ActionCompletion = std::function<void(bool sent, std::optional<Error> error)>;

  static constexpr char kCategoryIdentifier[] = "auth";
  static constexpr char kAuthenticateAction[] = "Authenticate";
  static constexpr char kCancelAction[] = "Cancel";

  // The process-wide instance, created once (also under concurrent first calls).
  static ZLMPushManager& sharedInstance();

  // The one "auth" category with its "Authenticate" and "Cancel" actions, built afresh on each
  // call; the titles are the host's localised strings "notification_confirm" and
  // "notification_deny". For registration before the user-notification framework.
  static std::vector<platform::UserNotificationCategory> getPushCategories();
  // The same for the user-notification framework.
  static std::vector<platform::NotificationCategory> getPushCategoriesiOS10();
  // The user info as the manager reads it: `userInfo`, or, when it nests deeper than the library
  // reads (ZLMJsonParser::kMaxDepth), a null value, which reads as a notification that holds
  // nothing the library knows. Measured without recursion; nothing else walks it first.
  static const Json& readableUserInfo(const Json& userInfo);
  // Whether "zelmorsdk" is a text that parses as JSON.
  static bool isPushNotificationFromZelmor(const Json& userInfo);

  // What a push payload's "sid" (an onboard push's psid, the pairing secret) shows in its place.
  static constexpr char kMaskedSecret[] = "<masked>";
  // A push payload as read: the JSON object that the "zelmorsdk" text holds, whose "sid" text
  // went straight into wiping memory and shows kMaskedSecret in `fields`.
  struct PushPayload {
    Json fields;
    std::optional<SecretBytes> sid;
  };
  // None when the entry is missing, no text, no JSON or no object.
  static std::optional<PushPayload> readPushPayload(const Json& userInfo);
  // The fields of that payload alone.
  static std::optional<Json> pushPayloadOf(const Json& userInfo);
  // A text entry of a JSON object (the push payload, say); none when absent or no text.
  static std::optional<std::string> payloadText(const Json& payload, const char* key);

  // Dispatches one notification; see the outcomes above. Every push sets sessionID (and the
  // communication manager's session id) to its "session_id", none included, first.
  //   "cancel_auth_default": kPushOutcomeCancelled.
  //   Silent ("aps" has "content-available", or "msg_type" "verify"): on a paired device a
  //     session-information request under a background task, which ends when the answer comes
  //     or the task expires, whichever is first; nothing to show, with the request's error.
  //   "auth": the session-information request (not while unpaired and active); its questions
  //     give kPushOutcomeWithQuestions, else kPushOutcomeAuthentication, or nothing when the
  //     answer went to the delegate ("ignore_auth") or unpaired the device.
  //   "onboard": stores the push's "sid" as the psid and posts "pairingPushReceived" (with the
  //     payload's fields but "sid") only while a pairing waits for the push's session; nothing to
  //     show.
  //   Anything else: nothing to show, no error.
  void handlePushNotification(const Json& userInfo, PushCompletion completion);
  // The trust levels of the service's question texts, in their order: "IS_PRIMARY" 0,
  // "IS_TRUSTED" 1, "IGNORE" 2; other entries are skipped, repeated ones kept.
  Json getQuestionTypeArrayFromArray(const Json& questions) const;
  // A tap on a banner button of an "auth" push: "Cancel" denies; "Authenticate" approves unless
  // the push is restrictive (its "at" unscrambles to "r" or "h"), the model has fingerprint
  // hardware and biometrics cannot be evaluated for a reason other than "not available" (-6).
  // The answer goes out as the banner's "validate_user_input" for the push's own session; the
  // completion then hears (true, the request's error). Another push type, another identifier or
  // a push without session id sends nothing and completes with (false, none).
  void handleActionWithIdentifier(const std::string& identifier, const Json& userInfo,
                                  ActionCompletion completion);

  // Two lower-case hexadecimal digits per byte, no separators; "" for no bytes.
  static std::string stringWithDeviceToken(const std::vector<uint8_t>& token);
  // The host's device token, or none when push is not available: derives the registration id
  // and, on a paired device, sends it to the service when it differs from the one stored. The
  // one sent is stored once the service accepted it; a failed update stores nothing.
  void setPushToken(const std::optional<std::vector<uint8_t>>& token);
  // `counter` followed by `registrationId`, encrypted to the stored service key (Base64 text);
  // none without a service key.
  std::optional<std::string> encryptOTPCounter(const std::string& counter,
                                               const std::string& registrationId);

  std::optional<std::string> sessionID() const;
  void setSessionID(std::optional<std::string> sessionId);
  bool isSilentPush() const;
  void setIsSilentPush(bool silent);
  // The background task of the last silent push while it runs, else the invalid identifier.
  platform::Application::BackgroundTaskIdentifier bgTask() const { return bgTask_.load(); }
  // The registration id: lower-case hex of the device token, or "no_push".
  std::optional<std::string> pushTokenStr() const;
  void setPushTokenStr(std::optional<std::string> registrationId);
  std::optional<std::string> random() const;
  void setRandom(std::optional<std::string> random);
  uint64_t mfaType() const;
  void setMfaType(uint64_t mfaType);

 private:
  class SilentPushTask;

  ZLMPushManager() = default;

  void handleSilentPush(const std::optional<std::string>& session, bool hasAlert,
                        PushCompletion completion);
  void handleAuthPush(const std::optional<std::string>& session, PushCompletion completion);
  void handleAuthAnswer(const std::optional<Json>& claims, std::optional<Error> error,
                        bool wasPaired, const PushCompletion& completion);
  void handleOnboardPush(const PushPayload& payload, const std::optional<std::string>& session);
  // Whether "Authenticate" on this payload approves.
  bool approvesAuthentication(const Json& payload) const;

  mutable std::mutex mutex_;
  std::optional<std::string> sessionID_;     // guarded by mutex_
  bool isSilentPush_ = false;                // guarded by mutex_
  std::optional<std::string> pushTokenStr_;  // guarded by mutex_
  std::optional<std::string> random_;        // guarded by mutex_
  uint64_t mfaType_ = 0;                     // guarded by mutex_
  std::atomic<platform::Application::BackgroundTaskIdentifier> bgTask_{
      platform::Application::kInvalidBackgroundTask};
};

}  // namespace zlm
