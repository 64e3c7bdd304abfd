// The library's only client of the service: the request primitive with its envelope and answer
// handling, the heartbeat, the meta header, the base URL and the TLS trust decision, and the
// shared state that other parts of the library set and read. Its sources are split by concern:
// ZLMCommunicationManager.cpp (instance and shared state), +Envelope.cpp (requests, answers and
// the token wrappers), +Heartbeat.cpp, +MetaHeader.cpp, +Trust.cpp (base URL and pinning),
// +LogUpload.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Security/ZLMSecurity.h"
#include "zelmor/ZLMError.h"
#include "zelmor/platform/AuthenticationChallenge.h"
#include "zelmor/platform/HttpTransport.h"
#include "zelmor/platform/Keychain.h"
#include "zelmor/platform/Network.h"

namespace zlm {

class ZLMOnboardingFlow;
class ZLMOperation;

class ZLMCommunicationManager {
 public:
  // Answer claims or none, error or none; some outcomes carry neither.
  using Completion =
      std::function<void(std::optional<nlohmann::ordered_json> claims, std::optional<Error> error)>;
  using HeartbeatCompletion = std::function<void(nlohmann::ordered_json answer, bool success)>;

  // The process-wide instance, created once (also under concurrent first calls) with its
  // reachability monitor started and its one ZLMSecurity instance. Never destroyed.
  static ZLMCommunicationManager& sharedInstance();

  // --- Requests and answers ---
  // Queues one exchange and returns. The request is built on the operation queue's thread, where
  // "meta_header" (and for signed requests "security_header") are added to `request`; the caller
  // must not touch it afterwards. `completion` runs exactly once, on the exchange's transport
  // thread.
  void connectServerWithDict(std::shared_ptr<nlohmann::ordered_json> request, bool shouldSign,
                             bool shouldIgnoreServerSignature, Completion completion);
  std::optional<Error> checkAppDisabledStatus(const std::string& requestType, int64_t statusNum);
  void setPayLoadForServer(const std::optional<nlohmann::ordered_json>& payload);
  nlohmann::ordered_json payLoad() const;
  // Base64 of the device signature over `data`, or "invalid_signature" without a private key.
  std::string getSignatureForData(const std::vector<uint8_t>& data);
  // SHA-1 (`length` 20) or SHA-256 (`length` 32) of the text's UTF-8 bytes; none for any other
  // length.
  std::optional<std::vector<uint8_t>> hashFromString(const std::string& text, int64_t length);
  // The 20 bytes of SHA-1 of `data`.
  std::vector<uint8_t> hash1FromData(const std::vector<uint8_t>& data);
  // Takes the white space and line breaks off both ends of `text`, then every "{" and "}" off
  // both ends, and gives what remains from its first "{" to its last "}", both included; none
  // when no "}" follows the first "{". So a text that is one object gives none, and the object
  // inside gives itself only when something follows it.
  std::optional<std::string> extractBodyFromJSONString(const std::string& text);

  // Compact RS256 token of `claims`, signed by the device private key; none when that fails.
  static std::optional<std::string> jwtEncode(const nlohmann::ordered_json& claims);
  // {"header": ..., "payload": ...} without any check; none (and an ERROR line) when malformed.
  static std::optional<nlohmann::ordered_json> jwtDecodeWithoutVerification(const std::string& jwt);
  // Exactly three parts, JSON header and claims, "alg" "RS256", and a signature that verifies with
  // `key` (a PKCS#1 public key). The algorithm is never taken from the token.
  static bool jwtVerfiyPayload(const std::string& jwt, const platform::KeyRef& key);
  static std::optional<nlohmann::ordered_json> decodeJwt(const std::string& jwt);

  // --- Heartbeat ---
  // Queues a heartbeat; `completion` runs once on the transport thread, or on the operation
  // queue's thread when the exchange could not be started.
  void pingServerForRequestType(const std::string& requestType, int32_t tryNumber,
                                HeartbeatCompletion completion);

  // --- Request operations (+Requests.cpp) ---
  // Each builds its body in the service's key order (ending before the first absent value),
  // probes with a heartbeat first where the service demands it, and completes once on a
  // transport thread, or on the caller's thread when nothing was sent.
  void updateDeviceTokenWithEncCountRegId(const std::string& encCountRegId,
                                          const std::string& deviceType, Completion completion);
  // A push without session id asks with none: the body ends after "random".
  void getSessionInfo(const std::optional<std::string>& sessionId,
                      const std::optional<std::string>& random, bool isSilent,
                      Completion completion);
  void validateUserInput(const std::string& sessionId, bool fromBanner, bool isPrimary,
                         bool isTrusted, const std::string& actionType,
                         const std::optional<std::string>& username,
                         const std::optional<std::string>& ignoreInterval, Completion completion);
  void validateAuthenticationToken(const std::string& authenticationToken, Completion completion);
  void getPayloadFromServerCompletionBlock(Completion completion);
  void getDeviceInfoAndSync(Completion completion);
  void getApiTokenAndSync(Completion completion);
  using PostureCompletion = std::function<void(std::optional<nlohmann::ordered_json> claims,
                                               std::string echo, std::optional<Error> error)>;
  void validateDevicePostureAndSync(const std::string& echo, PostureCompletion completion);
  void ignoreDeviceWithInterval(const std::optional<std::string>& interval,
                                const std::optional<std::string>& activationCode,
                                std::function<void(std::optional<Error> error)> completion);

  // --- Authentication-token polling (+TokenPolling.cpp) ---
  // Begins a new wait for the token session's final status, superseding any earlier wait: with
  // push permitted it polls after 10 s on the main queue unless a push answer delivered first,
  // without at once. Pending answers poll again 2 s later, at most 105 polls. The final
  // "hosting_app_data" goes to Zelmor::sendDevAuthTokenStatus on a transport thread, once per
  // wait, and only while the wait is the newest. Every end of the polling (final status, no
  // status, an error, the 105th pending answer) clears the waiting flag. Returns at once.
  void authenticationTokenInfoSwitch(const std::string& tokenSessionId);
  // Polls at once on behalf of the newest wait when it is for `tokenSessionId`; for another
  // session it becomes the newest wait's polling (the waiting flag is left as it is).
  void getAuthenticationTokenInfo(const std::string& tokenSessionId);
  // One poll with `pollBody` for the newest wait, when that is for `tokenSessionId`, the flag is
  // set and fewer than 105 pending answers came; otherwise nothing is sent.
  void getAuthenticationTokenInfoPolling(const nlohmann::ordered_json& pollBody,
                                         const std::string& tokenSessionId);
  // "WEB_USER_SELECTION" and "PENDING_PUSH_VERIFICATION": a token status whose final one is
  // still to come.
  static bool isPendingTokenStatus(const nlohmann::ordered_json& status);
  // The session information for the host: a copy of the claims' "hosting_app_data", {} when they
  // have none; none when it is there and is no map.
  static std::optional<nlohmann::ordered_json> tokenSessionInformation(
      const nlohmann::ordered_json& claims);

  // --- Log upload (+LogUpload.cpp) ---
  // Heartbeat for "send_logs", then one POST to `url` whose body is a zip archive holding `data`
  // as its one deflated entry, signed by the device key (or "invalid_signature" without one),
  // with a security header of the next passcode when `withSecurityHeader` asks and one can be
  // made. Returns at once. `completion` runs exactly once, on a transport thread: with
  // ({"support_id": the log id of this upload}, none) when the answer is a token whose
  // "response_status" is 0 or absent, else with (none, the error): the transport's own error, or
  // one of "ZLMErrorDomain" whose underlying code is one of the locations below.
  void sendLogsToServerURL(const std::string& url, const std::vector<uint8_t>& data,
                           bool withSecurityHeader, Completion completion);
  // The archive of the latest upload (replaced by each); none before the first.
  std::optional<std::vector<uint8_t>> archive() const;
  // The heartbeat failed: general code -10009, response code -23.
  static constexpr int64_t kLogUploadHeartbeatLocation = -20120;
  // The answer had no data: -10011.
  static constexpr int64_t kLogUploadNoAnswerLocation = -20005;
  // The answer's "response_status" is not 0: -10010 with the status as response code.
  static constexpr int64_t kLogUploadStatusLocation = -20006;
  // The answer is no token, or its "response_status" no whole number: -10010.
  static constexpr int64_t kLogUploadNotATokenLocation = -20121;
  // The archive could not be made; nothing was sent: -10000.
  static constexpr int64_t kLogUploadNotBuiltLocation = -20123;

  // --- Pairing (+Onboarding.cpp) ---
  // Heartbeat, then a new pairing flow. The call replaces the pairing in progress (a start whose
  // heartbeat is on its way, or a flow): that one goes no further, and its completion, unless it
  // has heard its outcome already, hears -10001 with location ZLMOnboardingFlow::kLocationReplaced
  // on this call's thread. A failed heartbeat completes with -10009 (response code -23, location
  // -20003) on a transport thread; the flow's completions are passed on as they come.
  void startOnboardingFlowWithActivationCode(const std::string& activationCode,
                                             const std::optional<std::string>& pushToken,
                                             bool createSecurityHeader, bool isPrimary,
                                             Completion completion);
  std::shared_ptr<ZLMOnboardingFlow> onboardingFlow() const;

  // --- Meta header and network state ---
  nlohmann::ordered_json metaHeader();
  static bool isOnline();
  static std::optional<std::string> getNetworkType();
  static std::string getNetworkInfo();
  static nlohmann::ordered_json getIPAddress();

  // --- Base URL and trust ---
  // May set currentDataCenter when the activation code decides.
  static std::optional<std::string> getDatacenterURL(
      const std::optional<std::string>& activationCode);
  // The pin check of one server: its chain evaluation, then its leaf key against the two pins of
  // the device's data center.
  bool deepInspectTrust(const platform::ServerTrust& trust);
  // What every exchange hands the transport as its trust decision.
  platform::TrustDecision trustDecision();
  // Answers the challenge of a connection that the host opened itself (`connection`, which is
  // not looked at) through the challenge's sender, on the calling thread and holding no lock:
  // it continues without a credential only for a server-trust challenge whose chain passed its
  // evaluation (kProceed or kUnspecified: a trusted chain, valid now, naming the host) and whose
  // leaf key passes deepInspectTrust; every other challenge is cancelled, a client-certificate
  // challenge among them. A challenge without a sender is not answered.
  void connection(
      const void* connection,
      const platform::AuthenticationChallenge& willSendRequestForAuthenticationChallenge);
  // The same answer.
  void doAuthenticationChallenge(const platform::AuthenticationChallenge& challenge);

  // --- Shared state; every accessor is safe from any thread ---
  std::optional<std::string> appId() const;
  void setAppId(std::optional<std::string> appId);
  std::optional<std::string> sessionId() const;
  void setSessionId(std::optional<std::string> sessionId);
  std::optional<std::string> localDeviceFp() const;
  void setLocalDeviceFp(std::optional<std::string> fingerprint);
  std::optional<std::string> currentDataCenter() const;
  void setCurrentDataCenter(std::optional<std::string> dataCenter);
  bool isDebugMode() const { return debugMode_.load(); }
  void setIsDebugMode(bool on) { debugMode_.store(on); }
  bool deviceJailbroken() const { return false; }  // nothing sets it
  bool waitingForTokenStatus() const { return waitingForTokenStatus_.load(); }
  void setWaitingForTokenStatus(bool waiting) { waitingForTokenStatus_.store(waiting); }
  int64_t getAuthenticationTokenPollingCounter() const { return pollingCounter_.load(); }
  void setGetAuthenticationTokenPollingCounter(int64_t n) { pollingCounter_.store(n); }
  std::optional<std::string> currentTokenSessionID() const;
  void setCurrentTokenSessionID(std::optional<std::string> id);
  std::optional<std::string> appVersion() const;
  std::optional<std::string> sdkVersion() const;
  std::optional<std::string> osVersion() const;

  ZLMSecurity& security() { return *security_; }
  std::shared_ptr<platform::Reachability> reachability() const { return reachability_; }

  // Set by the facade: told once for every answer that unpaired the device (status -21), after
  // the device was deactivated, on the exchange's transport thread and outside every lock.
  void setUntrustListener(std::function<void()> listener);

 private:
  ZLMCommunicationManager();

  // Token waits (+TokenPolling.cpp). Each authenticationTokenInfoSwitch begins a new wait; the
  // 10 s step and the polling of a wait act only while it is the newest, and the awaited status
  // is claimed under tokenMutex_, so exactly one path delivers a wait's result.
  struct TokenPolling;
  // One log upload (+LogUpload.cpp): builds its request and starts its exchange on the operation
  // queue's thread; its answer completes `op` and the upload. False when nothing was sent (the
  // archive could not be made); the caller then completes both.
  struct LogUpload;
  bool startUpload(const std::shared_ptr<ZLMOperation>& op,
                   const std::shared_ptr<LogUpload>& upload);
  // The "get_session_info" answer's part in a token wait: while a status is awaited, claims it
  // (so the polling cannot deliver as well) and hands the claims' "hosting_app_data" to the
  // facade. Any thread; never called with a lock held.
  void deliverTokenStatusFromPush(const nlohmann::ordered_json& claims);

  mutable std::mutex mutex_;  // guards the optional texts below and payLoad_
  std::optional<std::string> currentDataCenter_;
  std::optional<std::string> currentTokenSessionID_;
  std::optional<std::string> appVersion_;
  std::optional<std::string> sdkVersion_;
  std::optional<std::string> osVersion_;
  nlohmann::ordered_json metaHeader_ = nlohmann::ordered_json::object();
  nlohmann::ordered_json payLoad_ = nlohmann::ordered_json::object();
  std::function<void()> untrustListener_;              // guarded by mutex_
  std::shared_ptr<ZLMOnboardingFlow> onboardingFlow_;  // guarded by mutex_
  std::optional<std::vector<uint8_t>> archive_;        // guarded by mutex_
  std::atomic<bool> debugMode_{false};
  std::atomic<bool> waitingForTokenStatus_{false};
  std::atomic<int64_t> pollingCounter_{0};
  // Orders every change that the token waits make to waitingForTokenStatus_, pollingCounter_ and
  // currentTokenSessionID_ (taken before mutex_, never while holding it).
  std::mutex tokenMutex_;
  uint64_t tokenWait_ = 0;  // guarded by tokenMutex_: the number of the newest wait
  const std::unique_ptr<ZLMSecurity> security_;
  const std::shared_ptr<platform::Reachability> reachability_;
};

}  // namespace zlm
