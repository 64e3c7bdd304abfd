/*
 * Maps each flag to one fixed key in a user-defaults suite. Every accessor fetches the suite
 * through internalUserDefaults(), so no handle or value is kept between calls. Getters pass on the
 * stored JSON value unchecked, which leaves its type and meaning to the caller.
 */
#include "Utilities/ZLMDefaults.h"

#include "Categories/ZLMBase64Additions.h"
#include "zelmor/platform/Environment.h"

namespace zlm {
namespace {

constexpr const char* kActivatedKey = "ZLMactivated";
constexpr const char* kAppDisabledKey = "ZLMappDisabled";
constexpr const char* kTempKey = "ZLMValue";
constexpr const char* kTempValue = "ZLMValue";
// The legacy root-detection key is kept only as the hex text of its name.
constexpr const char* kRDActivatedKeyHex = "5a4c4d5244416374697661746564";

}  // namespace

// The suite name is read from the deployment settings at call time. Under a different bundle
// identifier, flags stored earlier would no longer be found.
std::shared_ptr<platform::UserDefaults> ZLMDefaults::internalUserDefaults() {
  auto& env = platform::Environment::shared();
  return env.userDefaults()->suite(env.deployment().sdkBundleIdentifier);
}

std::optional<nlohmann::ordered_json> ZLMDefaults::getUDActivated() {
  return internalUserDefaults()->objectForKey(kActivatedKey);
}

void ZLMDefaults::setUDActivated(nlohmann::ordered_json value) {
  internalUserDefaults()->setObject(kActivatedKey, std::move(value));
}

void ZLMDefaults::removeUDActivated() {
  internalUserDefaults()->removeObject(kActivatedKey);
}

std::optional<nlohmann::ordered_json> ZLMDefaults::isAppDisabled() {
  return internalUserDefaults()->objectForKey(kAppDisabledKey);
}

void ZLMDefaults::setAppDisabled(nlohmann::ordered_json value) {
  internalUserDefaults()->setObject(kAppDisabledKey, std::move(value));
}

void ZLMDefaults::removeAppDisabled() {
  internalUserDefaults()->removeObject(kAppDisabledKey);
}

void ZLMDefaults::setTempValue() {
  internalUserDefaults()->setObject(kTempKey, kTempValue);
}

std::optional<nlohmann::ordered_json> ZLMDefaults::getTempValue() {
  return internalUserDefaults()->objectForKey(kTempKey);
}

void ZLMDefaults::removeTempValue() {
  internalUserDefaults()->removeObject(kTempKey);
}

void ZLMDefaults::removeRDActivated() {
  // Here the hex text is decoded, so the key removed is "ZLMRDActivated" itself. Passing the
  // constant undecoded would name another key and leave the old value in place.
  internalUserDefaults()->removeObject(ZLMBase64Additions::stringFromHex(kRDActivatedKeyHex));
}

bool ZLMDefaults::synchronize() {
  return internalUserDefaults()->synchronize();
}

}  // namespace zlm
