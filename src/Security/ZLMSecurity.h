// The library's security services: the text cipher of log records and organisation data, the
// device key pair and its public-key text, the device signature, the security header of signed
// requests, the restrictive-push unscrambler, the passcode probe, the device fingerprint and the
// root test.
//
// Everything runs synchronously on the caller's thread and may be called from any thread. Nothing
// throws; failures give no value, as each declaration says. Of the log lines, only the text
// cipher's failed-cipher line is this class's own (the keychain wrapper, which some operations
// reach, logs refused reads). The communication manager owns the one instance, which builds every
// security header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelmor/SecretBytes.h"
#include "zelmor/ZLMError.h"
#include "zelmor/platform/Keychain.h"
#include "zelmor/platform/LocalAuthentication.h"

// Writes the DER length of `length` to `out` and returns the number of bytes written (1 to 9):
// below 128 one byte holding it, otherwise 0x80 + k followed by `length` as k bytes big-endian,
// k the least number of bytes that hold it. `out` must hold 9 bytes; with `out` null only the
// count is returned.
extern "C" size_t ZELMOR_encodeLength(uint8_t* out, size_t length);

namespace zlm {

class ZLMSecurity {
 public:
  ZLMSecurity() = default;
  ZLMSecurity(const ZLMSecurity&) = delete;
  ZLMSecurity& operator=(const ZLMSecurity&) = delete;

  // --- Text cipher of log records and organisation data ---
  //
  // Each call builds the device-bound password afresh (getLogsSecKey) and runs ZLMAESCrypt with
  // it; log records and organisation data share that password. They run on the caller's thread;
  // the logger calls aesEncryptLogs for every record from whatever thread logs.

  // Base64 ciphertext of a log record, or "" when it cannot be encrypted (no identifier for
  // vendor yet: the failed cipher creation is logged).
  static std::string aesEncryptLogs(std::string_view plaintext);
  // The plaintext of one stored log line, or none when it does not decrypt under the current
  // password (written under another identifier for vendor, say) or is not UTF-8.
  static std::optional<std::string> aesDecryptLogs(const std::string& line);
  // The same for an organisation record or the posture analysis.
  static std::string aesEncryptOrg(std::string_view plaintext);
  static std::optional<std::string> aesDecryptOrg(const std::string& ciphertext);

  // The device-bound password: the identifier for vendor followed by the host's bundle
  // identifier, obfuscated with the deployment's log-password word. None when either identifier
  // is missing. Never stored; a new identifier for vendor makes earlier data unreadable.
  static std::optional<SecretBytes> getLogsSecKey();
  // Each byte of `text` combined by exclusive or with the bytes of `key`, taken in turn and
  // starting over after the last. Every resulting byte is kept, zero bytes included. An empty key
  // leaves the text as it is.
  static std::string obfuscate(const std::string& text, const std::string& key);

  // --- Device key pair ---
  //
  // An RSA-2048 pair kept as two permanent key items of the platform keychain, accessible after
  // the first unlock on this device only. Tags are the ASCII bytes of these texts, without a
  // terminating zero; the temporary export item's tag carries one trailing zero byte.
  static constexpr char kPrivateKeyTag[] = "com.zelmor.sdk.sid_privatekey";
  static constexpr char kPublicKeyTag[] = "com.zelmor.sdk.sid_publickey";
  static constexpr char kExportKeyTag[] = "com.zelmor.sdk.publicprivatekey";

  // Deletes the existing pair, then generates a new one, so that the two look-ups below can
  // never find halves of different pairs. Generations and deletions are serialised with each
  // other. A failed generation shows only in that the pair is then missing.
  static void generateKeyPair();
  // Deletes the private, then the public key item; silent when there is none.
  static void deleteKeyPair();
  // The key stored under `tag` (the stored bytes), or none when there is none or the keychain
  // refuses (locked, missing entitlement). The reference belongs to the caller.
  static std::optional<platform::KeyRef> getKeyWithIdentifier(const std::vector<uint8_t>& tag);
  static std::optional<platform::KeyRef> getPrivateKeyRef();
  static std::optional<platform::KeyRef> getPublicKeyRef();
  // The PKCS#1 RSAPublicKey DER of `key` (of either half), obtained by adding the key as the
  // temporary export item and deleting it again. None without a key, or when the keychain refuses
  // the add twice (a leftover temporary item is removed and the add retried once). Exports are
  // serialised: concurrent callers never disturb each other's temporary item.
  static std::optional<std::vector<uint8_t>> getKeyBitsFromKey(
      const std::optional<platform::KeyRef>& key);
  // The same bits as getKeyBitsFromKey, taken from `key` in memory: nothing is written to or
  // removed from the keychain. None without a key or when `key.der` is not exact PKCS#1 DER of
  // an RSA key of its class (what the keychain's add refuses). Any thread.
  static std::optional<std::vector<uint8_t>> publicKeyBitsOf(
      const std::optional<platform::KeyRef>& key);
  // The Base64 text (standard alphabet, "=" padding, no line breaks) of the DER
  // SubjectPublicKeyInfo with the rsaEncryption identifier around `keyBits`, taken as they are:
  // 392 characters for RSA-2048. Never fails.
  static std::string getX509FormattedPublicKey(const std::vector<uint8_t>& keyBits);
  // The device's public-key text (as getX509FormattedPublicKey), or none without a public key.
  static std::optional<std::string> publicKeyString();
  // Sets the private key item's accessibility to after-first-unlock-this-device-only when it
  // exists. Nothing in the library calls it.
  static void updatePrivateKeyAccessibility();

  // --- Device signature ---

  // The RSASSA-PKCS1-v1_5 SHA-256 signature of `data` by `privateKey` (PKCS#1 RSAPrivateKey DER),
  // as many bytes as the key's modulus (256 for RSA-2048). None when the key does not parse or
  // OpenSSL refuses, and also when the signature does not verify under the key's own public half
  // (a damaged key): a caller never receives bytes that are not a valid signature.
  static std::optional<std::vector<uint8_t>> getSignatureBytes(const std::vector<uint8_t>& data,
                                                               const platform::KeyRef& privateKey);
  // The SHA-256 digest of `data` (32 bytes).
  static std::vector<uint8_t> getHashBytes(const std::vector<uint8_t>& data);

  // --- Security header ---

  // The security header of a signed request or a log upload, or none without `otp` (then nothing
  // else happens: neither the location service nor the device-state store is asked). Entries, in
  // this order, ending before the first absent value: "id" (the device ID), "otp", "finger_print"
  // (the device fingerprint, created when the keychain has none), "ts" (local wall time of the
  // environment's clock as yyyy-MM-dd HH:mm:ss.SSS), "tz" (the local offset from UTC as +hhmm or
  // -hhmm), "device_location" (the location service's dictionary). An unpaired device gets {}.
  // "ts" and "tz" follow the process's time zone (TZ is read again on every call) and never the
  // locale: always ASCII digits of the Gregorian calendar. `withAnimation` has no effect.
  std::optional<nlohmann::ordered_json> asyncSecurityHeaderWithOtp(
      const std::optional<std::string>& otp, bool withAnimation);
  // The location dictionary that the last header build read (none when it had no fix); every
  // build replaces it.
  std::optional<nlohmann::ordered_json> deviceLocation() const;
  void setDeviceLocation(std::optional<nlohmann::ordered_json> location);

  // --- Restrictive push, passcode probe, fingerprint ---

  // The key word of the restriction flag's keystream; the service scrambles with the same word.
  static constexpr char kRestrictivePushKeyWord[] = "zqv";

  // The restriction flag of an authentication push: `scrambled` Base64-decoded (characters
  // outside the alphabet are skipped, "=" ends it), each byte i combined by exclusive or with
  // byte i mod 20 of HMAC-SHA1(key: kRestrictivePushKeyWord, message: the device fingerprint).
  // None without a fingerprint or when the result is not UTF-8; empty input gives "".
  static std::optional<std::string> decryptPushRestrictive(const std::string& scrambled);
  // Whether the device has a passcode: false below platform generation 8.0 (compared numerically,
  // component by component) without touching the keychain; otherwise whether the keychain accepts
  // a when-passcode-set-this-device-only probe item (also true while the device is locked). The
  // probe item never outlives the call; probes are serialised, so concurrent callers agree.
  static bool deviceHasPasscode();
  // Stores a new device fingerprint of 20 letters and digits through the device-state store.
  static void generateDeviceFingerprint();

  // --- Root test ---
  //
  // The answer is {"checkJB": number, "jbError": text}. "checkJB" is
  // rootCheckExpectedValue(a, b) when no marker of platform::Environment::rootMarkers() exists
  // (each marker path taken below its `root`), and -1 when one does; "jbError" is "" for a clean
  // device, else "jailbreak file found", "jailbreak folder found" or both joined by ", ". Never
  // none; the answer is optional for callers that must treat a missing one as rooted.
  static std::optional<nlohmann::ordered_json> isDeJaBr(int32_t a, int32_t b);
  // The challenge rule shared with the posture analysis. With x = uint32(a) * 0x9E3779B1 and
  // y = uint32(b) * 0x85EBCA77 (arithmetic mod 2^32), h = x ^ rotl32(y, 16), then
  // h ^= h >> 15, h *= 0x2C1B3C6D, h ^= h >> 12; the value is h >> 8. It is an integer in
  // [0, 2^24), so it is exact in single precision for every input and never equals the -1 of a
  // found marker.
  static double rootCheckExpectedValue(int32_t a, int32_t b);
  // The largest difference between "checkJB" (read as a float) and the expected value that still
  // counts as a clean device.
  static constexpr double kRootCheckTolerance = 0.25;
  // The configured marker lists, as configured (not yet taken below the root).
  static std::vector<std::string> getPathlist();
  static std::vector<std::string> getDirectoriesList();

  // --- Service key and raw RSA (ZLMSecurity+ServiceKey.cpp) ---
  //
  // The service's RSA public key is a keychain key item under the tag kKCPublicKey (its ASCII
  // bytes) holding PKCS#1 key bits; ZLMSecKeyWrapper stores and finds it. Raw RSA is RSA without
  // padding in both directions: a text is laid at the start of one block, zero bytes after it.
  static constexpr char kKCPublicKey[] = "kckkkkk";

  // The PKCS#1 key bits inside the Base64 SubjectPublicKeyInfo `b64` (characters outside the
  // alphabet are skipped, "=" ends it). None for "", for text whose header does not strip, and
  // for key bits that are not a PKCS#1 RSAPublicKey: a malformed key never reaches a store.
  static std::optional<std::vector<uint8_t>> iOSPublicKeyWithB64(const std::string& b64);
  // The bytes after the rsaEncryption header of a DER SubjectPublicKeyInfo: SEQUENCE, the
  // AlgorithmIdentifier {rsaEncryption, NULL}, BIT STRING without unused bits; the lengths are
  // skipped, not checked. None for empty data, any other header, or data that ends inside it.
  static std::optional<std::vector<uint8_t>> stripPublicKeyHeader(const std::vector<uint8_t>& spki);
  // Stores `keyBits` under `identifier`, replacing the key there; the old key stays when the new
  // bits are none, are not a PKCS#1 RSAPublicKey, or cannot be stored.
  static void storeKeyInKeychain(const std::optional<std::vector<uint8_t>>& keyBits,
                                 const std::string& identifier);
  // Base64 (standard alphabet, padded, no line breaks) of the raw RSA encryption of the text's
  // bytes to the PKCS#1 key `keyBits` (344 characters for RSA-2048). None when the key does not
  // parse, the text is longer than a block, or OpenSSL refuses.
  static std::optional<std::string> encryptString(const std::string& text,
                                                  const std::vector<uint8_t>& keyBits);
  // The text (UTF-8, up to the first zero byte) of the raw RSA decryption of `data` by the
  // device private key. None without a private key, when OpenSSL refuses (a value not below the
  // modulus) or the text is not UTF-8. Input longer than the key's block prints the console line
  // "Could not decrypt.  Packet too large." and gives none; shorter input counts as a number.
  // The text comes in a wiping buffer: it is the psid when it comes from "enc_sid".
  static std::optional<SecretBytes> decryptWithPrivateKey(const std::vector<uint8_t>& data);

  // --- Keychain forwards (ZLMBriskKeychain); nothing in the library calls them ---

  // Saves `value` under `identifier`; nothing happens without a value.
  static void storeInKeychain(const std::optional<std::string>& value,
                              const std::string& identifier);
  // The stored text, "error" when the keychain refuses the read, or none.
  static std::optional<std::string> getFromKeychain(const std::string& identifier);
  static void resetKeychainIdentifier(const std::string& identifier);

  // --- Biometric prompt (ZLMSecurity+Biometrics.cpp); nothing in the library calls it ---
  //
  // The host reaches both through the facade (Zelmor::addFingerprintDummyItem and
  // Zelmor::generateFingerprintCallWithText), whose header gives their contracts.

  // The dummy item: a generic password of service kFingerprintService (and no account), value
  // kFingerprintDummyValue, readable when unlocked on this device only and after the user
  // confirmed their presence.
  static constexpr char kFingerprintService[] = "fingerprint";
  static constexpr char kFingerprintDummyValue[] = "DUMMY_ITEM_VALUE_ABC";
  // The error of a prompt that ends without the platform's own error.
  static constexpr char kPromptErrorDomain[] = "zelmor";
  static constexpr char kPromptErrorDescription[] =
      "Cannot recieve fingerprint. User canceled or fingerprint\\passcode incorrect";

  static void addFingerprintDummyItem();
  void generateFingerprintCallWithText(
      const std::string& text, const std::shared_ptr<platform::LocalAuthenticationContext>& context,
      bool shouldUsePasscodeFallback, std::function<void()> completionBlock,
      std::function<void(std::optional<Error> error)> failBlock,
      std::function<void(std::optional<Error> error)> cancelBlock);

 private:
  mutable std::mutex mutex_;
  std::optional<nlohmann::ordered_json> deviceLocation_;  // guarded by mutex_
};

}  // namespace zlm
