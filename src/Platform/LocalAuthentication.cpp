/*
 * Supplies the local authentication of a host that has no biometrics. The policy check fails at
 * once with the not-available error, and an evaluation passes the same error to its reply through
 * the shared environment's background queue. Both get that error from makeLAError, which pairs a
 * code with a readable description. The fallback title is plain state under a mutex and has no
 * part in either answer.
 */
#include "zelmor/platform/LocalAuthentication.h"

#include <utility>

#include "zelmor/platform/Environment.h"

namespace zlm::platform {

namespace {

const char* describe(int64_t code) {
  switch (code) {
    case kLAErrorAuthenticationFailed:
      return "Application retry limit exceeded.";
    case kLAErrorUserCancel:
      return "Canceled by user.";
    case kLAErrorUserFallback:
      return "Fallback authentication mechanism selected.";
    case kLAErrorSystemCancel:
      return "Canceled by another authentication.";
    case kLAErrorPasscodeNotSet:
      return "Passcode not set.";
    case kLAErrorBiometryNotAvailable:
      return "Biometry is not available on this device.";
    case kLAErrorBiometryNotEnrolled:
      return "No identities are enrolled.";
    case kLAErrorBiometryLockout:
      return "Biometry is locked out.";
    // A code without a case of its own still gets a text, so makeLAError always has a description
    // to attach.
    default:
      return "Authentication failed.";
  }
}

class NoBiometricsContext final : public LocalAuthenticationContext {
 public:
  Result<bool> canEvaluatePolicy(int64_t) override {
    return {false, makeLAError(kLAErrorBiometryNotAvailable)};
  }

  void evaluatePolicy(int64_t, const std::string&, Reply reply) override {
    // The block owns the moved reply until it runs; an empty reply is skipped there.
    Environment::shared().backgroundQueue()->async([reply = std::move(reply)] {
      if (reply) reply(false, makeLAError(kLAErrorBiometryNotAvailable));
    });
  }
};

}  // namespace

Error makeLAError(int64_t code) {
  return Error(kLAErrorDomain, code, {{"NSLocalizedDescription", describe(code)}});
}

void LocalAuthenticationContext::setLocalizedFallbackTitle(std::optional<std::string> title) {
  std::lock_guard lock(mutex_);
  fallbackTitle_ = std::move(title);
}

std::optional<std::string> LocalAuthenticationContext::localizedFallbackTitle() const {
  std::lock_guard lock(mutex_);
  return fallbackTitle_;
}

std::shared_ptr<LocalAuthenticationContext> NoLocalAuthentication::makeContext() {
  return std::make_shared<NoBiometricsContext>();
}

}  // namespace zlm::platform
