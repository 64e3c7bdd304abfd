// One pairing of the device with a user account: "verify_activation_code", "provision",
// "test_otp" and "finalize_onboarding" through the communication manager's request primitive,
// the wait for the onboard signal between "provision" and "test_otp", the 20 s time-out, and the
// paired state stored on success.
//
// The onboard signal is either an "enc_sid" in the provision answer (pushless pairing) or an
// onboard push for the flow's session, which the push manager announces in-process as
// "pairingPushReceived" (object: the push payload without its "sid", which the push manager has
// stored as the psid). Whichever of the provision answer and the signal comes second sends
// "test_otp" (the join). The join is one state change under the flow's lock: "test_otp" goes out
// exactly once, and a repeated or late signal changes nothing.
//
// Completions. The completion hears (answer or none, error or none), at most twice: once with
// the time-out error (-10004, location -20015) when no signal came within 20 s of the start of
// a device that is not paired (the flow runs on), and once with the outcome. The outcome is the
// finalize answer with no error on success, and otherwise always an error: the request's own
// error (transport, mapped service status), or general code -10001 with one of the locations
// below and the request type of the step. Calls never overlap and come in the order in which
// the flow decided them, on the thread where the result arose (a transport thread, the main
// queue for the time-out, the thread posting "pairingPushReceived"); a call may also come on
// the thread that is delivering the flow's earlier result. No lock of the flow is held then.
//
// A cancelled flow (cancel(), which the communication manager calls on the flow it replaces)
// stops its time-out and observer and ignores the answers of requests still queued; its
// completion hears the reason given to cancel() as the outcome, unless the outcome was decided
// already (a flow cancelled before it starts hears it when it starts). A flow that nobody holds
// stays alive while one of its requests is queued; its time-out and observer do not keep it
// alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Communication/ZLMCommunicationManager.h"
#include "zelmor/ZLMError.h"
#include "zelmor/platform/NotificationCenter.h"
#include "zelmor/platform/SerialQueue.h"

namespace zlm {

class ZLMOnboardingFlow : public std::enable_shared_from_this<ZLMOnboardingFlow> {
 public:
  using Completion = ZLMCommunicationManager::Completion;

  static constexpr auto kTimeout = std::chrono::seconds(20);
  static constexpr char kPairingPushReceived[] = "pairingPushReceived";
  static constexpr char kDeviceType[] = "iPhone";
  static constexpr char kNoPushRegistrationId[] = "no_push";

  // General code -10001 locations of the failures this flow reports itself.
  // A step's answer carried no claims: it was no token, or its status -21 unpaired the device.
  static constexpr int64_t kLocationNoAnswer = -20100;
  // A step's answer has no "response_status", or one that is not 0.
  static constexpr int64_t kLocationNoSuccessStatus = -20101;
  // The device payload lacks a non-empty "deviceFp" or "random"; nothing was sent.
  static constexpr int64_t kLocationNoPayload = -20102;
  // There is no device id: the verify answer brought none ("id"), or none is stored.
  static constexpr int64_t kLocationNoDeviceId = -20103;
  // The verify answer brought no "session_id".
  static constexpr int64_t kLocationNoSessionId = -20104;
  // "enc_count_reg_id" cannot be made: no usable service key in the verify answer
  // ("public_key"), or no passcode counter.
  static constexpr int64_t kLocationNoRegistrationBlock = -20105;
  // The device's public-key text cannot be had (no key pair can be made or exported).
  static constexpr int64_t kLocationNoDevicePublicKey = -20106;
  // No passcode for "test_otp": no psid is stored (the onboard push brought no "sid"), or the
  // provision answer's "enc_sid" does not decrypt.
  static constexpr int64_t kLocationNoPasscode = -20107;
  // A newer pairing replaced this one before it ended (no request type).
  static constexpr int64_t kLocationReplaced = -20108;

  // A new flow, observing "pairingPushReceived" on the environment's notification centre until
  // it is cancelled or destroyed.
  static std::shared_ptr<ZLMOnboardingFlow> create();
  ~ZLMOnboardingFlow();
  ZLMOnboardingFlow(const ZLMOnboardingFlow&) = delete;
  ZLMOnboardingFlow& operator=(const ZLMOnboardingFlow&) = delete;

  // Starts the pairing: arms the time-out unless the device is paired and sends
  // "verify_activation_code" (signed when `createSecurityHeader`). `pushType` is the initial
  // pair type (0). `isPrimary` also becomes true when the payload's first "pairingAnswers" entry
  // is "IS_PRIMARY". A flow starts once; later calls do nothing. A flow cancelled before its start
  // sends nothing and completes with the reason. Any thread; returns once the request is queued (or
  // the payload check failed, which completes on the calling thread).
  void startOnboardingFlowWithActivationCode(const std::string& activationCode,
                                             const std::optional<std::string>& pushToken,
                                             int64_t pushType, bool createSecurityHeader,
                                             bool isPrimary, const nlohmann::ordered_json& payLoad,
                                             Completion completion);

  // The onboard-push input of the join: counts when the payload's "session_id" is the flow's
  // session id (none before the verify answer). Any thread; the observer calls it.
  void pairingPushReceived(const nlohmann::ordered_json& pushPayload);
  // Whether an onboard push for `sessionId` would be the flow's signal now: the flow runs, has
  // that session id and has had no signal yet. Any thread.
  bool awaitsOnboardPush(const std::string& sessionId) const;

  // Ends the flow; its outcome, unless already decided, is `reason`. Any thread; only the first
  // call counts. The completion runs on the calling thread (or that of a delivery in progress).
  void cancel(Error reason);

  // Read-only views of the flow's state; any thread.
  std::optional<std::string> sessionID() const;
  std::optional<std::string> flowType() const;
  std::optional<std::string> flowTypeParams() const;
  std::vector<uint8_t> publicKey() const;  // the service key bits of the verify answer
  // 0 as started, 1 after a successful verify answer, 2 "push", 3 pushless.
  int64_t pairType() const;
  bool isPrimary() const;
  // The provision answer succeeded.
  bool gotProvisionResponse() const;

 private:
  struct Outcome {
    std::optional<nlohmann::ordered_json> answer;
    std::optional<Error> error;
  };

  ZLMOnboardingFlow() = default;

  void verifyActivationCode();
  void provision();
  void testOTP();
  void finalizeOnboarding();
  void onVerifyAnswer(std::optional<nlohmann::ordered_json> claims, std::optional<Error> error);
  void onProvisionAnswer(std::optional<nlohmann::ordered_json> claims, std::optional<Error> error);
  void onTestOTPAnswer(std::optional<nlohmann::ordered_json> claims, std::optional<Error> error);
  void onFinalizeAnswer(std::optional<nlohmann::ordered_json> claims, std::optional<Error> error);

  // Sends one request; the answer goes to `handler` while the flow is neither ended nor
  // cancelled.
  void send(std::shared_ptr<nlohmann::ordered_json> body, bool sign, bool ignoreSignature,
            void (ZLMOnboardingFlow::*handler)(std::optional<nlohmann::ordered_json>,
                                               std::optional<Error>));
  // True when the step's answer is a success; otherwise ends the flow with its failure.
  bool succeeded(const char* requestType, const std::optional<nlohmann::ordered_json>& claims,
                 const std::optional<Error>& error);
  // Ends the flow with -10001 and `location`.
  void fail(const char* requestType, int64_t location);
  // Ends the flow with `outcome` (the last completion) unless it has ended already.
  void finish(Outcome outcome);
  void pairingTimeOut();
  // Calls the completion with every queued outcome, one at a time and outside the lock.
  void deliver();
  bool isActive() const;

  void startTimeoutTimerLocked(platform::SerialQueue& mainQueue);
  void stopTimeoutTimerLocked();

  mutable std::mutex mutex_;
  // Everything below but the two set once in create() is guarded by mutex_.
  bool gotProvisionResponse_ = false;
  bool gotOnboardNotification_ = false;
  bool joined_ = false;     // "test_otp" was sent
  bool started_ = false;    // start was called
  bool ended_ = false;      // the outcome is decided
  bool cancelled_ = false;  // replaced or cancelled: no completion any more
  std::optional<std::string> sessionID_;
  std::optional<std::string> flowType_;
  std::optional<std::string> flowTypeParams_;
  std::vector<uint8_t> publicKey_;
  std::optional<std::string> pushToken_;
  std::string activationCode_;
  nlohmann::ordered_json payLoad_ = nlohmann::ordered_json::object();
  int64_t pairType_ = 0;
  bool shouldCreateSecurityHeader_ = false;
  bool isPrimary_ = false;
  std::shared_ptr<platform::TimerHandle> timeoutTimer_;
  Completion completionBlock_;
  std::deque<Outcome> outbox_;  // decided, not yet delivered
  bool delivering_ = false;     // a thread is running deliver()

  std::shared_ptr<platform::NotificationCenter> center_;  // set once in create()
  platform::NotificationCenter::Token observer_ = 0;      // set once in create()
};

}  // namespace zlm
