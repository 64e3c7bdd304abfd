#include "Communication/ZLMOnboardingFlow.h"

#include <utility>

#include "Categories/ZLMBase64.h"
#include "Helpers/ZLMPushManager.h"
#include "Other/ZLMErrorBuilder.h"
#include "Other/ZLMLogger.h"
#include "Security/ZLMSecurity.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "Utilities/ZLMDefaults.h"
#include "zelmor/ZLMTypes.h"
#include "zelmor/Zelmor.h"
#include "zelmor/platform/Environment.h"

namespace zlm {

namespace {

using Json = nlohmann::ordered_json;
using Store = ZLMSecurityHeaderManagement;

constexpr char kClassName[] = "ZLMOnboardingFlow";
constexpr char kVerify[] = "verify_activation_code";
constexpr char kProvision[] = "provision";
constexpr char kTestOTP[] = "test_otp";
constexpr char kFinalize[] = "finalize_onboarding";

constexpr int64_t kPairingFailedCode = -10001;
constexpr int64_t kTimeoutCode = -10004;
constexpr int64_t kTimeoutLocation = -20015;

constexpr int64_t kPairTypeVerified = 1;
constexpr int64_t kPairTypePush = 2;
constexpr int64_t kPairTypePushless = 3;

// A text entry; none when absent or not a text.
std::optional<std::string> textOf(const Json& map, const char* key) {
  if (!map.is_object()) return std::nullopt;
  const auto found = map.find(key);
  if (found == map.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<std::string> nonEmpty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// "response_status" present and 0, as a number or as the text "0".
bool hasSuccessStatus(const Json& claims) {
  if (!claims.is_object()) return false;
  const auto found = claims.find("response_status");
  if (found == claims.end()) return false;
  if (found->is_number()) return found->get<double>() == 0.0;
  return found->is_string() && found->get_ref<const std::string&>() == "0";
}

std::shared_ptr<Json> newBody(const char* requestType) {
  auto body = std::make_shared<Json>(Json::object());
  (*body)["request_type"] = requestType;
  return body;
}

}  // namespace

std::shared_ptr<ZLMOnboardingFlow> ZLMOnboardingFlow::create() {
  std::shared_ptr<ZLMOnboardingFlow> flow(new ZLMOnboardingFlow());
  std::weak_ptr<ZLMOnboardingFlow> weak = flow;
  flow->center_ = platform::Environment::shared().notificationCenter();
  flow->observer_ = flow->center_->addObserver(kPairingPushReceived, [weak](const Json& payload) {
    if (const auto self = weak.lock()) self->pairingPushReceived(payload);
  });
  return flow;
}

ZLMOnboardingFlow::~ZLMOnboardingFlow() {
  if (center_) center_->removeObserver(observer_);
}

void ZLMOnboardingFlow::startOnboardingFlowWithActivationCode(
    const std::string& activationCode, const std::optional<std::string>& pushToken,
    int64_t pushType, bool createSecurityHeader, bool isPrimary, const Json& payLoad,
    Completion completion) {
  bool primary = isPrimary;
  if (!primary && payLoad.is_object()) {
    const auto answers = payLoad.find("pairingAnswers");
    primary = answers != payLoad.end() && answers->is_array() && !answers->empty() &&
              answers->front() == "IS_PRIMARY";
  }
  const bool payloadUsable =
      nonEmpty(textOf(payLoad, "deviceFp")) && nonEmpty(textOf(payLoad, "random"));
  const bool paired = Zelmor::isDeviceActive();
  // Taken before the lock: the environment's own lock is never waited for while holding ours.
  const std::shared_ptr<platform::SerialQueue> mainQueue =
      platform::Environment::shared().mainQueue();
  bool cancelled = false;
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    completionBlock_ = std::move(completion);
    cancelled = cancelled_;
    if (!cancelled) {
      pairType_ = pushType;
      pushToken_ = nonEmpty(pushToken);
      activationCode_ = activationCode;
      shouldCreateSecurityHeader_ = createSecurityHeader;
      isPrimary_ = primary;
      payLoad_ = payLoad.is_object() ? payLoad : Json::object();
      if (payloadUsable && !paired) startTimeoutTimerLocked(*mainQueue);
    }
  }
  // Replaced before it started: the outcome is waiting for the completion.
  if (cancelled) {
    deliver();
    return;
  }
  // A body without the fingerprint or the random value would end early: nothing is sent.
  if (!payloadUsable) {
    fail(kVerify, kLocationNoPayload);
    return;
  }
  verifyActivationCode();
}

// --- the four requests ---

void ZLMOnboardingFlow::verifyActivationCode() {
  ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "Started verifyActivationCode");
  auto body = newBody(kVerify);
  bool sign = false;
  std::string fingerprint;
  std::string random;
  {
    std::lock_guard lock(mutex_);
    gotProvisionResponse_ = false;
    gotOnboardNotification_ = false;
    sign = shouldCreateSecurityHeader_;
    (*body)["activation_code"] = activationCode_;
    (*body)["email"] = "";
    (*body)["is_primary"] = isPrimary_ ? "true" : "false";
    fingerprint = *textOf(payLoad_, "deviceFp");
    random = *textOf(payLoad_, "random");
  }
  (*body)["finger_print"] = fingerprint;
  (*body)["id"] = Store::getDeviceID().value_or("");
  (*body)["random"] = random;
  (*body)["device_type"] = kDeviceType;
  // This answer delivers the service key to a device that has none: it cannot be checked.
  send(std::move(body), sign, true, &ZLMOnboardingFlow::onVerifyAnswer);
}

void ZLMOnboardingFlow::onVerifyAnswer(std::optional<Json> claims, std::optional<Error> error) {
  if (!succeeded(kVerify, claims, error)) return;
  const std::optional<std::string> session = nonEmpty(textOf(*claims, "session_id"));
  if (!session) {
    fail(kVerify, kLocationNoSessionId);
    return;
  }
  const bool paired = Zelmor::isDeviceActive();
  const std::optional<std::string> deviceId = paired ? Store::getDeviceID() : textOf(*claims, "id");
  if (!nonEmpty(deviceId)) {
    fail(kVerify, kLocationNoDeviceId);
    return;
  }
  const std::optional<std::string> pairTypeText = textOf(*claims, "pair_type");
  {
    std::lock_guard lock(mutex_);
    sessionID_ = session;
    flowType_ = textOf(*claims, "onboarding_form_type");
    flowTypeParams_ = textOf(*claims, "onboarding_form_type_params");
    pairType_ = kPairTypeVerified;
    if (pairTypeText == "pushless") {
      pairType_ = kPairTypePushless;
    } else if (pairTypeText == "push") {
      pairType_ = kPairTypePush;
    }
  }
  ZLMCommunicationManager::sharedInstance().setSessionId(session);
  if (paired) {
    finalizeOnboarding();
    return;
  }
  Store::setDeviceID(deviceId);
  if (const auto keyText = textOf(*claims, "public_key")) {
    std::optional<std::vector<uint8_t>> bits = ZLMSecurity::iOSPublicKeyWithB64(*keyText);
    {
      std::lock_guard lock(mutex_);
      publicKey_ = bits.value_or(std::vector<uint8_t>());
    }
    ZLMSecurity::storeKeyInKeychain(bits, ZLMSecurity::kKCPublicKey);
  }
  provision();
}

void ZLMOnboardingFlow::provision() {
  ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "Started provision");
  int64_t pairType = 0;
  std::optional<std::string> pushToken;
  std::vector<uint8_t> serviceKey;
  std::optional<std::string> session;
  std::string fingerprint;
  {
    std::lock_guard lock(mutex_);
    pairType = pairType_;
    pushToken = pushToken_;
    serviceKey = publicKey_;
    session = sessionID_;
    fingerprint = *textOf(payLoad_, "deviceFp");
  }
  // Without a push token there is no registration id to append, so the service could never
  // address an onboard push to this device: such a pairing is always pushless, also when the
  // service said "push".
  const bool pushless = pairType == kPairTypePushless || !pushToken ||
                        ZLMPushManager::sharedInstance().mfaType() == ZLMMfaTypeDisablePush;

  const std::optional<std::string> deviceId = nonEmpty(Store::getDeviceID());
  if (!deviceId) {
    fail(kProvision, kLocationNoDeviceId);
    return;
  }
  const std::optional<std::string> counter = Store::getCurrentOTPCounter();
  std::optional<std::string> encCountRegId;
  if (counter && !serviceKey.empty()) {
    encCountRegId =
        ZLMSecurity::encryptString(pushless ? *counter : *counter + *pushToken, serviceKey);
  }
  if (!encCountRegId) {
    fail(kProvision, kLocationNoRegistrationBlock);
    return;
  }
  const std::optional<std::string> devicePublicKey = Store::getSignaturePublicKey();
  if (!devicePublicKey) {
    fail(kProvision, kLocationNoDevicePublicKey);
    return;
  }
  if (pushless) {
    std::lock_guard lock(mutex_);
    pairType_ = kPairTypePushless;
  }

  auto body = newBody(kProvision);
  (*body)["id"] = *deviceId;
  (*body)["enc_count_reg_id"] = *encCountRegId;
  (*body)["device_type"] = kDeviceType;
  (*body)["session_id"] = *session;
  (*body)["public_key"] = *devicePublicKey;
  (*body)["finger_print"] = fingerprint;
  if (pushless) (*body)["pushless"] = "true";
  send(std::move(body), false, false, &ZLMOnboardingFlow::onProvisionAnswer);
}

void ZLMOnboardingFlow::onProvisionAnswer(std::optional<Json> claims, std::optional<Error> error) {
  if (!succeeded(kProvision, claims, error)) return;
  const std::optional<std::string> encSid = textOf(*claims, "enc_sid");
  if (encSid) {
    const std::optional<SecretBytes> psid =
        ZLMSecurity::decryptWithPrivateKey(ZLMBase64::initWithBase64EncodedString(*encSid));
    if (!psid || psid->empty()) {
      fail(kProvision, kLocationNoPasscode);
      return;
    }
    Store::setPsid(psid);
  }
  bool join = false;
  {
    std::lock_guard lock(mutex_);
    if (ended_ || cancelled_) return;
    if (encSid) gotOnboardNotification_ = true;
    gotProvisionResponse_ = true;
    if (gotOnboardNotification_ && !joined_) {
      joined_ = true;
      stopTimeoutTimerLocked();
      join = true;
    }
  }
  if (join) testOTP();
}

void ZLMOnboardingFlow::pairingPushReceived(const Json& pushPayload) {
  const std::optional<std::string> session = textOf(pushPayload, "session_id");
  bool join = false;
  {
    std::lock_guard lock(mutex_);
    if (ended_ || cancelled_ || !session || !sessionID_ || *session != *sessionID_) return;
    // Only the first signal counts; after the join every later one is late.
    if (gotOnboardNotification_) return;
    gotOnboardNotification_ = true;
    if (gotProvisionResponse_ && !joined_) {
      joined_ = true;
      stopTimeoutTimerLocked();
      join = true;
    }
  }
  if (join) testOTP();
}

bool ZLMOnboardingFlow::awaitsOnboardPush(const std::string& sessionId) const {
  std::lock_guard lock(mutex_);
  return !ended_ && !cancelled_ && !gotOnboardNotification_ && sessionID_ == sessionId;
}

void ZLMOnboardingFlow::testOTP() {
  ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "Started testOTP");
  const std::optional<std::string> deviceId = nonEmpty(Store::getDeviceID());
  if (!deviceId) {
    fail(kTestOTP, kLocationNoDeviceId);
    return;
  }
  // The passcode of the current counter without its first two digits; the security header of
  // this signed request takes the next one.
  const std::optional<std::string> passcode = Store::getCurrentOTP();
  if (!passcode || passcode->size() <= 2) {
    fail(kTestOTP, kLocationNoPasscode);
    return;
  }
  auto body = newBody(kTestOTP);
  (*body)["id"] = *deviceId;
  (*body)["otp"] = passcode->substr(2);
  {
    std::lock_guard lock(mutex_);
    (*body)["session_id"] = *sessionID_;
    (*body)["finger_print"] = *textOf(payLoad_, "deviceFp");
  }
  send(std::move(body), true, false, &ZLMOnboardingFlow::onTestOTPAnswer);
}

void ZLMOnboardingFlow::onTestOTPAnswer(std::optional<Json> claims, std::optional<Error> error) {
  if (!succeeded(kTestOTP, claims, error)) return;
  finalizeOnboarding();
}

void ZLMOnboardingFlow::finalizeOnboarding() {
  ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "Started finalizeOnboarding");
  const std::optional<std::string> deviceId = nonEmpty(Store::getDeviceID());
  if (!deviceId) {
    fail(kFinalize, kLocationNoDeviceId);
    return;
  }
  auto body = newBody(kFinalize);
  (*body)["id"] = *deviceId;
  {
    std::lock_guard lock(mutex_);
    (*body)["session_id"] = *sessionID_;
    (*body)["finger_print"] = *textOf(payLoad_, "deviceFp");
  }
  send(std::move(body), true, false, &ZLMOnboardingFlow::onFinalizeAnswer);
}

void ZLMOnboardingFlow::onFinalizeAnswer(std::optional<Json> claims, std::optional<Error> error) {
  if (!succeeded(kFinalize, claims, error)) return;
  std::optional<std::string> pushToken;
  {
    std::lock_guard lock(mutex_);
    if (ended_ || cancelled_) return;
    pushToken = pushToken_;
  }
  ZLMDefaults::setUDActivated(std::string(Store::kActivatedValue));
  // The paired state must survive the process, not wait for some later write.
  ZLMDefaults::synchronize();
  Store::setDeviceActiveKc();
  ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "Device active saved");
  Store::setDeviceToken(pushToken.value_or(kNoPushRegistrationId));
  if (auto dataCenter = ZLMCommunicationManager::sharedInstance().currentDataCenter()) {
    Store::setDataCenterIdentifier(std::move(dataCenter));
  }
  finish({std::move(claims), std::nullopt});
}

// --- plumbing ---

void ZLMOnboardingFlow::send(std::shared_ptr<Json> body, bool sign, bool ignoreSignature,
                             void (ZLMOnboardingFlow::*handler)(std::optional<Json>,
                                                                std::optional<Error>)) {
  if (!isActive()) return;
  // The queued request holds the flow, so a flow that nobody else holds still hears its answer.
  ZLMCommunicationManager::sharedInstance().connectServerWithDict(
      std::move(body), sign, ignoreSignature,
      [self = shared_from_this(), handler](std::optional<Json> claims, std::optional<Error> error) {
        if (!self->isActive()) return;
        ((*self).*handler)(std::move(claims), std::move(error));
      });
}

bool ZLMOnboardingFlow::succeeded(const char* requestType, const std::optional<Json>& claims,
                                  const std::optional<Error>& error) {
  if (error) {
    finish({std::nullopt, error});
    return false;
  }
  // Neither claims nor error: no token came, or the service unpaired the device (-21). Either
  // way the pairing did not happen, and the host must not read it as success.
  if (!claims) {
    fail(requestType, kLocationNoAnswer);
    return false;
  }
  if (!hasSuccessStatus(*claims)) {
    fail(requestType, kLocationNoSuccessStatus);
    return false;
  }
  return true;
}

void ZLMOnboardingFlow::fail(const char* requestType, int64_t location) {
  if (!isActive()) return;
  finish({std::nullopt, ZLMErrorBuilder::buildErrorWithGeneralCode(kPairingFailedCode, requestType,
                                                                   std::nullopt, location)});
}

void ZLMOnboardingFlow::finish(Outcome outcome) {
  {
    std::lock_guard lock(mutex_);
    if (ended_ || cancelled_) return;
    ended_ = true;
    stopTimeoutTimerLocked();
    outbox_.push_back(std::move(outcome));
  }
  deliver();
}

void ZLMOnboardingFlow::pairingTimeOut() {
  {
    std::lock_guard lock(mutex_);
    if (ended_ || cancelled_ || !timeoutTimer_) return;
  }
  // Built (and logged) outside the lock; it is dropped when the flow ends meanwhile.
  Error error = ZLMErrorBuilder::buildErrorWithGeneralCode(kTimeoutCode, std::nullopt, std::nullopt,
                                                           kTimeoutLocation);
  {
    std::lock_guard lock(mutex_);
    // Stopped, ended or cancelled meanwhile: the time-out is void.
    if (ended_ || cancelled_ || !timeoutTimer_) return;
    timeoutTimer_.reset();
    // The flow runs on: a signal that comes later still completes the pairing.
    outbox_.push_back({std::nullopt, std::move(error)});
  }
  deliver();
}

void ZLMOnboardingFlow::deliver() {
  {
    std::lock_guard lock(mutex_);
    // Before the start there is no completion yet: the start delivers what waits.
    if (delivering_ || !started_) return;  // a delivering thread takes ours too, in order
    delivering_ = true;
  }
  for (;;) {
    Outcome outcome;
    Completion completion;
    {
      std::lock_guard lock(mutex_);
      if (outbox_.empty()) {
        delivering_ = false;
        return;
      }
      outcome = std::move(outbox_.front());
      outbox_.pop_front();
      completion = completionBlock_;
      // After the outcome nothing more is said: let go of what the host's block holds.
      if (ended_ && outbox_.empty()) completionBlock_ = nullptr;
    }
    if (completion) completion(std::move(outcome.answer), std::move(outcome.error));
  }
}

bool ZLMOnboardingFlow::isActive() const {
  std::lock_guard lock(mutex_);
  return !ended_ && !cancelled_;
}

void ZLMOnboardingFlow::cancel(Error reason) {
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    stopTimeoutTimerLocked();
    // An outcome already decided (perhaps still waiting in the outbox) stands.
    if (!ended_) {
      ended_ = true;
      outbox_.push_back({std::nullopt, std::move(reason)});
    }
  }
  if (center_) center_->removeObserver(observer_);
  deliver();
}

void ZLMOnboardingFlow::startTimeoutTimerLocked(platform::SerialQueue& mainQueue) {
  // Armed at once from the calling thread rather than handed to the main queue first, so that
  // a stop can never come before the timer exists.
  std::weak_ptr<ZLMOnboardingFlow> weak = weak_from_this();
  timeoutTimer_ = mainQueue.after(kTimeout, [weak] {
    if (const auto self = weak.lock()) self->pairingTimeOut();
  });
}

void ZLMOnboardingFlow::stopTimeoutTimerLocked() {
  if (!timeoutTimer_) return;
  timeoutTimer_->cancel();
  timeoutTimer_.reset();
}

// --- views ---

std::optional<std::string> ZLMOnboardingFlow::sessionID() const {
  std::lock_guard lock(mutex_);
  return sessionID_;
}

std::optional<std::string> ZLMOnboardingFlow::flowType() const {
  std::lock_guard lock(mutex_);
  return flowType_;
}

std::optional<std::string> ZLMOnboardingFlow::flowTypeParams() const {
  std::lock_guard lock(mutex_);
  return flowTypeParams_;
}

std::vector<uint8_t> ZLMOnboardingFlow::publicKey() const {
  std::lock_guard lock(mutex_);
  return publicKey_;
}

int64_t ZLMOnboardingFlow::pairType() const {
  std::lock_guard lock(mutex_);
  return pairType_;
}

bool ZLMOnboardingFlow::isPrimary() const {
  std::lock_guard lock(mutex_);
  return isPrimary_;
}

bool ZLMOnboardingFlow::gotProvisionResponse() const {
  std::lock_guard lock(mutex_);
  return gotProvisionResponse_;
}

}  // namespace zlm
