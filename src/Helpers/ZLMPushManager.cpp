// The push manager's instance and properties, the push payload, the notification categories and
// the registration id (derived from the host's device token, sent to the service when it
// changed, and stored once the service accepted it). The dispatch of pushes lives in
// ZLMPushManager+Dispatch.cpp, the banner buttons in ZLMPushManager+BannerActions.cpp.
#include "Helpers/ZLMPushManager.h"

#include <fmt/format.h>

#include <utility>

#include "Categories/ZLMHex.h"
#include "Categories/ZLMJsonParser.h"
#include "Communication/ZLMCommunicationManager.h"
#include "Helpers/ZLMHelperFunctions.h"
#include "Other/ZLMLogger.h"
#include "Security/ZLMSecKeyWrapper.h"
#include "Security/ZLMSecurity.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "zelmor/ZLMTypes.h"
#include "zelmor/Zelmor.h"
#include "zelmor/platform/Environment.h"

namespace zlm {

namespace {

using Json = nlohmann::ordered_json;

constexpr char kClassName[] = "ZLMPushManager";
// Takes the place of a registration id when pushes cannot be used. It is compared, sent and stored
// like a real id, so the service also learns that push was switched off.
constexpr char kNoPush[] = "no_push";
constexpr char kPayloadKey[] = "zelmorsdk";

// A failed update goes to the console only; setPushToken has no completion through which its
// caller could hear of it.
void reportFailedUpdate() {
  platform::Environment::shared().console()->print("Error Updating token");
}

// The "zelmorsdk" text parsed, its "sid" read into `sid`; discarded when the entry is missing,
// no text or no JSON.
Json parsedPayloadText(const Json& hostUserInfo, std::optional<SecretBytes>& sid) {
  const Json& userInfo = ZLMPushManager::readableUserInfo(hostUserInfo);
  if (!userInfo.is_object()) return Json(Json::value_t::discarded);
  const auto entry = userInfo.find(kPayloadKey);
  if (entry == userInfo.end() || !entry->is_string()) return Json(Json::value_t::discarded);
  ZLMJsonParser::SecretMember secret{"sid", ZLMPushManager::kMaskedSecret, std::nullopt};
  std::optional<Json> parsed = ZLMJsonParser::parse(entry->get_ref<const std::string&>(), secret);
  sid = std::move(secret.value);
  return std::move(parsed).value_or(Json(Json::value_t::discarded));
}

struct ActionTitles {
  std::string confirm;
  std::string deny;
};

ActionTitles actionTitles() {
  const auto strings = platform::Environment::shared().localizedStrings();
  return {strings->localizedString("notification_confirm", ""),
          strings->localizedString("notification_deny", "")};
}

}  // namespace

// Callbacks such as the one in setPushToken capture a bare `this`, which is valid only because the
// instance is never deleted. The static's initialisation is thread-safe, so concurrent first calls
// still create one instance.
ZLMPushManager& ZLMPushManager::sharedInstance() {
  // Never destroyed: answers on transport threads may reach it at exit.
  static ZLMPushManager* const instance = new ZLMPushManager();
  return *instance;
}

// The action identifiers must stay the ones handleActionWithIdentifier compares with; a button
// with another identifier would match neither branch and send nothing. Confirming requires device
// authentication, denying does not.
std::vector<platform::UserNotificationCategory> ZLMPushManager::getPushCategories() {
  using platform::UserNotificationAction;
  using Mode = platform::UserNotificationActivationMode;
  const ActionTitles titles = actionTitles();
  const UserNotificationAction authenticate{kAuthenticateAction, titles.confirm, Mode::kBackground,
                                            /*authenticationRequired=*/true,
                                            /*destructive=*/false};
  const UserNotificationAction cancel{kCancelAction, titles.deny, Mode::kBackground,
                                      /*authenticationRequired=*/false, /*destructive=*/true};
  platform::UserNotificationCategory category;
  category.identifier = kCategoryIdentifier;
  category.actions[platform::UserNotificationActionContext::kDefault] = {authenticate, cancel};
  return {category};
}

// The same category for the newer notification interface. Identifiers, titles and order must match
// getPushCategories, and each action's option mirrors the flag that is true there.
std::vector<platform::NotificationCategory> ZLMPushManager::getPushCategoriesiOS10() {
  const ActionTitles titles = actionTitles();
  platform::NotificationCategory category;
  category.identifier = kCategoryIdentifier;
  category.actions = {
      {kAuthenticateAction, titles.confirm,
       platform::kNotificationActionOptionAuthenticationRequired},
      {kCancelAction, titles.deny, platform::kNotificationActionOptionDestructive},
  };
  return {category};
}

const ZLMPushManager::Json& ZLMPushManager::readableUserInfo(const Json& userInfo) {
  // Never destroyed: pushes may still be handed in while the process ends.
  static const Json* const kUnreadable = new Json();
  return ZLMJsonParser::nestsWithin(userInfo) ? userInfo : *kUnreadable;
}

bool ZLMPushManager::isPushNotificationFromZelmor(const Json& userInfo) {
  std::optional<SecretBytes> sid;
  return !parsedPayloadText(userInfo, sid).is_discarded();
}

std::optional<ZLMPushManager::PushPayload> ZLMPushManager::readPushPayload(const Json& userInfo) {
  PushPayload payload;
  payload.fields = parsedPayloadText(userInfo, payload.sid);
  if (!payload.fields.is_object()) return std::nullopt;
  return payload;
}

std::optional<ZLMPushManager::Json> ZLMPushManager::pushPayloadOf(const Json& userInfo) {
  std::optional<PushPayload> payload = readPushPayload(userInfo);
  if (!payload) return std::nullopt;
  return std::move(payload->fields);
}

// Nothing is converted: a number or null under `key` gives nullopt, just like a missing key. An
// empty text is returned as present, so callers that need content must test for it themselves.
std::optional<std::string> ZLMPushManager::payloadText(const Json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  const auto found = payload.find(key);
  if (found == payload.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Keeps order and duplicates but drops entries that are not texts or not known, so the result can
// be shorter than the input or empty. For example, ["IS_TRUSTED", 7, "OTHER", "IGNORE"] gives the
// trusted level followed by the ignore level.
Json ZLMPushManager::getQuestionTypeArrayFromArray(const Json& questions) const {
  Json levels = Json::array();
  if (!questions.is_array()) return levels;
  for (const Json& question : questions) {
    if (!question.is_string()) continue;
    const std::string& text = question.get_ref<const std::string&>();
    if (text == "IS_PRIMARY") {
      levels.push_back(ZLMTrustLevelPrimary);
    } else if (text == "IS_TRUSTED") {
      levels.push_back(ZLMTrustLevelTrusted);
    } else if (text == "IGNORE") {
      levels.push_back(ZLMTrustLevelIgnore);
    }
  }
  return levels;
}

std::string ZLMPushManager::stringWithDeviceToken(const std::vector<uint8_t>& token) {
  return ZLMHex::encode(token);
}

// Returns before the outcome is known: the permission test answers later, off the main queue, and
// only then does pushTokenStr change. A caller that reads pushTokenStr right after this call can
// still see the previous id.
void ZLMPushManager::setPushToken(const std::optional<std::vector<uint8_t>>& token) {
  // An empty token is no push address at all: it is treated as no token, never sent as "".
  std::optional<std::string> hex;
  if (token && !token->empty()) hex = stringWithDeviceToken(*token);
  ZLM_LOG(ZLMLogLevelInfo, kClassName, "", fmt::format("Device Token={}", hex.value_or("")));

  ZLMHelperFunctions::isPushNotificationEnabled([this, hex](bool permitted) {
    // Read inside the callback, so a type set while the permission test was running still counts.
    const bool disabled = mfaType() == ZLMMfaTypeDisablePush;
    if (hex && !disabled && permitted) {
      setPushTokenStr(*hex);
    } else {
      ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "No push");
      if (!hex) ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "Device token is empty");
      if (disabled) ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "MFA Type: OTP");
      setPushTokenStr(std::string(kNoPush));
    }

    // One copy serves the comparison, the encryption and the id stored at the end, so all of them
    // concern the same id even when another call replaces pushTokenStr in between.
    const std::optional<std::string> registrationId = pushTokenStr();
    // An id equal to the stored one needs no request. An unpaired device sends nothing, and its id
    // stays in memory only, so a later call after pairing finds it still different from the stored
    // one and sends it.
    if (registrationId == ZLMSecurityHeaderManagement::getDeviceToken() ||
        !Zelmor::isDeviceActive()) {
      return;
    }
    // With an empty counter the encrypted text is the registration id alone.
    const std::optional<std::string> encrypted = encryptOTPCounter("", *registrationId);
    if (!encrypted) {
      // Nothing the service could read: the stored id stays, so the next call tries again.
      reportFailedUpdate();
      return;
    }
    // What is stored is the id that went out: pushTokenStr may have moved on meanwhile to an id
    // whose own update fails, and storing that one would keep it from ever being sent.
    ZLMCommunicationManager::sharedInstance().updateDeviceTokenWithEncCountRegId(
        *encrypted, "iPhone",
        [sent = *registrationId](std::optional<nlohmann::ordered_json>,
                                 std::optional<Error> error) {
          // The stored id is left as it was, so the next setPushToken call sees the difference
          // again and repeats the update.
          if (error) {
            reportFailedUpdate();
            return;
          }
          ZLMSecurityHeaderManagement::setDeviceToken(sent);
        });
  });
}

// The two texts are joined without a separator, counter first: "12" and "ab" are encrypted as
// "12ab". The key is looked up on each call, so a replaced key takes effect at once.
std::optional<std::string> ZLMPushManager::encryptOTPCounter(const std::string& counter,
                                                             const std::string& registrationId) {
  const std::vector<uint8_t> keyBits =
      ZLMSecKeyWrapper().getPeerPublicKeyBits(ZLMSecurity::kKCPublicKey);
  // No key bits means there is nothing to encrypt with; the caller must treat nullopt as "do not
  // send".
  if (keyBits.empty()) return std::nullopt;
  return ZLMSecurity::encryptString(counter + registrationId, keyBits);
}

// The getters return copies because a reference would be read after the lock is gone. Each call
// locks on its own, so two getters in a row may reflect two different pushes.
std::optional<std::string> ZLMPushManager::sessionID() const {
  std::lock_guard lock(mutex_);
  return sessionID_;
}

// nullopt clears the session, which is how a push without a session id removes the one before it.
void ZLMPushManager::setSessionID(std::optional<std::string> sessionId) {
  std::lock_guard lock(mutex_);
  sessionID_ = std::move(sessionId);
}

// One flag is shared by all pushes, so an answer or a banner button that reads it later sees the
// value of the most recent push, not necessarily its own.
bool ZLMPushManager::isSilentPush() const {
  std::lock_guard lock(mutex_);
  return isSilentPush_;
}

void ZLMPushManager::setIsSilentPush(bool silent) {
  std::lock_guard lock(mutex_);
  isSilentPush_ = silent;
}

// The id chosen last, held in memory; it can differ from the stored device token until the service
// has accepted it.
std::optional<std::string> ZLMPushManager::pushTokenStr() const {
  std::lock_guard lock(mutex_);
  return pushTokenStr_;
}

void ZLMPushManager::setPushTokenStr(std::optional<std::string> registrationId) {
  std::lock_guard lock(mutex_);
  pushTokenStr_ = std::move(registrationId);
}

// Passed along with the dispatcher's session-information requests; empty until setRandom has been
// called with a value.
std::optional<std::string> ZLMPushManager::random() const {
  std::lock_guard lock(mutex_);
  return random_;
}

void ZLMPushManager::setRandom(std::optional<std::string> random) {
  std::lock_guard lock(mutex_);
  random_ = std::move(random);
}

uint64_t ZLMPushManager::mfaType() const {
  std::lock_guard lock(mutex_);
  return mfaType_;
}

// Changing the type sends nothing by itself; the registration id follows at the next setPushToken
// call.
void ZLMPushManager::setMfaType(uint64_t mfaType) {
  std::lock_guard lock(mutex_);
  mfaType_ = mfaType;
}

}  // namespace zlm
