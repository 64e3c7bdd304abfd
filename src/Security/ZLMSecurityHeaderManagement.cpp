#include "Security/ZLMSecurityHeaderManagement.h"

#include <chrono>
#include <limits>
#include <mutex>
#include <vector>

#include "Categories/ZLMBase64.h"
#include "Categories/ZLMJsonParser.h"
#include "Categories/ZLMUtf8.h"
#include "Other/ZLMLogContext.h"
#include "Security/ZLMBriskKeychain.h"
#include "Security/ZLMCommonHMAC.h"
#include "Security/ZLMGenerateOtpModel.h"
#include "Security/ZLMSecurity.h"

namespace zlm {
namespace {

using Store = ZLMSecurityHeaderManagement;

// Each guards the first creation of one value, so that threads racing on a fresh device agree on
// one fingerprint and one key pair (the counter is made inside its keychain step). Nothing logs
// or calls out while holding them.
std::mutex gFingerprintMutex;
std::mutex gKeyPairMutex;

// The mutex covers replacing and copying the function, not calling it.
struct Listener {
  std::mutex mutex;
  Store::PasscodeListener function;  // guarded by mutex
};

// Created on first use and never destroyed, so a thread still asking for a passcode while the
// process exits finds a live mutex.
Listener& passcodeListener() {
  static Listener* const listener = new Listener();
  return *listener;
}

// A text item; a refused read counts as no value.
std::optional<std::string> readText(const char* key) {
  auto value = ZLMBriskKeychain::loadValueForKey(key);
  // The refusal arrives as a text equal to kLoadError, so an item that holds this very text also
  // reads as none.
  if (value && *value == ZLMBriskKeychain::kLoadError) return std::nullopt;
  return value;
}

void writeText(const char* key, const std::optional<std::string>& value) {
  if (value) {
    ZLMBriskKeychain::saveValue(*value, key);
  } else {
    ZLMBriskKeychain::deleteValueForKey(key);
  }
}

// True only for the not-found status. Any other failure counts as present, which keeps the getters
// from replacing a value they merely cannot read.
bool isMissing(const char* key) {
  return ZLMBriskKeychain::itemStatus(key) == platform::kKeychainItemNotFound;
}

// Archived items hold JSON text in standard Base64. Only this store writes them.
std::optional<nlohmann::ordered_json> readArchived(const char* key) {
  const auto text = readText(key);
  if (!text) return std::nullopt;
  // A stored text with a line break at its end, for example, decodes to the same bytes but is
  // encoded again without the break, and is therefore refused below.
  const std::vector<uint8_t> bytes = ZLMBase64::dataWithBase64EncodedString(*text);
  // The decoder skips what is not Base64; only text that it would write itself is taken.
  if (ZLMBase64::ZLMbase64Encoding(bytes) != *text) return std::nullopt;
  return ZLMJsonParser::parse(bytes);
}

void writeArchived(const char* key, const std::optional<nlohmann::ordered_json>& value) {
  if (!value) {
    ZLMBriskKeychain::deleteValueForKey(key);
    return;
  }
  // The replace handler puts a substitute character for bytes that are not UTF-8, where the
  // default handler would throw.
  const std::string text =
      value->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  ZLMBriskKeychain::saveValue(ZLMBase64::ZLMbase64Encoding({text.begin(), text.end()}), key);
}

}  // namespace

// --- Device key pair ---

std::optional<std::string> ZLMSecurityHeaderManagement::getSignaturePublicKey() {
  if (auto text = ZLMBriskKeychain::loadValueForKey(kSignaturePublicKey)) {
    // Must return here: generating would delete a pair that may still be in use.
    if (*text == ZLMBriskKeychain::kLoadError) return std::nullopt;
    return text;
  }
  {
    std::lock_guard lock(gKeyPairMutex);
    // Looked up again under the lock, since another thread may have stored the key after the first
    // look. Generation and storing both stay inside the lock, so a waiting thread finds the
    // finished text. A missing text item alone leads to a new pair, even if the old key items
    // still exist.
    if (isMissing(kSignaturePublicKey)) {
      ZLMSecurity::generateKeyPair();
      // No export stores nothing, so the next call tries again.
      setSignaturePublicKey(ZLMSecurity::publicKeyString());
    }
  }
  // Read back instead of returning the exported text, so a key text that was not stored is not
  // handed out.
  return readText(kSignaturePublicKey);
}

void ZLMSecurityHeaderManagement::setSignaturePublicKey(std::optional<std::string> publicKey) {
  writeText(kSignaturePublicKey, publicKey);
}

// --- Device fingerprint ---

std::optional<std::string> ZLMSecurityHeaderManagement::getDeviceFP() {
  ZLMKeychainResponse response = ZLMBriskKeychain::loadDeviceFp();
  // Only a missing item is created; other failures fall through and end as none.
  if (response.valueStatus() == platform::kKeychainItemNotFound) {
    {
      std::lock_guard lock(gFingerprintMutex);
      if (isMissing(kDeviceFP)) ZLMSecurity::generateDeviceFingerprint();
    }
    // Loaded again whichever thread created the item, so racing callers all return the stored one.
    response = ZLMBriskKeychain::loadDeviceFp();
  }
  std::optional<std::string> fingerprint;
  if (response.valueStatus() == platform::kKeychainSuccess && response.value() &&
      !response.value()->empty()) {
    fingerprint = response.value();
  }
  // Passed on even when it is none, so the log context follows the latest read. The mutex is
  // already released here.
  ZLMLogContext::shared().setLocalDeviceFp(fingerprint);
  return fingerprint;
}

void ZLMSecurityHeaderManagement::setDeviceFP(const std::string& fingerprint) {
  ZLMBriskKeychain::saveValue(fingerprint, kDeviceFP);
}

void ZLMSecurityHeaderManagement::addDeviceFP(const std::string& fingerprint) {
  ZLMBriskKeychain::exchangeValue(
      kDeviceFP, [&fingerprint](const std::optional<std::string>& current) {
        return current ? std::nullopt : std::optional<std::string>(fingerprint);
      });
}

void ZLMSecurityHeaderManagement::deleteFingerprint() {
  ZLMBriskKeychain::deleteValueForKey(kDeviceFP);
}

// --- Plain texts ---

void ZLMSecurityHeaderManagement::setDeviceActiveKc() {
  ZLMBriskKeychain::saveValue(kActivatedValue, kDeviceActiveKc);
}

std::optional<std::string> ZLMSecurityHeaderManagement::getDeviceActiveKc() {
  return readText(kDeviceActiveKc);
}

void ZLMSecurityHeaderManagement::removeDeviceActiveKc() {
  ZLMBriskKeychain::deleteValueForKey(kDeviceActiveKc);
}

std::optional<std::string> ZLMSecurityHeaderManagement::getDeviceID() {
  return readText(kDeviceID);
}

void ZLMSecurityHeaderManagement::setDeviceID(std::optional<std::string> deviceId) {
  writeText(kDeviceID, deviceId);
}

void ZLMSecurityHeaderManagement::settActivateRootDetection(std::optional<std::string> value) {
  writeText(kDeviceID, value);
}

std::optional<std::string> ZLMSecurityHeaderManagement::getDeviceToken() {
  return readText(kDeviceToken);
}

void ZLMSecurityHeaderManagement::setDeviceToken(std::optional<std::string> token) {
  writeText(kDeviceToken, token);
}

std::optional<std::string> ZLMSecurityHeaderManagement::getDataCenterIdentifier() {
  return readText(kDataCenterIdentifier);
}

void ZLMSecurityHeaderManagement::setDataCenterIdentifier(std::optional<std::string> identifier) {
  writeText(kDataCenterIdentifier, identifier);
}

std::optional<SecretBytes> ZLMSecurityHeaderManagement::getPsid() {
  return ZLMBriskKeychain::loadSecretForKey(kPsid);
}

void ZLMSecurityHeaderManagement::setPsid(const std::optional<SecretBytes>& psid) {
  if (psid) {
    ZLMBriskKeychain::saveSecret(*psid, kPsid);
  } else {
    ZLMBriskKeychain::deleteValueForKey(kPsid);
  }
}

// The item's presence is the flag: true stores the key's own name as its value, false deletes the
// item.
void ZLMSecurityHeaderManagement::setKeepDeviceStateAfterReinstall(bool keep) {
  writeText(kKeepDeviceTrusted,
            keep ? std::optional<std::string>(kKeepDeviceTrusted) : std::nullopt);
}

bool ZLMSecurityHeaderManagement::getKeepDeviceStateAfterReinstall() {
  // A missing or refused item is an empty optional, which compares unequal to the text and so
  // gives false.
  return readText(kKeepDeviceTrusted) == kKeepDeviceTrusted;
}

std::optional<std::string> ZLMSecurityHeaderManagement::getDeviceAnalysis() {
  return readText(kDeviceAnalysis);
}

void ZLMSecurityHeaderManagement::setDeviceAnalysis(std::optional<std::string> analysis) {
  writeText(kDeviceAnalysis, analysis);
}

// --- Passcode counter and passcodes ---

std::optional<std::string> ZLMSecurityHeaderManagement::getCurrentOTPCounter() {
  std::optional<std::string> counter;
  const bool read = stepOTPCounter([&counter](const std::string& text) {
    counter = text;
    return std::nullopt;
  });
  if (!read || !counter || !ZLMUtf8::isValid(*counter)) return std::nullopt;
  return counter;
}

void ZLMSecurityHeaderManagement::setNextOTPCounter(std::optional<std::string> counter) {
  writeText(kOTPCounter, counter);
}

bool ZLMSecurityHeaderManagement::storeOTPCounter(const std::string& counter) {
  return stepOTPCounter([&counter](const std::string&) { return counter; });
}

bool ZLMSecurityHeaderManagement::stepOTPCounter(const CounterStep& step) {
  const int32_t status = ZLMBriskKeychain::exchangeValue(
      kOTPCounter, [&step](const std::optional<std::string>& stored) -> std::optional<std::string> {
        if (stored) return step(*stored);
        // A first counter is stored even when the step keeps it.
        std::string initial = ZLMGenerateOtpModel::otpCounterToHexString(
            ZLMGenerateOtpModel::generateInitialOtpCounter());
        std::optional<std::string> next = step(initial);
        return next ? std::move(next) : std::move(initial);
      });
  return status == platform::kKeychainSuccess;
}

// An empty function ends the notifications. A getNextOTP call that has already copied the old
// listener may still call it after this returns.
void ZLMSecurityHeaderManagement::setPasscodeListener(PasscodeListener listener) {
  Listener& l = passcodeListener();
  std::lock_guard lock(l.mutex);
  l.function = std::move(listener);
}

// The listener runs on the caller's thread before the passcode is returned, and is also told when
// there is none.
std::optional<std::string> ZLMSecurityHeaderManagement::getNextOTP() {
  std::optional<std::string> passcode = ZLMGenerateOtpModel::getNextOtpString();
  PasscodeListener listener;
  {
    Listener& l = passcodeListener();
    std::lock_guard lock(l.mutex);
    // Copied so that the call happens outside the lock; a listener that calls setPasscodeListener
    // would otherwise deadlock on this non-recursive mutex.
    listener = l.function;
  }
  if (listener) listener(passcode);
  return passcode;
}

// Takes the next passcode just as getNextOTP does, but without telling the listener.
std::optional<std::string> ZLMSecurityHeaderManagement::getClickedNextOTP() {
  return ZLMGenerateOtpModel::getNextOtpString();
}

std::optional<std::string> ZLMSecurityHeaderManagement::getCurrentOTP() {
  return ZLMGenerateOtpModel::getCurrentOtpString();
}

bool ZLMSecurityHeaderManagement::isDeviceJailBroken() {
  return false;
}

// --- Archived items ---

void ZLMSecurityHeaderManagement::setRDActivated(std::optional<bool> activated) {
  writeArchived(kRDActivated,
                activated ? std::optional<nlohmann::ordered_json>(*activated) : std::nullopt);
}

// A deleted item and a stored false both read as false, so callers cannot tell them apart. A
// stored number counts as true unless it is zero.
bool ZLMSecurityHeaderManagement::getRDActivated() {
  const auto value = readArchived(kRDActivated);
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0;
  return false;
}

void ZLMSecurityHeaderManagement::setTimeStampJB(std::optional<platform::WallTime> time) {
  std::optional<nlohmann::ordered_json> value;
  if (time) {
    // The cast drops fractions of a millisecond, so a time read back can differ slightly from the
    // one set.
    value = std::chrono::duration_cast<std::chrono::milliseconds>(time->time_since_epoch()).count();
  }
  writeArchived(kTimeStampJB, value);
}

std::optional<platform::WallTime> ZLMSecurityHeaderManagement::getTimeStampJB() {
  const auto value = readArchived(kTimeStampJB);
  // A fractional number such as 1.5 is refused, not rounded.
  if (!value || !value->is_number_integer()) return std::nullopt;
  const int64_t millis = value->get<int64_t>();
  // Beyond what the clock's own duration holds is no date this store wrote.
  constexpr auto kLimit =
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::WallTime::duration::max())
          .count();
  // The check has to precede the cast to the clock's own unit, which multiplies and could
  // overflow. With a 64-bit nanosecond clock the limit is 9223372036854 milliseconds.
  if (millis > kLimit || millis < -kLimit) return std::nullopt;
  return platform::WallTime(
      std::chrono::duration_cast<platform::WallTime::duration>(std::chrono::milliseconds(millis)));
}

void ZLMSecurityHeaderManagement::setOrganizations(
    std::optional<nlohmann::ordered_json> organizations) {
  writeArchived(kOrganizations, organizations);
}

std::optional<nlohmann::ordered_json> ZLMSecurityHeaderManagement::getOrganizations() {
  auto value = readArchived(kOrganizations);
  // The setter stores any JSON value, but only an object is returned; an array, for example, reads
  // back as none.
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// --- HS256 tokens ---

std::optional<std::string> ZLMSecurityHeaderManagement::generateHashedPayloadWithDict(
    const nlohmann::ordered_json& dict) {
  // Both checks on the dictionary come before the key is fetched, because getSignaturePublicKey
  // may generate a key pair and an unusable dictionary should not cause that.
  if (!dict.is_object()) return std::nullopt;
  try {
    (void)dict.dump();  // throws on text that is not UTF-8
  } catch (const nlohmann::ordered_json::exception&) {
    return std::nullopt;
  }
  const auto secret = getSignaturePublicKey();
  if (!secret) return std::nullopt;
  return encodeJWTPayload(dict, *secret);
}

// The signature covers the exact bytes of "header.payload", so the text that was signed is reused
// in the result instead of being encoded a second time.
std::string ZLMSecurityHeaderManagement::encodeJWTPayload(const nlohmann::ordered_json& payload,
                                                          const std::string& secret) {
  // A list of pairs that each start with a text becomes an object, and the ordered type keeps
  // "type" before "alg", so the first segment is the same in every token.
  const nlohmann::ordered_json header = {{"type", "JWT"}, {"alg", "HS256"}};
  const std::string signingInput = encodeSegment(header) + "." + encodeSegment(payload);
  const auto signature = ZLMCommonHMAC::HMACWithAlgorithm(
      std::vector<uint8_t>(signingInput.begin(), signingInput.end()), kCCHmacAlgSHA256, secret);
  return signingInput + "." + ZLMBase64::ZLMbase64Encoding(signature);
}

// Indent -1 gives JSON without line breaks or extra spaces. Text that is not UTF-8 is replaced
// here, so a direct call of encodeJWTPayload does not throw on it, whereas
// generateHashedPayloadWithDict has already turned such a payload away.
std::string ZLMSecurityHeaderManagement::encodeSegment(const nlohmann::ordered_json& segment) {
  const std::string json =
      segment.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return ZLMBase64::ZLMbase64Encoding({json.begin(), json.end()});
}

}  // namespace zlm
