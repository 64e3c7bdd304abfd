// The registration id: derived from the host's device token, sent to the service when it
// changed, and stored once the service accepted it.
#include "Helpers/ZLMPushManager.h"

#include <fmt/format.h>

#include <utility>

#include "Categories/ZLMHex.h"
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

constexpr char kClassName[] = "ZLMPushManager";
constexpr char kNoPush[] = "no_push";

void reportFailedUpdate() {
  platform::Environment::shared().console()->print("Error Updating token");
}

}  // namespace

ZLMPushManager& ZLMPushManager::sharedInstance() {
  // Never destroyed: answers on transport threads may reach it at exit.
  static ZLMPushManager* const instance = new ZLMPushManager();
  return *instance;
}

std::string ZLMPushManager::stringWithDeviceToken(const std::vector<uint8_t>& token) {
  return ZLMHex::encode(token);
}

void ZLMPushManager::setPushToken(const std::optional<std::vector<uint8_t>>& token) {
  // An empty token is no push address at all: it is treated as no token, never sent as "".
  std::optional<std::string> hex;
  if (token && !token->empty()) hex = stringWithDeviceToken(*token);
  ZLM_LOG(ZLMLogLevelInfo, kClassName, "", fmt::format("Device Token={}", hex.value_or("")));

  ZLMHelperFunctions::isPushNotificationEnabled([this, hex](bool permitted) {
    const bool disabled = mfaType() == ZLMMfaTypeDisablePush;
    if (hex && !disabled && permitted) {
      setPushTokenStr(*hex);
    } else {
      ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "No push");
      if (!hex) ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "Device token is empty");
      if (disabled) ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "MFA Type: OTP");
      setPushTokenStr(std::string(kNoPush));
    }

    const std::optional<std::string> registrationId = pushTokenStr();
    if (registrationId == ZLMSecurityHeaderManagement::getDeviceToken() ||
        !Zelmor::isDeviceActive()) {
      return;
    }
    const std::optional<std::string> encrypted = encryptOTPCounter("", *registrationId);
    if (!encrypted) {
      // Nothing the service could read: the stored id stays, so the next call tries again.
      reportFailedUpdate();
      return;
    }
    ZLMCommunicationManager::sharedInstance().updateDeviceTokenWithEncCountRegId(
        *encrypted, "iPhone",
        [this](std::optional<nlohmann::ordered_json>, std::optional<Error> error) {
          if (error) {
            reportFailedUpdate();
            return;
          }
          ZLMSecurityHeaderManagement::setDeviceToken(pushTokenStr());
        });
  });
}

std::optional<std::string> ZLMPushManager::encryptOTPCounter(const std::string& counter,
                                                             const std::string& registrationId) {
  const std::vector<uint8_t> keyBits =
      ZLMSecKeyWrapper().getPeerPublicKeyBits(ZLMSecurity::kKCPublicKey);
  if (keyBits.empty()) return std::nullopt;
  return ZLMSecurity::encryptString(counter + registrationId, keyBits);
}

std::optional<std::string> ZLMPushManager::sessionID() const {
  std::lock_guard lock(mutex_);
  return sessionID_;
}

void ZLMPushManager::setSessionID(std::optional<std::string> sessionId) {
  std::lock_guard lock(mutex_);
  sessionID_ = std::move(sessionId);
}

bool ZLMPushManager::isSilentPush() const {
  std::lock_guard lock(mutex_);
  return isSilentPush_;
}

void ZLMPushManager::setIsSilentPush(bool silent) {
  std::lock_guard lock(mutex_);
  isSilentPush_ = silent;
}

std::optional<std::string> ZLMPushManager::pushTokenStr() const {
  std::lock_guard lock(mutex_);
  return pushTokenStr_;
}

void ZLMPushManager::setPushTokenStr(std::optional<std::string> registrationId) {
  std::lock_guard lock(mutex_);
  pushTokenStr_ = std::move(registrationId);
}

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

void ZLMPushManager::setMfaType(uint64_t mfaType) {
  std::lock_guard lock(mutex_);
  mfaType_ = mfaType;
}

}  // namespace zlm
