/*
 * Creates the one manager of the process and keeps the state that the request, pairing, trust and
 * token-polling code share through it. Three texts are forwarded to the log context; the other
 * state here sits in members guarded by mutex_, and getters return copies, so a caller never holds
 * a reference into guarded data. mutex_ is not recursive: code that already holds it must not call
 * these accessors. The hash and text helpers at the end use no shared state.
 */
#include "Communication/ZLMCommunicationManager.h"

#include <string_view>

#include "Categories/ZLMUtf8.h"
#include "Other/ZLMLogContext.h"
#include "Security/ZLMCommonDigest.h"
#include "zelmor/platform/Environment.h"

namespace zlm {

ZLMCommunicationManager& ZLMCommunicationManager::sharedInstance() {
  // A function-local static is made once even when first calls race; never destroyed, so no
  // thread still running at exit can meet a dead manager.
  static ZLMCommunicationManager* const instance = new ZLMCommunicationManager();
  return *instance;
}

// The platform environment must be ready before the first sharedInstance() call, because the
// monitor is fetched from it once and then kept in a const member.
ZLMCommunicationManager::ZLMCommunicationManager()
    : security_(std::make_unique<ZLMSecurity>()),
      reachability_(platform::Environment::shared().reachability()) {
  reachability_->startNotifier();
}

// The logger reads these three for every record; keeping them in the log context alone means
// the logger and the manager can never disagree.
std::optional<std::string> ZLMCommunicationManager::appId() const {
  // None of the six accessors for these texts takes mutex_; their thread safety rests on
  // ZLMLogContext.
  return ZLMLogContext::shared().appId();
}

void ZLMCommunicationManager::setAppId(std::optional<std::string> appId) {
  ZLMLogContext::shared().setAppId(std::move(appId));
}

std::optional<std::string> ZLMCommunicationManager::sessionId() const {
  return ZLMLogContext::shared().sessionId();
}

void ZLMCommunicationManager::setSessionId(std::optional<std::string> sessionId) {
  ZLMLogContext::shared().setSessionId(std::move(sessionId));
}

std::optional<std::string> ZLMCommunicationManager::localDeviceFp() const {
  return ZLMLogContext::shared().localDeviceFp();
}

void ZLMCommunicationManager::setLocalDeviceFp(std::optional<std::string> fingerprint) {
  ZLMLogContext::shared().setLocalDeviceFp(std::move(fingerprint));
}

std::optional<std::string> ZLMCommunicationManager::currentDataCenter() const {
  std::lock_guard lock(mutex_);
  return currentDataCenter_;
}

// getDatacenterURL calls this once an activation code has decided the region, so later calls
// without a code still find it.
void ZLMCommunicationManager::setCurrentDataCenter(std::optional<std::string> dataCenter) {
  std::lock_guard lock(mutex_);
  currentDataCenter_ = std::move(dataCenter);
}

std::optional<std::string> ZLMCommunicationManager::currentTokenSessionID() const {
  std::lock_guard lock(mutex_);
  return currentTokenSessionID_;
}

// The token waits call this while holding tokenMutex_, so taking tokenMutex_ in here would
// deadlock.
void ZLMCommunicationManager::setCurrentTokenSessionID(std::optional<std::string> id) {
  std::lock_guard lock(mutex_);
  currentTokenSessionID_ = std::move(id);
}

std::optional<std::string> ZLMCommunicationManager::appVersion() const {
  std::lock_guard lock(mutex_);
  return appVersion_;
}

std::optional<std::string> ZLMCommunicationManager::sdkVersion() const {
  std::lock_guard lock(mutex_);
  return sdkVersion_;
}

std::optional<std::string> ZLMCommunicationManager::osVersion() const {
  std::lock_guard lock(mutex_);
  return osVersion_;
}

void ZLMCommunicationManager::setPayLoadForServer(
    const std::optional<nlohmann::ordered_json>& payload) {
  // The kept copy is the manager's own: later changes to the caller's map do not reach it.
  auto copy = payload && payload->is_object() ? *payload : nlohmann::ordered_json::object();
  // The copy is made before locking, so a large payload does not hold up other users of mutex_. An
  // absent or non-object payload has become {} by now, which clears the earlier one.
  std::lock_guard lock(mutex_);
  payLoad_ = std::move(copy);
}

// Pairing reads this only after its heartbeat succeeded, so a payload set while the heartbeat is
// under way is still sent.
nlohmann::ordered_json ZLMCommunicationManager::payLoad() const {
  std::lock_guard lock(mutex_);
  return payLoad_;
}

std::optional<std::vector<uint8_t>> ZLMCommunicationManager::hashFromString(const std::string& text,
                                                                            int64_t length) {
  // `length` is the digest size in bytes and selects the algorithm; it does not limit how much of
  // the text is hashed.
  const std::vector<uint8_t> bytes(text.begin(), text.end());
  if (length == 20) return ZLMCommonDigest::SHA1Hash(bytes);
  if (length == 32) return ZLMCommonDigest::SHA256Hash(bytes);
  return std::nullopt;
}

std::vector<uint8_t> ZLMCommunicationManager::hash1FromData(const std::vector<uint8_t>& data) {
  return ZLMCommonDigest::SHA1Hash(data);
}

std::optional<std::string> ZLMCommunicationManager::extractBodyFromJSONString(
    const std::string& text) {
  std::string_view body = ZLMUtf8::trimmingWhitespaceAndNewlines(text);
  const auto isBrace = [](char c) { return c == '{' || c == '}'; };
  while (!body.empty() && isBrace(body.front())) body.remove_prefix(1);
  while (!body.empty() && isBrace(body.back())) body.remove_suffix(1);
  // For {"a":{"b":1},"c":2} the loops leave "a":{"b":1},"c":2 and the result is {"b":1}. For
  // {"a":{"b":1}} they take both closing braces, no "}" is left, and the result is none.
  const size_t open = body.find('{');
  const size_t close = body.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  return std::string(body.substr(open, close - open + 1));
}

}  // namespace zlm
