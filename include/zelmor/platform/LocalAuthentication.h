// Local authentication: whether the device can confirm its user with biometrics (or the device
// passcode), and asking the user to do so. Linux offers no such service to the library, so the
// default provider reports biometrics as not available; a host that has a way to confirm its
// user supplies its own provider (Environment::setLocalAuthentication).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zelmor/ZLMError.h"
#include "zelmor/ZelmorExport.h"

namespace zlm::platform {

// The domain of every error a context reports.
ZELMOR_EXPORT inline constexpr char kLAErrorDomain[] = "com.apple.LocalAuthentication";

enum LAPolicy : int64_t {
  LAPolicyDeviceOwnerAuthenticationWithBiometrics = 1,  // biometrics only
  LAPolicyDeviceOwnerAuthentication = 2,                // biometrics or the device passcode
};

// The codes of kLAErrorDomain.
enum LAErrorCode : int64_t {
  kLAErrorAuthenticationFailed = -1,  // the user was not recognised
  kLAErrorUserCancel = -2,
  kLAErrorUserFallback = -3,  // the user tapped the fallback button
  kLAErrorSystemCancel = -4,  // the system ended it (another application came forward)
  kLAErrorPasscodeNotSet = -5,
  kLAErrorBiometryNotAvailable = -6,
  kLAErrorBiometryNotEnrolled = -7,
  kLAErrorBiometryLockout = -8,  // too many failed attempts
};

// An error of kLAErrorDomain with `code` and a description of it.
ZELMOR_EXPORT Error makeLAError(int64_t code);

// One conversation with the user. A context is used from one flow at a time; its methods may be
// called from any thread.
class ZELMOR_EXPORT LocalAuthenticationContext {
 public:
  // (true, none) once the user is confirmed; (false, an error of kLAErrorDomain) otherwise.
  using Reply = std::function<void(bool success, std::optional<Error> error)>;

  virtual ~LocalAuthenticationContext() = default;

  // Whether `policy` (an LAPolicy) can be evaluated now, without asking the user: true, or false
  // with the reason (-5, -6, -7, -8 for the usual ones) as the error. Returns at once.
  virtual Result<bool> canEvaluatePolicy(int64_t policy) = 0;
  // Asks the user to confirm `policy`, showing `localizedReason`. `reply` runs exactly once, on
  // a thread of the provider's choosing and never inside this call.
  virtual void evaluatePolicy(int64_t policy, const std::string& localizedReason, Reply reply) = 0;

  // The fallback button's title while evaluating: none shows the provider's own, "" hides the
  // button. Set it before evaluatePolicy.
  void setLocalizedFallbackTitle(std::optional<std::string> title);
  std::optional<std::string> localizedFallbackTitle() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> fallbackTitle_;  // guarded by mutex_
};

class ZELMOR_EXPORT LocalAuthenticationProvider {
 public:
  virtual ~LocalAuthenticationProvider() = default;
  // A fresh context for each call; the caller owns it. Any thread.
  virtual std::shared_ptr<LocalAuthenticationContext> makeContext() = 0;
};

// The Linux default: no biometrics. Every context answers canEvaluatePolicy with false and -6,
// and replies to evaluatePolicy with (false, -6) on the environment's background queue.
class ZELMOR_EXPORT NoLocalAuthentication final : public LocalAuthenticationProvider {
 public:
  std::shared_ptr<LocalAuthenticationContext> makeContext() override;
};

}  // namespace zlm::platform
