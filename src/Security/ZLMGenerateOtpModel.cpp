#include "Security/ZLMGenerateOtpModel.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "Categories/ZLMHex.h"
#include "Other/ZLMLogger.h"
#include "Security/ZLMCommonHMAC.h"
#include "Security/ZLMSecureRandom.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "zelmor/platform/Environment.h"

namespace zlm {

namespace {

constexpr const char* kClassName = "ZLMGenerateOtpModel";
constexpr int64_t kCounterLimit = (int64_t{1} << 56) - 1;
constexpr int64_t kPasscodeDigits = 8;
constexpr int32_t kPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
constexpr size_t kHmacSha1Length = 20;

struct SeedConstants {
  int32_t m;
  int32_t b;
  uint64_t d;
};

// The constants are refused as a whole, not per fingerprint: whether a device can make passcodes
// must not depend on which fingerprint it happened to draw. The share p = (byte mod M) + B is
// largest for the byte min(M - 1, 255); it has to fit the 32 bits the service computes it in and
// stay below D, so that n = p * min(lengths) / D stays inside both texts.
std::optional<SeedConstants> usableSeedConstants() {
  const auto deployment = platform::Environment::shared().sharedDeployment();
  const SeedConstants c{deployment->seedM, deployment->seedB, deployment->seedD};
  if (c.m <= 0 || c.b < 0 || c.d == 0) return std::nullopt;
  const int64_t largestShare = int64_t{std::min(c.m - 1, 255)} + c.b;
  if (largestShare > std::numeric_limits<int32_t>::max()) return std::nullopt;
  if (static_cast<uint64_t>(largestShare) >= c.d) return std::nullopt;
  return c;
}

// RFC 4226 section 5.3 and the checksum of its reference code (Luhn over `digits` digits).
uint32_t checksumDigit(uint64_t number, int64_t digits) {
  static constexpr uint32_t kDoubled[] = {0, 2, 4, 6, 8, 1, 3, 5, 7, 9};
  bool doubled = true;
  uint32_t total = 0;
  for (int64_t i = 0; i < digits; ++i) {
    const auto digit = static_cast<uint32_t>(number % 10);
    number /= 10;
    total += doubled ? kDoubled[digit] : digit;
    doubled = !doubled;
  }
  const uint32_t rest = total % 10;
  return rest == 0 ? 0 : 10 - rest;
}

std::optional<std::string> passcodeFor(const std::optional<SecretBytes>& psid, int64_t counter,
                                       const std::optional<std::string>& fingerprint) {
  // Nothing in the generator fails by chance (the HMAC cannot fail), so a refusal is final and
  // asking again would give the same answer.
  return ZLMGenerateOtpModel::generateOTPWithPSID(psid, static_cast<uint64_t>(counter),
                                                  kPasscodeDigits, false, -1, fingerprint);
}

// The seed's scratch space, zero-filled as the derivation asks and wiped when it goes. A seed is
// as long as its psid, so every real one fits the stack part and a passcode allocates nothing.
class SeedBuffer {
 public:
  explicit SeedBuffer(size_t size) : size_(size), heap_(size > kOnStack ? size : 0) {}
  ~SeedBuffer() {
    if (heap_.empty()) detail::wipeBytes(onStack_.data(), size_);
  }
  SeedBuffer(const SeedBuffer&) = delete;
  SeedBuffer& operator=(const SeedBuffer&) = delete;

  uint8_t* data() { return heap_.empty() ? onStack_.data() : heap_.data(); }
  size_t size() const { return size_; }

 private:
  static constexpr size_t kOnStack = 256;
  size_t size_;
  std::array<uint8_t, kOnStack> onStack_{};
  SecretBytes heap_;
};

enum class Outcome { kPasscode, kNoCounter, kUnreadableCounter, kNoSeed };

// The stored counter. None for a refused read (which the keychain wrapper has logged) and for a
// text that is not a counter text. REQUIRES: the generator's lock.
std::optional<int64_t> readCounter(Outcome* outcome) {
  const auto text = ZLMSecurityHeaderManagement::getCurrentOTPCounter();
  if (!text) {
    *outcome = Outcome::kNoCounter;
    return std::nullopt;
  }
  const auto counter = ZLMGenerateOtpModel::hexStringToOtpCounter(*text);
  if (!counter) *outcome = Outcome::kUnreadableCounter;
  return counter;
}

// Called after the generator's lock is released.
void logOutcome(Outcome outcome) {
  if (outcome == Outcome::kUnreadableCounter) {
    ZLM_LOG(ZLMLogLevelError, kClassName, "",
            "Cannot create OTP - the stored counter is not a counter text");
  } else if (outcome == Outcome::kNoSeed) {
    ZLM_LOG(ZLMLogLevelError, kClassName, "",
            "Cannot create OTP - no fingerprint or unusable seed constants");
  }
}

// One atomic, durable write; true once it reached storage. REQUIRES: the generator's lock.
bool storeCounter(int64_t counter) {
  return ZLMSecurityHeaderManagement::storeOTPCounter(
      ZLMGenerateOtpModel::otpCounterToHexString(counter));
}

}  // namespace

std::optional<size_t> ZELMOR_generateSid(uint8_t* dest, size_t destSize, const uint8_t* fp,
                                         size_t fpLen, const uint8_t* psid, size_t psidLen) {
  if (dest == nullptr || fp == nullptr || psid == nullptr || fpLen == 0 || psidLen == 0) {
    return std::nullopt;
  }
  // The seed is always exactly psidLen bytes (see the header), plus its NUL.
  if (destSize <= psidLen) return std::nullopt;
  const auto constants = usableSeedConstants();
  if (!constants) return std::nullopt;

  const uint8_t selector = fp[fp[0] % fpLen];
  const auto share = static_cast<uint64_t>(selector % constants->m + constants->b);
  uint64_t product = 0;
  if (__builtin_mul_overflow(share, static_cast<uint64_t>(std::min(fpLen, psidLen)), &product)) {
    return std::nullopt;
  }
  const size_t n = static_cast<size_t>(product / constants->d);
  const size_t from = n % psidLen;
  std::copy(fp, fp + n, dest);
  std::copy(psid + from, psid + psidLen, dest + n);
  const size_t length = n + (psidLen - from);
  dest[length] = 0;
  return length;
}

void ZELMOR_hmac_sha1(const uint8_t* key, size_t keyLength, const uint8_t* message,
                      size_t messageLength, uint8_t* out) {
  ZLMCommonHMAC::computeHMAC(kCCHmacAlgSHA1, key, keyLength, message, messageLength, out);
}

std::optional<std::string> ZLMGenerateOtpModel::generateOTPWithPSID(
    const std::optional<SecretBytes>& psid, uint64_t movingFactor, int64_t codeDigits,
    bool addChecksum, int64_t truncationOffset, const std::optional<std::string>& fingerPrint) {
  if (!fingerPrint || fingerPrint->empty() || !psid || psid->empty()) return std::nullopt;
  if (codeDigits < 1 || codeDigits > 8) return std::nullopt;

  SeedBuffer seed(fingerPrint->size() + psid->size());
  const auto seedLength = ZELMOR_generateSid(seed.data(), seed.size(),
                                             reinterpret_cast<const uint8_t*>(fingerPrint->data()),
                                             fingerPrint->size(), psid->data(), psid->size());
  if (!seedLength) return std::nullopt;

  std::array<uint8_t, 8> text{};
  for (size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<uint8_t>(movingFactor >> (8 * (7 - i)));
  }
  std::array<uint8_t, kHmacSha1Length> hash;
  ZELMOR_hmac_sha1(seed.data(), *seedLength, text.data(), text.size(), hash.data());

  size_t offset = hash[kHmacSha1Length - 1] & 0x0f;
  if (truncationOffset >= 0 && truncationOffset <= 3)
    offset = static_cast<size_t>(truncationOffset);
  const uint32_t truncated = (uint32_t{hash[offset]} & 0x7f) << 24 |
                             uint32_t{hash[offset + 1]} << 16 | uint32_t{hash[offset + 2]} << 8 |
                             uint32_t{hash[offset + 3]};
  detail::wipeBytes(hash.data(), hash.size());

  uint64_t number = truncated % static_cast<uint32_t>(kPowersOfTen[codeDigits]);
  size_t width = static_cast<size_t>(codeDigits);
  if (addChecksum) {
    number = number * 10 + checksumDigit(number, codeDigits);
    ++width;
  }
  // Zero-filled decimal digits, written from the right.
  std::string passcode(width, '0');
  for (size_t i = width; i-- > 0 && number != 0; number /= 10) {
    passcode[i] = static_cast<char>('0' + number % 10);
  }
  return passcode;
}

std::string ZLMGenerateOtpModel::otpCounterToHexString(int64_t counter) {
  return fmt::format("{:016x}", static_cast<uint64_t>(counter));
}

std::optional<int64_t> ZLMGenerateOtpModel::hexStringToOtpCounter(const std::string& text) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    uint64_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint64_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint64_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value << 4 | digit;
  }
  return static_cast<int64_t>(value);
}

int64_t ZLMGenerateOtpModel::otpCounterPlusOne(int64_t counter) {
  // Values outside the range in use (only a foreign stored text can hold one) start over at 0
  // as well; this also keeps counter + 1 from overflowing.
  if (counter < 0 || counter >= kCounterLimit) return 0;
  return counter + 1;
}

int64_t ZLMGenerateOtpModel::generateInitialOtpCounter() {
  constexpr uint32_t kLow = 0x7fffffff;  // 2,147,483,647
  constexpr uint32_t kHigh = kLow >> 8;  // 8,388,607
  const auto high = int64_t{ZLMSecureRandom::uniform(kHigh)};
  const auto low = int64_t{ZLMSecureRandom::uniform(kLow)};
  return high * kLow + low;
}

std::string ZLMGenerateOtpModel::generateSecureRandom() {
  // The random source aborts the process rather than fail, so no fallback value is needed.
  return ZLMHex::encode(ZLMSecureRandom::bytes(16));
}

std::mutex& ZLMGenerateOtpModel::counterMutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::string> ZLMGenerateOtpModel::getNextOtpString() {
  // The fingerprint and the psid are not part of the counter's atomic step; reading them first
  // keeps a first-use fingerprint creation out of the lock.
  const auto fingerprint = ZLMSecurityHeaderManagement::getDeviceFP();
  const auto psid = ZLMSecurityHeaderManagement::getPsid();
  if (!psid || psid->empty()) {
    ZLM_LOG(ZLMLogLevelError, kClassName, "", "Cannot create OTP - seed is nil");
    return std::nullopt;
  }

  Outcome outcome = Outcome::kNoCounter;
  std::optional<std::string> passcode;
  {
    std::lock_guard<std::mutex> lock(counterMutex());
    if (const auto counter = readCounter(&outcome)) {
      const int64_t next = otpCounterPlusOne(*counter);
      // Only a stored counter is used up: a passcode whose counter did not stick would be handed
      // out again to the next caller.
      if (!storeCounter(next)) return std::nullopt;
      passcode = passcodeFor(psid, next, fingerprint);
      outcome = passcode ? Outcome::kPasscode : Outcome::kNoSeed;
    }
  }
  logOutcome(outcome);
  return passcode;
}

std::optional<std::string> ZLMGenerateOtpModel::getCurrentOtpString() {
  const auto fingerprint = ZLMSecurityHeaderManagement::getDeviceFP();
  const auto psid = ZLMSecurityHeaderManagement::getPsid();
  if (!psid || psid->empty()) return std::nullopt;

  Outcome outcome = Outcome::kNoCounter;
  std::optional<std::string> passcode;
  {
    std::lock_guard<std::mutex> lock(counterMutex());
    if (const auto counter = readCounter(&outcome)) {
      passcode = passcodeFor(psid, *counter, fingerprint);
      outcome = passcode ? Outcome::kPasscode : Outcome::kNoSeed;
    }
  }
  logOutcome(outcome);
  return passcode;
}

bool ZLMGenerateOtpModel::resynchronizeCounter(int64_t value) {
  if (value < 0 || value > kCounterLimit) return false;
  std::lock_guard<std::mutex> lock(counterMutex());
  return storeCounter(value);
}

}  // namespace zlm
