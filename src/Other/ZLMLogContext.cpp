/*
 * Keeps three optional values for log records behind one mutex. Getters copy a value out under the
 * lock and setters replace it, so each value is consistent by itself, but separate reads may
 * straddle an update.
 */
#include "Other/ZLMLogContext.h"

namespace zlm {

ZLMLogContext& ZLMLogContext::shared() {
  // Initialised once even under concurrent first calls; never deleted, so late logging during exit
  // still works.
  static ZLMLogContext* const context = new ZLMLogContext();
  return *context;
}

std::optional<std::string> ZLMLogContext::appId() const {
  std::lock_guard lock(mutex_);
  return appId_;
}

void ZLMLogContext::setAppId(std::optional<std::string> appId) {
  std::lock_guard lock(mutex_);
  appId_ = std::move(appId);
}

std::optional<std::string> ZLMLogContext::sessionId() const {
  std::lock_guard lock(mutex_);
  return sessionId_;
}

void ZLMLogContext::setSessionId(std::optional<std::string> sessionId) {
  std::lock_guard lock(mutex_);
  sessionId_ = std::move(sessionId);
}

std::optional<std::string> ZLMLogContext::localDeviceFp() const {
  std::lock_guard lock(mutex_);
  return localDeviceFp_;
}

void ZLMLogContext::setLocalDeviceFp(std::optional<std::string> fingerprint) {
  std::lock_guard lock(mutex_);
  localDeviceFp_ = std::move(fingerprint);
}

}  // namespace zlm
