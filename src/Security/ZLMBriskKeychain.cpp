#include "Security/ZLMBriskKeychain.h"

#include <vector>

#include <fmt/format.h>

#include "Categories/ZLMUtf8.h"
#include "Other/ZLMLogger.h"
#include "zelmor/platform/Environment.h"

namespace zlm {
namespace {

using platform::Accessibility;

constexpr const char* kClassName = "ZLMBriskKeychain";

bool isRefusal(int32_t status) {
  return status == platform::kKeychainMissingEntitlement ||
         status == platform::kKeychainInteractionNotAllowed;
}

struct Read {
  int32_t status = platform::kKeychainItemNotFound;
  std::optional<std::string> text;  // present for status 0 with UTF-8 bytes
};

Read read(const std::string& key) {
  const auto query = ZLMBriskKeychain::getKeychainQuery(key);
  std::vector<uint8_t> bytes;
  Read result;
  result.status = platform::Environment::shared().keychain()->copyGenericPassword(
      query["svce"].get<std::string>(), query["acct"].get<std::string>(), &bytes);
  if (result.status == platform::kKeychainSuccess && ZLMUtf8::isValid(bytes)) {
    result.text.emplace(bytes.begin(), bytes.end());
  }
  return result;
}

}  // namespace

nlohmann::ordered_json ZLMBriskKeychain::getKeychainQuery(const std::string& key) {
  return {{"class", "genp"}, {"svce", key}, {"acct", key}};
}

bool ZLMBriskKeychain::saveValue(const std::string& value, const std::string& key) {
  // An update keeps the item in place, so no reader ever finds the name empty, and a failed write
  // leaves the old value. The add covers a name that has no item yet; should another thread add
  // it first, the update replaces that one.
  const auto query = getKeychainQuery(key);
  const auto service = query["svce"].get<std::string>();
  const auto account = query["acct"].get<std::string>();
  const std::vector<uint8_t> data(value.begin(), value.end());
  const auto keychain = platform::Environment::shared().keychain();
  int32_t status = keychain->updateGenericPassword(service, account, data);
  if (status == platform::kKeychainItemNotFound) {
    status = keychain->addGenericPassword(service, account, data,
                                          Accessibility::kAfterFirstUnlockThisDeviceOnly);
    if (status == platform::kKeychainDuplicateItem) {
      status = keychain->updateGenericPassword(service, account, data);
    }
  }
  return status == platform::kKeychainSuccess;
}

bool ZLMBriskKeychain::deleteValueForKey(const std::string& key) {
  const auto query = getKeychainQuery(key);
  return platform::Environment::shared().keychain()->deleteGenericPassword(
             query["svce"].get<std::string>(), query["acct"].get<std::string>()) ==
         platform::kKeychainSuccess;
}

std::optional<std::string> ZLMBriskKeychain::loadValueForKey(const std::string& key) {
  Read result = read(key);
  if (isRefusal(result.status)) {
    ZLM_LOG(ZLMLogLevelError, kClassName, fmt::format("error={}", result.status),
            "Error in [loadValueForKey:] ");
    return kLoadError;
  }
  return std::move(result.text);
}

ZLMKeychainResponse ZLMBriskKeychain::loadDeviceFp() {
  ZLMKeychainResponse response;
  Read result = read(kDeviceFpKey);
  response.setValueStatus(result.status);
  response.setValue(std::move(result.text));
  if (result.status != platform::kKeychainSuccess &&
      result.status != platform::kKeychainItemNotFound) {
    ZLM_LOG(ZLMLogLevelError, kClassName, fmt::format("error={}", result.status),
            "Error in [loadDeviceFp:] ");
  }
  return response;
}

int32_t ZLMBriskKeychain::itemStatus(const std::string& key) {
  return read(key).status;
}

}  // namespace zlm
