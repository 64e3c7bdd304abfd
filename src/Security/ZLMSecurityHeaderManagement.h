// The store of the device's persistent state: identifiers, secrets, switches and small records,
// one keychain item each (ZLMBriskKeychain), which outlive the process and a reinstall of the
// host application. It creates the device fingerprint, the device key pair and the passcode
// counter on their first read, and hands out one-time passcodes.
//
// Stateless apart from the creation locks and the passcode listener. Every operation runs
// synchronously on its caller's thread and may be called from any thread.
//
// Setters take none to mean: delete the item; their keychain failures are not reported. Getters
// give none for an absent item and also while the keychain refuses reads (locked since start,
// missing entitlement); a refused or failed read never creates anything.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zelmor/SecretBytes.h"
#include "zelmor/platform/Clock.h"

namespace zlm {

class ZLMSecurityHeaderManagement {
 public:
  ZLMSecurityHeaderManagement() = delete;

  // Keychain item names.
  static constexpr const char* kSignaturePublicKey = "kcjjjjj";
  static constexpr const char* kDeviceFP = "kcaaaaa";
  static constexpr const char* kDeviceActiveKc = "kcffffff";
  static constexpr const char* kDeviceID = "kcdddddd";
  static constexpr const char* kDeviceToken = "kcDeviceToken";
  static constexpr const char* kDataCenterIdentifier = "kcDataCenterIdentifier";
  static constexpr const char* kPsid = "kcbbbbb";
  static constexpr const char* kKeepDeviceTrusted = "kcKeepDeviceTrusted";
  static constexpr const char* kOTPCounter = "kcccccc";
  // The hexadecimal text of "ZLMRDActivated", used as it stands.
  static constexpr const char* kRDActivated = "5a4c4d5244416374697661746564";
  static constexpr const char* kTimeStampJB = "time_stamp_jb";
  static constexpr const char* kOrganizations = "organizations";
  static constexpr const char* kDeviceAnalysis = "analysis";
  // The value of the activation copy.
  static constexpr const char* kActivatedValue = "ZLMactivated";

  // The device's public-key text (Base64 of its DER SubjectPublicKeyInfo). When none is stored,
  // generates the device key pair and stores its export first; none when that export fails.
  static std::optional<std::string> getSignaturePublicKey();
  static void setSignaturePublicKey(std::optional<std::string> publicKey);

  // The device fingerprint; made and stored when the device has none. None when the keychain
  // refuses or fails the read, or holds "". Every result, none included, goes to the log
  // context's cached fingerprint.
  static std::optional<std::string> getDeviceFP();
  static void setDeviceFP(const std::string& fingerprint);
  // Stores `fingerprint` unless a fingerprint is stored already, in one step that no other
  // thread or process comes between; the fingerprint that was there stays.
  static void addDeviceFP(const std::string& fingerprint);
  static void deleteFingerprint();

  // The activation copy: "ZLMactivated" under its own item.
  static void setDeviceActiveKc();
  static std::optional<std::string> getDeviceActiveKc();
  static void removeDeviceActiveKc();

  static std::optional<std::string> getDeviceID();
  static void setDeviceID(std::optional<std::string> deviceId);
  // Writes the device-ID item exactly as setDeviceID does (so spelled).
  static void settActivateRootDetection(std::optional<std::string> value);

  // The registration id the service last accepted.
  static std::optional<std::string> getDeviceToken();
  static void setDeviceToken(std::optional<std::string> token);
  // "US", "EU" or "AUS".
  static std::optional<std::string> getDataCenterIdentifier();
  static void setDataCenterIdentifier(std::optional<std::string> identifier);

  // The psid, a secret: kept in a wiping buffer on its way.
  static std::optional<SecretBytes> getPsid();
  static void setPsid(const std::optional<SecretBytes>& psid);

  // On stores the item's own name as its value; off deletes the item.
  static void setKeepDeviceStateAfterReinstall(bool keep);
  static bool getKeepDeviceStateAfterReinstall();

  // The counter text (16 lower-case hexadecimal digits); a random initial counter is stored and
  // given when none is stored. None when the keychain refuses or fails the read, or the stored
  // bytes are no text.
  static std::optional<std::string> getCurrentOTPCounter();
  static void setNextOTPCounter(std::optional<std::string> counter);
  // Stores the counter text; true when the keychain kept it (the passcodes rely on that).
  static bool storeOTPCounter(const std::string& counter);
  // One step on the counter that no other thread or process of the host comes between: `step`
  // gets the stored counter text (a random initial counter, which is stored whatever `step`
  // gives, when none is stored) and gives the text to store in its place, or none to keep it.
  // True once the keychain holds what the step decided, on storage; false when the read was
  // refused or failed (nothing is stored, `step` may not have run) or the store failed. `step`
  // runs under the keychain's locks: it must not call the keychain, log or call out.
  using CounterStep = std::function<std::optional<std::string>(const std::string& counter)>;
  static bool stepOTPCounter(const CounterStep& step);

  // Hears every passcode that getNextOTP hands out, none included, on getNextOTP's thread, after
  // every lock is released. One listener; an empty function removes it.
  using PasscodeListener = std::function<void(const std::optional<std::string>&)>;
  static void setPasscodeListener(PasscodeListener listener);
  // The next passcode (the counter advances), for a security header; told to the listener.
  static std::optional<std::string> getNextOTP();
  // The next passcode, for the host; tells nobody.
  static std::optional<std::string> getClickedNextOTP();
  // The passcode of the current counter, which does not advance.
  static std::optional<std::string> getCurrentOTP();

  // Nothing in the library marks the device as jailbroken: always false.
  static bool isDeviceJailBroken();

  // The root-detection switch; false when nothing usable is stored.
  static void setRDActivated(std::optional<bool> activated);
  static bool getRDActivated();
  // The time of the last posture computation, kept to the millisecond.
  static void setTimeStampJB(std::optional<platform::WallTime> time);
  static std::optional<platform::WallTime> getTimeStampJB();
  // The organization records (a JSON object of texts).
  static void setOrganizations(std::optional<nlohmann::ordered_json> organizations);
  static std::optional<nlohmann::ordered_json> getOrganizations();
  // The posture verdict as the caller encrypted it.
  static void setDeviceAnalysis(std::optional<std::string> analysis);
  static std::optional<std::string> getDeviceAnalysis();

  // HS256 tokens. An HS256 token of `dict` keyed with the device's public-key text; none when
  // `dict` is not a JSON object that serialises (valid UTF-8) or there is no public-key text.
  static std::optional<std::string> generateHashedPayloadWithDict(
      const nlohmann::ordered_json& dict);
  // Header {"type": "JWT", "alg": "HS256"}, payload and HMAC-SHA256 of the first two segments
  // joined by "." under `secret`, each in standard padded Base64, joined by ".".
  static std::string encodeJWTPayload(const nlohmann::ordered_json& payload,
                                      const std::string& secret);
  // The compact JSON text of `segment` in standard padded Base64; invalid UTF-8 in its texts is
  // replaced by U+FFFD.
  static std::string encodeSegment(const nlohmann::ordered_json& segment);
};

}  // namespace zlm
