// The facade's remote-notification entry points: the device token, incoming notifications, the
// banner buttons and the notification categories.
#include <fmt/format.h>

#include <utility>

#include "Categories/ZLMJsonParser.h"
#include "Communication/ZLMCommunicationManager.h"
#include "Helpers/ZLMPushManager.h"
#include "Other/ZLMLogger.h"
#include "Security/ZLMGenerateOtpModel.h"
#include "zelmor/Zelmor.h"

namespace zlm {

namespace {

using Json = nlohmann::ordered_json;

constexpr char kClassName[] = "Zelmor";

std::string jsonText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The notification as logged: an onboard push's "sid" is the pairing secret, so the payload
// text that holds it is neither copied nor printed; its fields are, with the "sid" masked.
std::string loggedUserInfo(const Json& userInfo) {
  if (!userInfo.is_object()) return jsonText(userInfo);
  std::optional<ZLMPushManager::PushPayload> payload = ZLMPushManager::readPushPayload(userInfo);
  const bool masked = payload && payload->fields.contains("sid");
  Json logged = Json::object();
  for (auto entry = userInfo.begin(); entry != userInfo.end(); ++entry) {
    if (masked && entry.key() == "zelmorsdk") {
      payload->fields["sid"] = ZLMPushManager::kMaskedSecret;
      logged[entry.key()] = jsonText(payload->fields);
    } else {
      logged[entry.key()] = *entry;
    }
  }
  return jsonText(logged);
}

int64_t remoteNotificationResult(int64_t outcome) {
  switch (outcome) {
    case ZLMPushManager::kPushOutcomeWithQuestions:
    case ZLMPushManager::kPushOutcomeAuthentication:
      return ZLMRemoteNotificationResultAuthenticationRequest;
    case ZLMPushManager::kPushOutcomeCancelled:
      return ZLMRemoteNotificationResultAuthenticationCancelled;
    default:
      return ZLMRemoteNotificationResultNone;
  }
}

}  // namespace

std::vector<platform::UserNotificationCategory>
Zelmor::getZelmorDeprecatedRemoteNotificationsCategories() {
  return ZLMPushManager::getPushCategories();
}

std::vector<platform::NotificationCategory> Zelmor::getZelmorRemoteNotificationsCategories() {
  return ZLMPushManager::getPushCategoriesiOS10();
}

void Zelmor::setRemoteNotificationsDeviceToken(const std::optional<std::vector<uint8_t>>& token) {
  ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "setRemoteNotificationsDeviceToken was called");
  Zelmor& instance = sharedInstance();
  if (token) instance.setDeviceTokenFromApp(token);
  instance.pushManager().setPushToken(token);
}

bool Zelmor::isRemoteNotificationFromZelmor(const Json& userInfo) {
  return ZLMPushManager::isPushNotificationFromZelmor(userInfo);
}

void Zelmor::handleRemoteNotification(const Json& hostUserInfo,
                                      RemoteNotificationCompletion completion) {
  const Json& userInfo = ZLMPushManager::readableUserInfo(hostUserInfo);
  const bool refused = &userInfo != &hostUserInfo;
  ZLM_LOG(
      ZLMLogLevelInfo, kClassName, "",
      fmt::format("didReceiveRemoteNotification userInfo: {}",
                  refused ? fmt::format("<nested deeper than {} levels>", ZLMJsonParser::kMaxDepth)
                          : loggedUserInfo(userInfo)));
  Zelmor& instance = sharedInstance();
  ZLMCommunicationManager& manager = ZLMCommunicationManager::sharedInstance();
  const Json kept = manager.payLoad();
  if (!kept.is_object() || kept.empty()) {
    // The session-information request sends the payload's random value.
    instance.setRandomNumberString(ZLMGenerateOtpModel::generateSecureRandom());
    instance.fetchCurrentPaylod(std::nullopt);
  }
  const std::optional<Json> payload = ZLMPushManager::pushPayloadOf(userInfo);
  std::optional<std::string> session;
  if (payload) {
    const auto found = payload->find("session_id");
    if (found != payload->end() && found->is_string()) session = found->get<std::string>();
  }
  instance.setSessionId(session);
  manager.setSessionId(session);
  instance.pushManager().setRandom(instance.randomNumberString());

  instance.pushManager().handlePushNotification(
      userInfo,
      [completion = std::move(completion)](int64_t outcome, std::optional<Json> levels,
                                           std::optional<Json> info, std::optional<Error> error) {
        if (!completion) return;
        const int64_t result = remoteNotificationResult(outcome);
        if (result == ZLMRemoteNotificationResultAuthenticationRequest) {
          completion(result,
                     outcome == ZLMPushManager::kPushOutcomeWithQuestions ? std::move(levels)
                                                                          : std::nullopt,
                     info.value_or(Json::object()), std::move(error));
        } else if (result == ZLMRemoteNotificationResultAuthenticationCancelled) {
          completion(result, std::nullopt, std::nullopt, std::nullopt);
        } else {
          completion(result, std::nullopt, std::nullopt, std::move(error));
        }
      });
}

void Zelmor::handleActionWithIdentifier(const std::string& identifier, const Json& userInfo,
                                        ErrorCompletion completion) {
  if (!isDeviceActive()) {
    if (completion) completion(std::nullopt);
    return;
  }
  sharedInstance().pushManager().handleActionWithIdentifier(
      identifier, userInfo,
      [completion = std::move(completion)](bool /*sent*/, std::optional<Error> error) {
        if (completion) completion(std::move(error));
      });
}

}  // namespace zlm
