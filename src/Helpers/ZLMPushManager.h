// The library's one place that understands remote notifications: it keeps the host's MFA mode
// and the registration id (the device's push address for the service, derived from the host's
// device token) and sends the registration id to the service when it changes.
// Every accessor is safe from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zlm {

class ZLMPushManager {
 public:
  // The process-wide instance, created once (also under concurrent first calls).
  static ZLMPushManager& sharedInstance();

  // Two lower-case hexadecimal digits per byte, no separators; "" for no bytes.
  static std::string stringWithDeviceToken(const std::vector<uint8_t>& token);
  // The host's device token, or none when push is not available: derives the registration id
  // and sends it to the service when it changed.
  void setPushToken(const std::optional<std::vector<uint8_t>>& token);
  // `counter` followed by `registrationId`, encrypted to the stored service key (Base64 text);
  // none without a service key.
  std::optional<std::string> encryptOTPCounter(const std::string& counter,
                                               const std::string& registrationId);

  std::optional<std::string> sessionID() const;
  void setSessionID(std::optional<std::string> sessionId);
  bool isSilentPush() const;
  void setIsSilentPush(bool silent);
  // The registration id: lower-case hex of the device token, or "no_push".
  std::optional<std::string> pushTokenStr() const;
  void setPushTokenStr(std::optional<std::string> registrationId);
  std::optional<std::string> random() const;
  void setRandom(std::optional<std::string> random);
  uint64_t mfaType() const;
  void setMfaType(uint64_t mfaType);

 private:
  ZLMPushManager() = default;

  mutable std::mutex mutex_;
  std::optional<std::string> sessionID_;
  bool isSilentPush_ = false;
  std::optional<std::string> pushTokenStr_;
  std::optional<std::string> random_;
  uint64_t mfaType_ = 0;
};

}  // namespace zlm
