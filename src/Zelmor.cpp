// The facade's instance and its properties, start-up and configuration, the reinstall check, the
// app lifecycle reactions and the thin forwards to the communication manager and the posture
// activator.
#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "Communication/ZLMCommunicationManager.h"
#include "Helpers/ZLMHelperFunctions.h"
#include "Helpers/ZLMPushManager.h"
#include "Other/ZLMLogger.h"
#include "Security/ZLMRootDetectionActivator.h"
#include "Security/ZLMSecKeyWrapper.h"
#include "Security/ZLMSecurity.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "Utilities/ZLMDefaults.h"
#include "Utilities/ZLMLocationServices.h"
#include "zelmor/Zelmor.h"
#include "zelmor/platform/Environment.h"

namespace zlm {

namespace {

using Json = nlohmann::ordered_json;

constexpr char kClassName[] = "Zelmor";
// wipeDataIfNeeded expects to read back this very text, so ZLMDefaults::setTempValue() has to
// store the same one; a mismatch would end the reinstall check early on every start.
constexpr char kProbeValue[] = "ZLMValue";
constexpr auto kForegroundCheckDelay = std::chrono::seconds(1);

void printToConsole(const std::string& line) {
  platform::Environment::shared().console()->print(line);
}

// The type is tested before the conversion because get<std::string>() throws on any other JSON
// type. A missing value, a null or the number 1 therefore just compares as false.
bool isText(const std::optional<Json>& value, const char* text) {
  return value && value->is_string() && value->get<std::string>() == text;
}

// Used for the start-up log line only. A mode outside the three known ones reads "Not selected"
// here, while initWithAppID still hands the raw number to the push manager.
const char* mfaModeText(uint64_t mode) {
  switch (mode) {
    case ZLMMfaTypeAutomatic:
      return "Automatic";
    case ZLMMfaTypeEnforcePush:
      return "EnforcePush";
    case ZLMMfaTypeDisablePush:
      return "DisablePush";
    default:
      return "Not selected";
  }
}

// The device-information syncs of start-up, restore and foreground only ever log a failure.
void syncDeviceInfoLoggingFailure() {
  Zelmor::sharedInstance().getDeviceInfo([](std::optional<Error> error) {
    if (error) ZLM_LOG(ZLMLogLevelError, kClassName, error->localizedDescription(), "");
  });
}

}  // namespace

Zelmor::Zelmor() = default;

Zelmor& Zelmor::sharedInstance() {
  // Made once, also under racing first calls, and never destroyed: answers arriving on transport
  // threads at exit may still reach it.
  static Zelmor* const instance = [] {
    // The deployment is read once, inside the initializer, so a host has to set it before its
    // first call that reaches this instance for the banner to show it.
    const Deployment deployment = platform::Environment::shared().deployment();
    printToConsole(
        fmt::format("[Zelmor SDK Version {} ({})]", deployment.sdkVersion, deployment.sdkBuild));
    // Until this initializer returns, nothing on this thread may call sharedInstance():
    // re-entering the initialization of a static is undefined behaviour. The pointer is used
    // directly for that reason, and pushManager_ is filled in before any other thread can see the
    // instance.
    auto* created = new Zelmor();
    created->pushManager_ = &ZLMPushManager::sharedInstance();
    const auto center = platform::Environment::shared().notificationCenter();
    // Registering inside the initializer gives one observer per notification, however often
    // initWithAppID is called.
    center->addObserver(platform::Application::kDidEnterBackgroundNotification,
                        [](const Json& notification) { handleEnteredBackground(notification); });
    center->addObserver(platform::Application::kWillEnterForegroundNotification,
                        [](const Json& notification) { handleWillEnterForeground(notification); });
    // A service answer that unpaired the device reaches the host through the delegate.
    ZLMCommunicationManager::sharedInstance().setUntrustListener(
        [] { Zelmor::sharedInstance().sendDevDeviceWasUntrusted(); });
    // Every passcode taken for a signed request or a log upload is offered to the delegate.
    ZLMSecurityHeaderManagement::setPasscodeListener(
        [created](const std::optional<std::string>& passcode) { created->sendDevOTP(passcode); });
    return created;
  }();
  return *instance;
}

// --- Start-up and configuration ---

void Zelmor::initWithAppID(const std::string& appId) {
  initWithAppID(appId, ZLMMfaTypeAutomatic);
}

// The order matters: the app id, the MFA mode and the communication manager's copy of the id are
// set before the device information sync at the end can start a request. Missing permissions are
// only printed and don't stop the start-up.
void Zelmor::initWithAppID(const std::string& appId, uint64_t supportedMfa) {
  Zelmor& instance = sharedInstance();
  instance.setAppID(appId);
  instance.pushManager().setMfaType(supportedMfa);
  if (!ZLMLocationServices::isLocationPermitted()) {
    printToConsole("Location services permission is missing");
  }
  ZLMHelperFunctions::isPushNotificationEnabled([](bool enabled) {
    if (!enabled) printToConsole("Push notifications permission is missing");
  });
  ZLMCommunicationManager::sharedInstance().setAppId(appId);
  ZLMLocationServices::shared().startUpdatingLocation();
  // An active device refreshes its information at once. An inactive one may be a reinstalled app
  // whose keychain outlived its user defaults, which wipeDataIfNeeded sorts out.
  if (isDeviceActive()) {
    syncDeviceInfoLoggingFailure();
  } else {
    wipeDataIfNeeded();
  }
  ZLM_LOG(
      ZLMLogLevelInfo, kClassName, "",
      fmt::format("SDK inited with App id:{} . MFA Mode: {}", appId, mfaModeText(supportedMfa)));
}

void Zelmor::setDataCenterIdentifier(uint64_t identifier) {
  const char* code = nullptr;
  const char* logText = nullptr;
  switch (identifier) {
    case ZLMDataCenterTypeDefault:
    case ZLMDataCenterTypeNA:
      code = "US";
      logText = "DataCenter NA selected";
      break;
    case ZLMDataCenterTypeAU:
      code = "AUS";
      logText = "DataCenter AU selected";
      break;
    case ZLMDataCenterTypeEU:
      code = "EU";
      logText = "DataCenter EU selected";
      break;
    // An unknown identifier leaves the current data center as it was and logs nothing. Returning
    // here also guarantees that code and logText are set below, where building a std::string from
    // a null pointer would be undefined.
    default:
      return;
  }
  ZLMCommunicationManager::sharedInstance().setCurrentDataCenter(std::string(code));
  ZLM_LOG(ZLMLogLevelInfo, kClassName, "", logText);
}

// The switch is stored first and stays as set even if fetching the key fails later. When the
// service key is already stored, dataCenter is not applied and the completion runs on the caller's
// thread before this method returns.
void Zelmor::setRootDetection(bool on, uint64_t dataCenter, ErrorCompletion completion) {
  ZLMSecurityHeaderManagement::setRDActivated(on);
  if (ZLMSecKeyWrapper().getPeerPublicKeyRef(ZLMSecurity::kKCPublicKey)) {
    if (completion) completion(std::nullopt);
    return;
  }
  // Without the service key no posture token can be built; any answer of the service delivers it.
  setDataCenterIdentifier(dataCenter);
  sharedInstance().getApiToken([completion = std::move(completion)](std::optional<Error> error) {
    // Logging comes before the completion because the error is moved into it; afterwards its
    // description could be gone.
    if (error) ZLM_LOG(ZLMLogLevelError, kClassName, error->localizedDescription(), "");
    if (completion) completion(std::move(error));
  });
}

void Zelmor::setDebugMode(bool) {
  ZLMCommunicationManager::sharedInstance().setIsDebugMode(true);
}

void Zelmor::setZelmorDelegate(const std::shared_ptr<ZelmorDelegate>& delegate) {
  Zelmor& instance = sharedInstance();
  std::lock_guard lock(instance.mutex_);
  // The instance doesn't keep the delegate alive: delegate() has to lock this reference on each
  // use. The host must hold its own shared_ptr for as long as it wants the calls.
  instance.delegate_ = delegate;
}

void Zelmor::setLoggerTextView(std::shared_ptr<platform::TextView> textView) {
  ZLMLogger::sharedInstance().setLoggerTextView(std::move(textView));
}

// Reads the user defaults flag alone, not the keychain one. That difference is what
// wipeDataIfNeeded relies on, and a missing flag counts as inactive.
bool Zelmor::isDeviceActive() {
  const auto value = ZLMDefaults::getUDActivated();
  return isText(value, ZLMSecurityHeaderManagement::kActivatedValue);
}

bool Zelmor::isDeviceTrusted() {
  return isDeviceActive();
}

bool Zelmor::getKeepTrustedDeviceAfterReinstall() {
  return ZLMSecurityHeaderManagement::getKeepDeviceStateAfterReinstall();
}

void Zelmor::setKeepTrustedDeviceAfterReinstall(bool keep) {
  ZLMSecurityHeaderManagement::setKeepDeviceStateAfterReinstall(keep);
}

std::optional<std::string> Zelmor::getDeviceId() {
  return ZLMSecurityHeaderManagement::getDeviceID();
}

void Zelmor::removeZelmorSDKLocalData() {
  ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "removeZelmorSDKLocalData");
  ZLMHelperFunctions::performDeviceDeactivation();
}

// Compares two activation flags. Keychain set and defaults set: nothing to do. Keychain set and
// defaults empty: a reinstall, so the pairing is either restored or removed, depending on the keep
// setting. Keychain not set: there is no pairing to decide about.
void Zelmor::wipeDataIfNeeded() {
  // A missing keychain value also differs from the filled optional, so a device that was never
  // paired leaves here.
  if (ZLMSecurityHeaderManagement::getDeviceActiveKc() !=
      std::optional<std::string>(ZLMSecurityHeaderManagement::kActivatedValue)) {
    return;
  }
  ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "activated in kc");
  // Empty user defaults beside a paired keychain mean a reinstall only when the defaults can be
  // written at all; otherwise the check waits for the next start-up.
  ZLMDefaults::setTempValue();
  ZLMDefaults::synchronize();
  // This has to come before the activation test: defaults that can't be read look just like empty
  // ones, and a paired device would be deactivated by mistake.
  if (!isText(ZLMDefaults::getTempValue(), kProbeValue)) return;
  ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "ud is accessible");
  ZLMDefaults::removeTempValue();
  // Asked again although initWithAppID just got false, since that answer may have come from
  // defaults that weren't readable yet.
  if (isDeviceActive()) return;
  if (getKeepTrustedDeviceAfterReinstall()) {
    // The flag is written and synchronized before the request starts, so the device already counts
    // as active when the answer arrives.
    ZLMDefaults::setUDActivated(ZLMSecurityHeaderManagement::kActivatedValue);
    ZLMDefaults::synchronize();
    syncDeviceInfoLoggingFailure();
  } else {
    ZLMHelperFunctions::performDeviceDeactivation();
    ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "Data removed");
  }
}

void Zelmor::handleEnteredBackground(const Json&) {
  ZLMLocationServices::shared().stopUpdatingLocation();
}

void Zelmor::handleWillEnterForeground(const Json&) {
  // The posture update starts right away and only for a paired device whose posture status is 0.
  // The push check below waits for the delay and runs on the main queue.
  if (isDeviceTrusted() && getValidateDevicePostureStatus() == 0) {
    sharedInstance().updateDeviceposture();
  }
  ZLMLocationServices::shared().startUpdatingLocation();
  platform::Environment::shared().mainQueue()->after(
      kForegroundCheckDelay, [] { sharedInstance().handleForgroundAfterDelay(); });
}

void Zelmor::handleForgroundAfterDelay() {
  // Capturing this is fine however late the answer comes, because the instance is never destroyed.
  ZLMHelperFunctions::isPushNotificationEnabled([this](bool enabled) {
    if (enabled) {
      ZLM_LOG(ZLMLogLevelInfo, kClassName, "",
              "Entered forground with Push notification enabled by the user.");
      if (auto token = deviceTokenFromApp()) {
        pushManager().setPushToken(token);
      } else {
        // With notifications enabled but no token from the app, the push manager keeps the token
        // it had; only the disabled case clears it.
        ZLM_LOG(ZLMLogLevelError, kClassName, "", "deviceTokenFromApp is empty");
      }
    } else {
      ZLM_LOG(ZLMLogLevelInfo, kClassName, "",
              "Entered forground with Push notification diabled by the user. Setting deviceToken "
              "as nil");
      pushManager().setPushToken(std::nullopt);
    }
    // The state is read when the permission answer arrives, as the device may have been unpaired
    // since the foreground event. Coming last, the sync starts after the push token has been
    // updated.
    if (isDeviceActive()) syncDeviceInfoLoggingFailure();
  });
}

// --- Forwards ---

void Zelmor::getDeviceInfo(ErrorCompletion completion) {
  ZLMCommunicationManager::sharedInstance().getDeviceInfoAndSync(
      [completion = std::move(completion)](std::optional<Json>, std::optional<Error> error) {
        // The JSON answer is dropped and only the error passed on. The test is needed because
        // calling an empty std::function throws.
        if (completion) completion(std::move(error));
      });
}

void Zelmor::getApiToken(ErrorCompletion completion) {
  ZLMCommunicationManager::sharedInstance().getApiTokenAndSync(
      [completion = std::move(completion)](std::optional<Json>, std::optional<Error> error) {
        if (completion) completion(std::move(error));
      });
}

void Zelmor::ignoreDeviceWithInterval(const std::optional<std::string>& interval,
                                      ErrorCompletion completion) {
  // The activation code is copied under the mutex at the time of the call, so a later
  // setActivationCode doesn't affect this request.
  ZLMCommunicationManager::sharedInstance().ignoreDeviceWithInterval(
      interval, activationCode(), [completion = std::move(completion)](std::optional<Error> error) {
        if (completion) completion(std::move(error));
      });
}

// Nobody waits for the result: both the answer and a failure are discarded here.
void Zelmor::updateDeviceposture() {
  ZLMCommunicationManager::sharedInstance().validateDevicePostureAndSync(
      "", [](std::optional<Json>, std::string, std::optional<Error>) {});
}

std::string Zelmor::getPosture() {
  return ZLMRootDetectionActivator::sharedInctance().posture();
}

std::string Zelmor::getNonce() {
  return ZLMRootDetectionActivator::sharedInctance().nonce();
}

// --- Properties ---

std::shared_ptr<ZelmorDelegate> Zelmor::delegate() const {
  // The caller gets a shared_ptr, or null once the host has let the delegate go. The mutex is
  // released on return, so a delegate method may call back into this class without a deadlock.
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

std::optional<std::string> Zelmor::appID() const {
  // The getters return copies made under the lock, because a reference could change under the
  // reader when another thread calls the setter.
  std::lock_guard lock(mutex_);
  return appID_;
}

void Zelmor::setAppID(std::optional<std::string> appId) {
  std::lock_guard lock(mutex_);
  appID_ = std::move(appId);
}

std::optional<std::string> Zelmor::activationCode() const {
  std::lock_guard lock(mutex_);
  return activationCode_;
}

void Zelmor::setActivationCode(std::optional<std::string> code) {
  std::lock_guard lock(mutex_);
  activationCode_ = std::move(code);
}

std::optional<std::string> Zelmor::sessionId() const {
  std::lock_guard lock(mutex_);
  return sessionId_;
}

void Zelmor::setSessionId(std::optional<std::string> sessionId) {
  std::lock_guard lock(mutex_);
  sessionId_ = std::move(sessionId);
}

std::optional<std::string> Zelmor::randomNumberString() const {
  std::lock_guard lock(mutex_);
  return randomNumberString_;
}

void Zelmor::setRandomNumberString(std::optional<std::string> random) {
  std::lock_guard lock(mutex_);
  randomNumberString_ = std::move(random);
}

std::optional<std::vector<uint8_t>> Zelmor::deviceTokenFromApp() const {
  std::lock_guard lock(mutex_);
  return deviceTokenFromApp_;
}

void Zelmor::setDeviceTokenFromApp(std::optional<std::vector<uint8_t>> token) {
  std::lock_guard lock(mutex_);
  // The caller's value is moved in, and std::nullopt clears the token, which the next foreground
  // check then logs as empty.
  deviceTokenFromApp_ = std::move(token);
}

}  // namespace zlm
