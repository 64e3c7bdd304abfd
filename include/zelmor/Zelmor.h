// The one class through which the host drives the library. Nearly everything is a static
// member working on the process-wide instance (sharedInstance()) or on the library's other
// singletons; the host never creates a Zelmor itself.
//
// Threads: every call may be made from any thread and none blocks on the network. Completions
// and delegate calls run on the thread where their result arises: the caller's own thread for
// failures found before any asynchronous step, a transport thread for answers of the service,
// the push-permission test's background queue for what follows that test, and the library's
// main queue for the pairing time-out. No exception crosses this interface.
//
// Answers of the service (README.md tables every outcome): each answer's signature is checked
// with the service key before anything of it is acted on, whatever its "response_status"; one
// that does not verify completes with -10006 / -20012 and changes nothing: the device stays
// paired and the app-disabled flag, service key, passcode counter, posture verdict and
// organisations' posture switches stay as they were. Only the answers to "verify_activation_code",
// to "get_payload_response" of an unpaired device and to "ignore_device" are not checked, and
// an answer for which no key exists at all is acted on only by its status. A "response_status"
// that is neither a number nor the text of a whole number completes with -10010 / -20011. The
// posture verdict and the organisations' switches change only through verified answers; the
// passcode counter follows "otp_counter" only in a verified success, and only when it is decimal
// digits of a value below 2^56. An answer's changes are all made before the next request waiting
// in the library's queue is built, and before its completion runs.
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

#include "zelmor/ZLMError.h"
#include "zelmor/ZLMTypes.h"
#include "zelmor/ZLMUserSelectionObject.h"
#include "zelmor/ZelmorDelegate.h"
#include "zelmor/ZelmorExport.h"
#include "zelmor/platform/LocalAuthentication.h"
#include "zelmor/platform/NotificationCategories.h"
#include "zelmor/platform/TextView.h"

namespace zlm {

class ZLMPushManager;

class ZELMOR_EXPORT Zelmor {
 public:
  using ErrorCompletion = std::function<void(std::optional<Error> error)>;
  // (result, trust-level numbers or none, error or none). Results: 0 nothing to show (also every
  // failure), 1 show the pairing questions, 2 show them and pair with the answer, 3 paired as a
  // trusted device.
  using ServerPayloadCompletion =
      std::function<void(int64_t result, std::optional<nlohmann::ordered_json> trustLevels,
                         std::optional<Error> error)>;
  // (result, trust-level numbers or none, session information or none, error or none); the
  // results are those of ZLMRemoteNotificationResult (see handleRemoteNotification).
  using RemoteNotificationCompletion = std::function<void(
      int64_t result, std::optional<nlohmann::ordered_json> trustLevels,
      std::optional<nlohmann::ordered_json> sessionInfo, std::optional<Error> error)>;

  // The process-wide instance, created once (also under concurrent first calls): prints the SDK
  // version to the console, attaches the push manager and observes the app's lifecycle.
  static Zelmor& sharedInstance();

  // --- Start-up and configuration ---
  static void initWithAppID(const std::string& appId);  // mode ZLMMfaTypeAutomatic
  static void initWithAppID(const std::string& appId, uint64_t supportedMfa);
  static void setDataCenterIdentifier(uint64_t identifier);
  // Stores the switch; without a stored service key also selects the data center and asks the
  // service for its key ("get_api_token"). `completion` runs once: with that request's error or
  // none, or at once with none when a service key is stored.
  static void setRootDetection(bool on, uint64_t dataCenter, ErrorCompletion completion);
  // Switches debug mode on, whatever the argument; it stays on for the life of the process.
  static void setDebugMode(bool on);
  // Held weakly: the host keeps the delegate alive.
  static void setZelmorDelegate(const std::shared_ptr<ZelmorDelegate>& delegate);
  // The host's text view for the logger's on-screen echo, held strongly (none lets go of it).
  // The echo touches it only on the main queue; log records never reach it, and no operation of
  // the library echoes a message, so the view shows only what the host puts there.
  static void setLoggerTextView(std::shared_ptr<platform::TextView> textView);
  static bool isDeviceActive();
  static bool isDeviceTrusted();
  static bool getKeepTrustedDeviceAfterReinstall();
  static void setKeepTrustedDeviceAfterReinstall(bool keep);
  static std::optional<std::string> getDeviceId();
  // Erases the stored pairing state (the device deactivation).
  static void removeZelmorSDKLocalData();
  // The reinstall check that start-up runs for a device the user defaults do not call paired.
  static void wipeDataIfNeeded();
  // Lifecycle observers; the library registers them itself and they run on the main queue. The
  // notification's object is never read.
  static void handleEnteredBackground(const nlohmann::ordered_json& notification);
  static void handleWillEnterForeground(const nlohmann::ordered_json& notification);

  // --- Device payload ---
  // A payload with a new random value: a token signed by the device key once paired, Base64 of
  // the JSON before.
  static Result<std::string> generatePayload();
  // The payload carrying the user's selection, keeping the current random value.
  static Result<std::string> updateExistingPayloadWithUserSelection(
      const ZLMUserSelectionObject& selection);
  Result<std::string> fetchCurrentPaylod(const std::optional<ZLMUserSelectionObject>& selection);
  std::string getStringForSelection(const ZLMUserSelectionObject& selection);

  // --- Pairing entry and server payload ---
  // Each completion of this section runs once with its outcome. A pairing (pairing status 1,
  // setUserSelection, pairDevice, activateZelmorUsingActivationCode) of a device that is not
  // paired hears the time-out (-10004 / -20015, on the main queue) first when no onboard signal
  // came within 20 s, and its outcome later. Errors of the library's own besides the service's
  // and those of the pairing steps (README lists them all):
  //  -10001 / -20108  the pairing was replaced by a newer one before it ended;
  //  -10001 / -20109  setUserSelection with a trust level other than "IGNORE" while no pairing
  //                   waits for an answer (the last server payload's pairing status is not 3);
  //  -10013 / -20021  setUserSelection without a trust level.
  // setUserSelection with "IGNORE" completes with the outcome of the "ignore_device" request.
  //
  // setServerPayload checks the payload with the stored service key: one that does not decode or
  // fails the check completes with (0, none, -10012 / -20018) and changes nothing. With no key
  // stored the claims are used as they decode, except "doUnpair" and "postureAnalysis", which are
  // ignored: only a verified payload unpairs the device or sets the posture verdict. A
  // "pairingStatus" that is not 0 to 3, or not a whole number, completes with -10000 / -20017.
  static void setServerPayload(const std::optional<std::string>& serverPayload,
                               ServerPayloadCompletion completion);
  static void setUserSelection(const ZLMUserSelectionObject& selection, ErrorCompletion completion);
  static void postIDPAuthenticationStepWithDataCenter(uint64_t dataCenter,
                                                      ServerPayloadCompletion completion);
  void pairDevice(uint64_t trustLevel, ErrorCompletion completion);
  void activateZelmorUsingActivationCode(const std::optional<std::string>& activationCode,
                                         bool isPrimary, ErrorCompletion completion);

  // --- Device posture and delegate dispatch ---
  // 0: a stored organisation requires posture validation; 1: organisations are stored and none
  // does; 2: none is stored.
  static uint64_t getValidateDevicePostureStatus();
  // The next six-digit passcode for the user to type (the counter advances); "" while a stored
  // organisation requires posture validation; none when no passcode can be made (unpaired).
  static std::optional<std::string> getNextOneTimePasscode();
  // (passcode, result, error). Results (ZLMRestrictivePasscodeResult): 0 granted, with the
  // six-digit passcode and no error; 1 the service did not approve the device's posture; 2 the
  // device is offline; 3 the posture validation failed (its error), or no passcode could be made.
  // The passcode is "" with every result but 0, and then an error always comes with it.
  using RestrictivePasscodeCompletion =
      std::function<void(std::string passcode, int64_t result, std::optional<Error> error)>;
  // The next passcode for the user, handed out only while the device's posture stands approved:
  // with no organisation requiring posture validation at once; otherwise only online, after the
  // service approved the posture in its checked answer to a fresh validation (an answer without
  // a verdict is no approval). `completion` runs exactly once: on the caller's thread before
  // this returns, unless a validation is sent, then on the transport thread of its answer.
  // Besides the passcode that the validation request itself takes, the counter advances only for
  // a passcode handed out.
  static void getNextRestrictiveOneTimePasscode(RestrictivePasscodeCompletion completion);
  // Tells the delegate's didRefreshOneTimePasscode the six-digit form of a passcode taken for a
  // signed request or a log upload: only of an eight-digit passcode, and while a stored
  // organisation requires posture validation only when the device is online and its stored
  // verdict is "approve". Without that delegate member it logs one WARNING instead. Runs the
  // delegate on the caller's thread (the operation queue's, for signed requests), holding no
  // lock of the library.
  void sendDevOTP(const std::optional<std::string>& passcode);
  // Session information nested more than 64 levels deep reaches the delegate as none.
  void sendDevAuthTokenStatus(const std::optional<nlohmann::ordered_json>& sessionInfo,
                              const std::optional<Error>& error);
  void sendDevDeviceWasUntrusted();

  // --- Authentication tokens ---
  // Validates a token scanned from a QR code. Nothing is completed: the delegate's
  // authenticationTokenStatus hears (none, the error) on failure; on success the session of the
  // answer becomes sessionId(), and the delegate hears the answer's session information at once
  // and, while its status is still pending, once more with the final one. Both calls run on
  // transport threads.
  static void validateAuthenticationToken(const std::string& authenticationToken);
  // Sends the user's answer to the authentication request of sessionId(). Fails with general
  // code -10013 on the caller's thread, before any request, when the selection has neither an
  // action nor a trust level (location -20019) or no session is known (location -20111).
  // Otherwise `completion` runs exactly once on the answer's transport thread, after the delegate
  // heard the session information of an answer that carries a token status.
  static void setAuthenticationUserSelection(const ZLMUserSelectionObject& selection,
                                             ErrorCompletion completion);

  // --- Remote notifications ---
  // A user info is read only when it nests objects and arrays at most 64 levels deep; a deeper
  // one is refused unread, before anything copies, prints or walks it (measured without
  // recursion), and counts as a notification that holds nothing of the library's: not one of its
  // own, nothing to show, nothing sent, no error.
  // The notification category to register with the host's notification system: "auth", whose
  // banners carry the buttons "Authenticate" and "Cancel" (titled by the host's localised strings
  // "notification_confirm" and "notification_deny"). The first shape is for registration before
  // the user-notification framework, the second for that framework. Built afresh on each call.
  static std::vector<platform::UserNotificationCategory>
  getZelmorDeprecatedRemoteNotificationsCategories();
  static std::vector<platform::NotificationCategory> getZelmorRemoteNotificationsCategories();
  // The device token that the host's push registration gave, or none when push is not
  // available (the registration id then becomes "no_push"). A token is kept for the foreground
  // check; on a paired device a changed registration id is sent to the service.
  static void setRemoteNotificationsDeviceToken(const std::optional<std::vector<uint8_t>>& token);
  // Whether a notification (its user info) is one of the library's: "zelmorsdk" holds JSON text.
  static bool isRemoteNotificationFromZelmor(const nlohmann::ordered_json& userInfo);
  // Hands in one notification the host received (its user info, "aps" included). The completion
  // runs exactly once, on the calling thread when nothing is asked of the service, else on a
  // transport thread:
  //   ZLMRemoteNotificationResultAuthenticationRequest with the session information (the
  //     service's "hosting_app_data", "client_context" decoded from Base64 when it holds text)
  //     and, when the service asks them, the trust-level questions as ZLMTrustLevel numbers;
  //   ZLMRemoteNotificationResultAuthenticationCancelled, nothing else;
  //   ZLMRemoteNotificationResultNone for everything else: silent and onboard pushes, a push
  //     the library does not know, an unpaired device, and every failure (with its error).
  // The first notification handed in before any device payload was built builds one.
  static void handleRemoteNotification(const nlohmann::ordered_json& userInfo,
                                       RemoteNotificationCompletion completion);
  // A tap on a button of the library's banner (`identifier` "Authenticate" or "Cancel") for the
  // notification `userInfo`: the answer goes to the service. The completion runs exactly once,
  // with the request's error or none: on a transport thread once answered, on the calling thread
  // when nothing was sent (an unpaired device, a push that is not an authentication request, an
  // unknown identifier).
  static void handleActionWithIdentifier(const std::string& identifier,
                                         const nlohmann::ordered_json& userInfo,
                                         ErrorCompletion completion);

  // --- Forwards to the service ---
  void getDeviceInfo(ErrorCompletion completion);
  void getApiToken(ErrorCompletion completion);
  void ignoreDeviceWithInterval(const std::optional<std::string>& interval,
                                ErrorCompletion completion);
  void updateDeviceposture();
  std::string getPosture();
  std::string getNonce();
  void handleForgroundAfterDelay();
  // "2h" for unit 1 and count 2, "-1" for unit 6; none when either is not set or the unit is
  // above 6.
  std::optional<std::string> mergeIgnoreTypeAndInterval(uint64_t unit, int64_t count);

  // --- Log upload ---
  // (support id or none, error or none).
  using SendLogsCompletion =
      std::function<void(std::optional<std::string> supportId, std::optional<Error> error)>;
  // Uploads the log records for support to the current data center, with a security header.
  // `completion` runs exactly once. On success the records that went up are erased (records
  // written during the upload stay) and it gets the support id: the number the upload used in
  // its file name. On failure the logs stay and it gets the error; with no log file to send,
  // general code -10000 with location -20122, on the caller's thread before sendLogs returns;
  // the upload's own failures (README) on a transport thread.
  static void sendLogs(SendLogsCompletion completion);

  // --- Biometric prompt; nothing in the library calls these ---
  // Adds the dummy item (a generic password of service "fingerprint" holding
  // "DUMMY_ITEM_VALUE_ABC", readable when unlocked on this device only and only after the user
  // confirmed their presence) from the main queue, in the background; nothing reports the
  // outcome. When the keychain refuses the add with -25308 and the refused item can be deleted,
  // the add runs once more 1.0 s later on the library's clock, once per process; when it refuses
  // with -50, the existing item is read (which asks the user) and deleted once that read succeeds.
  static void addFingerprintDummyItem();
  // Asks the user to confirm their presence through `context` (one from a local-authentication
  // provider), showing `text`. With `shouldUsePasscodeFallback` biometrics or the device passcode
  // will do; without it biometrics only, and the context's fallback button is hidden (its title
  // set to ""). Exactly one callback runs, once, on the library's main queue, never inside this
  // call: `completionBlock` once the user is confirmed; `cancelBlock` with the context's error
  // when the user cancelled (-2), was not recognised (-1) or the system ended it (-4);
  // `failBlock` with the context's other errors, and with the error of domain "zelmor", code -1
  // when the context replied neither success nor an error, or when `context` is null. Below
  // platform generation 9 (DeviceProvider::platformGeneration; never with the Linux device) with
  // the fallback, `context` is not used: the dummy item is read, which asks the user with `text`,
  // and `failBlock` gets the "zelmor" error whose code is the keychain's status (-25300 when there
  // is no dummy item).
  static void generateFingerprintCallWithText(
      const std::string& text, const std::shared_ptr<platform::LocalAuthenticationContext>& context,
      bool shouldUsePasscodeFallback, std::function<void()> completionBlock,
      ErrorCompletion failBlock, ErrorCompletion cancelBlock);

  // --- Properties; every accessor is safe from any thread ---
  std::shared_ptr<ZelmorDelegate> delegate() const;
  std::optional<std::string> appID() const;
  void setAppID(std::optional<std::string> appId);
  ZLMPushManager& pushManager() const { return *pushManager_; }
  std::optional<std::string> activationCode() const;
  void setActivationCode(std::optional<std::string> code);
  std::optional<std::string> sessionId() const;
  void setSessionId(std::optional<std::string> sessionId);
  std::optional<std::string> randomNumberString() const;
  void setRandomNumberString(std::optional<std::string> random);
  int64_t currentFlowState() const { return currentFlowState_.load(); }
  void setCurrentFlowState(int64_t state) { currentFlowState_.store(state); }
  std::optional<std::vector<uint8_t>> deviceTokenFromApp() const;
  void setDeviceTokenFromApp(std::optional<std::vector<uint8_t>> token);

  Zelmor(const Zelmor&) = delete;
  Zelmor& operator=(const Zelmor&) = delete;

 private:
  Zelmor();

  mutable std::mutex mutex_;  // guards the members below up to currentFlowState_
  std::weak_ptr<ZelmorDelegate> delegate_;
  std::optional<std::string> appID_;
  std::optional<std::string> activationCode_;
  std::optional<std::string> sessionId_;
  std::optional<std::string> randomNumberString_;
  std::optional<std::vector<uint8_t>> deviceTokenFromApp_;
  std::atomic<int64_t> currentFlowState_{0};
  ZLMPushManager* pushManager_ = nullptr;  // the push manager's singleton, never destroyed
};

}  // namespace zlm
