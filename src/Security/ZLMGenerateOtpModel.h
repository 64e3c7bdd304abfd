// HOTP one-time passcodes (RFC 4226: HMAC-SHA1, dynamic truncation) whose key, the seed, is
// derived on every use from the device fingerprint and the psid, and whose moving factor is the
// counter kept by the device-state store. Also the random text of the device payload.
//
// The seed rule mixes in the deployment's constants M, B and D
// (platform::Environment::shared().deployment().seedM, .seedB, .seedD), which the service uses
// alike. Constants are usable when M > 0, B >= 0, D > 0 and the largest share the rule can reach,
// min(M - 1, 255) + B, stays below D and within 32 bits; with any other constants no seed, and so
// no passcode, is made.
//
// Passcodes, the psid and the seed never reach a log record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "zelmor/SecretBytes.h"

namespace zlm {

class ZLMGenerateOtpModel {
 public:
  ZLMGenerateOtpModel() = delete;

  // The HOTP of `movingFactor` under the seed of `psid` and `fingerPrint`, `codeDigits` decimal
  // digits zero-filled on the left. With `addChecksum` the RFC 4226 checksum digit follows them.
  // A `truncationOffset` from 0 to 3 replaces the dynamic offset; any other value keeps it.
  // None when the psid or the fingerprint is none or "", when `codeDigits` is outside 1 to 8, or
  // when the seed constants are not usable. Any thread; takes no lock.
  static std::optional<std::string> generateOTPWithPSID(
      const std::optional<SecretBytes>& psid, uint64_t movingFactor, int64_t codeDigits,
      bool addChecksum, int64_t truncationOffset, const std::optional<std::string>& fingerPrint);

  // The counter text: 16 lower-case hexadecimal digits of the counter's 64 bits.
  static std::string otpCounterToHexString(int64_t counter);
  // Reads a counter text: 1 to 16 hexadecimal digits of either case and nothing else (no sign,
  // blank or "0x"); the 64 bits are handed back as signed. None for any other text.
  static std::optional<int64_t> hexStringToOtpCounter(const std::string& text);
  // The counter after `counter`: counter + 1 from 0 up to 2^56 - 1; 2^56 - 1 and every value
  // outside 0 .. 2^56 - 2 give 0.
  static int64_t otpCounterPlusOne(int64_t counter);
  // A random initial counter from 0 to 18,014,396,353,609,728.
  static int64_t generateInitialOtpCounter();
  // 32 lower-case hexadecimal characters of 16 secure random bytes.
  static std::string generateSecureRandom();

  // The three operations below read the device-state store and hold the generator's lock while
  // they read, advance, compute or store the counter. Any thread. Their own log lines are written
  // after the lock is released; the keychain wrapper logs a refused counter read from inside it.
  //
  // The passcode (8 digits) of the stored counter plus one. The counter is advanced and stored
  // first: the passcode is handed out only when the store kept the new counter,
  // so no two callers ever get a passcode of one counter value. None, with the counter untouched,
  // when no psid is stored ("Cannot create OTP - seed is nil" at ERROR), when the counter cannot
  // be read, when its stored text is not a counter text (ERROR), or when the store does not keep
  // the new counter. None, with the counter used up, when no passcode can be computed (no
  // fingerprint, unusable seed constants; ERROR).
  static std::optional<std::string> getNextOtpString();
  // The passcode (8 digits) of the stored counter, which is neither advanced nor stored. None,
  // silently, when no psid is stored or the counter cannot be read; none, logged at ERROR, when
  // the stored text is not a counter text or no passcode can be computed.
  static std::optional<std::string> getCurrentOtpString();
  // Stores the counter text of `value`, so that the next passcode is the one of value + 1. False
  // when `value` is outside 0 .. 2^56 - 1 or the store does not keep it.
  static bool resynchronizeCounter(int64_t value);

 private:
  // Covers every read, advance and store of the counter made by the operations above.
  static std::mutex& counterMutex();
};

// Derives the seed of a fingerprint and a psid into `dest`: the first n bytes of the fingerprint
// followed by the psid's bytes from index n on, then a NUL, where n = p * min(fpLen, psidLen) / D
// and p = (fp[fp[0] mod fpLen] mod M) + B, every byte taken as unsigned. Since p < D, n is below
// both lengths and the seed is exactly psidLen bytes long, ending with the psid's last byte.
// Returns the seed's length (without the NUL). None, with `dest` untouched, when a pointer is
// null, a length is 0, `destSize` is below psidLen + 1, or the seed constants are not usable.
// The caller wipes `dest` when done. Any thread.
std::optional<size_t> ZELMOR_generateSid(uint8_t* dest, size_t destSize, const uint8_t* fp,
                                         size_t fpLen, const uint8_t* psid, size_t psidLen);

// HMAC-SHA1 of `message` under `key` into the 20 bytes at `out`. Either length may be 0 (its
// pointer may then be null). Allocates nothing and cannot fail. Any thread.
void ZELMOR_hmac_sha1(const uint8_t* key, size_t keyLength, const uint8_t* message,
                      size_t messageLength, uint8_t* out);

}  // namespace zlm
