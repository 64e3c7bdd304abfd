#include "Security/ZLMRootDetectionActivator.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "Categories/ZLMBase64Additions.h"
#include "JWE/JWEBuilder.h"
#include "Security/ZLMSecureRandom.h"
#include "Security/ZLMSecurity.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "zelmor/platform/Environment.h"

namespace zlm {

namespace {

using Json = nlohmann::ordered_json;
using Store = ZLMSecurityHeaderManagement;

constexpr char kNonceAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr uint32_t kNonceAlphabetSize = sizeof(kNonceAlphabet) - 1;
constexpr size_t kNonceLength = 32;
// The analysis member "jailbroken", kept as hexadecimal text.
constexpr char kJailbrokenKeyHex[] = "6a61696c62726f6b656e";
constexpr char kOrganizationsKey[] = "organizations";

std::shared_ptr<platform::Clock> clock() {
  return platform::Environment::shared().clock();
}

std::string dumpJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

int32_t saturate(int64_t value) {
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

// The integer at the start of `text` as the platform's text-to-int reads it: leading blanks,
// an optional sign, then digits up to the first other character; 0 without digits, the nearest
// limit when it does not fit.
int64_t leadingInteger(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    const int digit = text[i] - '0';
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
      return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

// "validate_device_posture" as a 32-bit number: a number, a numeric text, a flag; anything else
// (absent included) is 0. Out-of-range values keep their sign rather than wrapping to 0, so an
// organisation that is on never reads as off.
int32_t switchValue(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    const uint64_t number = value.get<uint64_t>();
    return number > uint64_t{INT32_MAX} ? INT32_MAX : static_cast<int32_t>(number);
  }
  if (value.is_number_integer()) return saturate(value.get<int64_t>());
  if (value.is_number_float()) {
    const double number = std::trunc(value.get<double>());
    if (std::isnan(number)) return 0;
    if (number <= INT32_MIN) return INT32_MIN;
    if (number >= INT32_MAX) return INT32_MAX;
    return static_cast<int32_t>(number);
  }
  if (value.is_string()) return saturate(leadingInteger(value.get<std::string>()));
  return 0;
}

// Texts that fmt wrote, read back whatever the process's locale says about decimal points.
double readDouble(const std::string& text) {
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

int64_t readLeadingInt64(const std::string& text) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) {
    return text.front() == '-' ? std::numeric_limits<int64_t>::min()
                               : std::numeric_limits<int64_t>::max();
  }
  return value;
}

int64_t millisSince1970(platform::WallTime time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace

ZLMRootDetectionActivator& ZLMRootDetectionActivator::sharedInctance() {
  // Never destroyed: host threads may still read the posture while the process exits.
  static ZLMRootDetectionActivator* const instance = new ZLMRootDetectionActivator();
  return *instance;
}

// --- Posture token ---

std::string ZLMRootDetectionActivator::posture() {
  const platform::TimePoint start = clock()->now();
  Json document = Json::object();
  document["type"] = "ios";
  document["data"] = getAnalysis();
  document["metadata"] = getMetadataWithTimer(start);
  // After the metadata, which reads the previous time.
  Store::setTimeStampJB(clock()->wallNow());

  JWEBuilder builder;
  builder.setBuilder(dumpJson(document));
  return builder.builder();
}

void ZLMRootDetectionActivator::setPosture(const std::optional<std::string>& /*posture*/) {
  // Nothing to keep: posture() builds a fresh token on every read, so a kept one would never be
  // read.
}

std::string ZLMRootDetectionActivator::getAnalysis() {
  const int64_t timestamp = millisSince1970(clock()->wallNow());
  const auto a = static_cast<int32_t>(ZLMSecureRandom::uint32());
  const auto b = static_cast<int32_t>(ZLMSecureRandom::uint32());
  const std::optional<Json> answer = ZLMSecurity::isDeJaBr(a, b);

  // Only an answer to these very challenges counts as clean: a test that did not run, or one
  // that always answers the same, reports a rooted device.
  bool clean = false;
  std::string reason;
  if (answer && answer->is_object()) {
    if (const auto found = answer->find("checkJB"); found != answer->end() && found->is_number()) {
      const auto checkJB = static_cast<float>(found->get<double>());
      clean = std::fabs(static_cast<double>(checkJB) - ZLMSecurity::rootCheckExpectedValue(a, b)) <=
              ZLMSecurity::kRootCheckTolerance;
    }
    if (const auto found = answer->find("jbError"); found != answer->end() && found->is_string()) {
      reason = found->get<std::string>();
    }
  }

  Json analysis = Json::object();
  analysis[ZLMBase64Additions::stringFromHex(kJailbrokenKeyHex)] = clean ? "NO" : "YES";
  analysis["reason"] = reason;
  analysis["nonce"] = nonce();
  analysis["timestamp"] = timestamp;
  return dumpJson(analysis);
}

Json ZLMRootDetectionActivator::getMetadataWithTimer(platform::TimePoint start) {
  const std::optional<platform::WallTime> previous = Store::getTimeStampJB();
  const auto c = clock();
  const std::chrono::duration<double> elapsed = c->now() - start;
  const platform::WallTime now = c->wallNow();
  const std::chrono::duration<double> delta =
      previous ? std::chrono::duration<double>(now - *previous) : std::chrono::duration<double>(0);

  Json metadata = Json::object();
  // Four decimals, as the service has always received it.
  metadata["iosTimer"] = readDouble(fmt::format("{:.4f}", elapsed.count()));
  // Whole minutes, truncated toward zero (the six-decimal text read back as an integer).
  metadata["detectionDelta"] = readLeadingInt64(fmt::format("{:f}", delta.count() / 60));
  const int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  metadata["clock"] = static_cast<uint64_t>(seconds < 0 ? 0 : seconds);
  return metadata;
}

// --- Nonce ---

std::string ZLMRootDetectionActivator::nonce() {
  // Made under the lock, so that racing first reads agree: a token's analysis must carry the
  // nonce that travels beside it.
  std::lock_guard lock(nonceMutex_);
  if (!nonce_) nonce_ = generateNonce();
  return *nonce_;
}

void ZLMRootDetectionActivator::setNonce(std::optional<std::string> nonce) {
  std::lock_guard lock(nonceMutex_);
  nonce_ = std::move(nonce);
}

std::string ZLMRootDetectionActivator::generateNonce() {
  std::string nonce;
  nonce.reserve(kNonceLength);
  for (size_t i = 0; i < kNonceLength; ++i) {
    nonce += kNonceAlphabet[ZLMSecureRandom::uniform(kNonceAlphabetSize)];
  }
  return nonce;
}

// --- Organisations ---

std::optional<ZLMRootDetectionActivator::OrgDictionary>
ZLMRootDetectionActivator::loadOrganizations() {
  std::optional<OrgDictionary> loaded =
      ZLMOrganization::loadReadableDataCenterObjectsWithKey(kOrganizationsKey);
  std::lock_guard lock(mutex_);
  orgDictionary_ = loaded.value_or(OrgDictionary{});
  return loaded;
}

ZLMRootDetectionActivator::OrgDictionary ZLMRootDetectionActivator::getOrgDictionary() {
  return loadOrganizations().value_or(OrgDictionary{});
}

ZLMRootDetectionActivator::OrgDictionary ZLMRootDetectionActivator::orgDictionary() {
  std::lock_guard lock(mutex_);
  return orgDictionary_;
}

void ZLMRootDetectionActivator::setOrgDictionary(OrgDictionary organizations) {
  std::lock_guard lock(mutex_);
  orgDictionary_ = std::move(organizations);
}

void ZLMRootDetectionActivator::saveOrganization(const Json& configuration) {
  if (!configuration.is_object()) return;
  const auto accountId = configuration.find("account_id");
  if (accountId == configuration.end() || !accountId->is_string() ||
      accountId->get<std::string>().empty()) {
    return;
  }
  int32_t on = 0;
  if (const auto found = configuration.find("validate_device_posture");
      found != configuration.end()) {
    on = switchValue(*found);
  }
  const ZLMOrganization record(accountId->get<std::string>(), on);

  // Load, merge and encrypt outside the lock (the keychain wrapper and the cipher may log); the
  // write goes in only when no other save of this process came in between, else the merge starts
  // again from what that save stored. So merges apply one after the other, none undoing another.
  for (;;) {
    uint64_t savesSeen = 0;
    {
      std::lock_guard lock(mutex_);
      savesSeen = orgSaves_;
    }
    std::optional<OrgDictionary> organizations = loadOrganizations();
    // What is stored is unknown: a save now would wipe the other organisations.
    if (!organizations) return;
    organizations->insert_or_assign(record.accountId(), record);
    std::optional<Json> stored = ZLMOrganization::archiveOrganizations(*organizations);
    if (!stored) return;  // a record left out would be lost; keep the stored set
    std::lock_guard lock(mutex_);
    if (orgSaves_ != savesSeen) continue;
    Store::setOrganizations(std::move(stored));
    ++orgSaves_;
    return;
  }
}

bool ZLMRootDetectionActivator::isValidateDevicePostureOn(const OrgDictionary& organizations) {
  for (const auto& [accountId, organization] : organizations) {
    if (organization.validateDevicePosture() != 0) return true;
  }
  return false;
}

// --- Verdict ---

void ZLMRootDetectionActivator::setPostureAnalysis(const std::optional<std::string>& analysis) {
  std::optional<std::string> stored;
  if (analysis) {
    std::string ciphertext = ZLMSecurity::aesEncryptOrg(*analysis);
    // A verdict that cannot be stored must not leave an older one in force.
    if (!ciphertext.empty()) stored = std::move(ciphertext);
  }
  Store::setDeviceAnalysis(std::move(stored));
}

std::optional<std::string> ZLMRootDetectionActivator::isDeviceAprroved() {
  const std::optional<std::string> stored = Store::getDeviceAnalysis();
  if (!stored) return std::nullopt;
  return ZLMSecurity::aesDecryptOrg(*stored);
}

}  // namespace zlm
