/*
 * Keeps small texts and secrets in the shared environment's keychain, fetching that keychain anew
 * for each operation and caching no value. The loads go through one helper that pairs the
 * keychain's status with the bytes, and they differ in how they report a refusal. Saving tries an
 * update before an add, while exchangeValue leaves the whole read-and-replace step to the
 * keychain.
 */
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

// Tells an item that may exist but cannot be read from one that is missing. Other failures do not
// count, so the two plain loads give none for them without a log record.
bool isRefusal(int32_t status) {
  return status == platform::kKeychainMissingEntitlement ||
         status == platform::kKeychainInteractionNotAllowed;
}

// Status and bytes answer different questions: status 0 without bytes means the item was read but
// is not valid UTF-8.
struct Read {
  int32_t status = platform::kKeychainItemNotFound;
  std::optional<SecretBytes> bytes;  // present for status 0 with UTF-8 bytes
};

// The name is both service and account (see getKeychainQuery).
Read read(const std::string& key) {
  SecretBytes bytes;
  Read result;
  result.status = platform::Environment::shared().keychain()->copyGenericPassword(key, key, &bytes);
  if (result.status == platform::kKeychainSuccess && ZLMUtf8::isValid(bytes.view())) {
    result.bytes = std::move(bytes);
  }
  return result;
}

// The result is an ordinary string outside the wiping buffer; loadSecretForKey does not pass
// through here.
std::optional<std::string> textOf(const std::optional<SecretBytes>& bytes) {
  if (!bytes) return std::nullopt;
  return std::string(bytes->view());
}

void logRefusal(int32_t status) {
  ZLM_LOG(ZLMLogLevelError, kClassName, fmt::format("error={}", status),
          "Error in [loadValueForKey:] ");
}

}  // namespace

nlohmann::ordered_json ZLMBriskKeychain::getKeychainQuery(const std::string& key) {
  return {{"class", "genp"}, {"svce", key}, {"acct", key}};
}

bool ZLMBriskKeychain::saveValue(const std::string& value, const std::string& key) {
  return saveSecret(SecretBytes(value), key);
}

bool ZLMBriskKeychain::saveSecret(const SecretBytes& data, const std::string& key) {
  // An update keeps the item in place, so no reader ever finds the name empty, and a failed write
  // leaves the old value. The add covers a name that has no item yet, or one whose record is
  // damaged; should another thread add it first, the update replaces that one.
  const std::string& service = key;  // service and account, as getKeychainQuery says
  const std::string& account = key;
  const auto keychain = platform::Environment::shared().keychain();
  int32_t status = keychain->updateGenericPassword(service, account, data);
  if (status == platform::kKeychainItemNotFound) {
    status = keychain->addGenericPassword(service, account, data,
                                          Accessibility::kAfterFirstUnlockThisDeviceOnly);
    // Of two first saves that both find no item, one add succeeds; the other gets the duplicate
    // status and updates instead.
    if (status == platform::kKeychainDuplicateItem) {
      status = keychain->updateGenericPassword(service, account, data);
    }
  }
  // A refused first update skips the add and arrives here as false.
  return status == platform::kKeychainSuccess;
}

bool ZLMBriskKeychain::deleteValueForKey(const std::string& key) {
  return platform::Environment::shared().keychain()->deleteGenericPassword(key, key) ==
         platform::kKeychainSuccess;
}

std::optional<std::string> ZLMBriskKeychain::loadValueForKey(const std::string& key) {
  Read result = read(key);
  if (isRefusal(result.status)) {
    logRefusal(result.status);
    return kLoadError;
  }
  return textOf(result.bytes);
}

std::optional<SecretBytes> ZLMBriskKeychain::loadSecretForKey(const std::string& key) {
  Read result = read(key);
  if (isRefusal(result.status)) {
    logRefusal(result.status);
    return std::nullopt;
  }
  // A member of a local is not moved implicitly on return; without std::move the secret would be
  // copied.
  return std::move(result.bytes);
}

ZLMKeychainResponse ZLMBriskKeychain::loadDeviceFp() {
  ZLMKeychainResponse response;
  Read result = read(kDeviceFpKey);
  response.setValueStatus(result.status);
  response.setValue(textOf(result.bytes));
  // Bytes that are not UTF-8 come with status 0, so they give no value and no log record.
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

int32_t ZLMBriskKeychain::exchangeValue(const std::string& key, const Exchange& next) {
  const int32_t status = platform::Environment::shared().keychain()->exchangeGenericPassword(
      key, key,
      [&next](const SecretBytes* current) -> std::optional<SecretBytes> {
        // Unlike the loads, this makes no UTF-8 check, and an empty item reaches `next` as "",
        // distinct from none.
        auto value = next(current ? std::optional<std::string>(current->view()) : std::nullopt);
        if (!value) return std::nullopt;
        return SecretBytes(*value);
      },
      Accessibility::kAfterFirstUnlockThisDeviceOnly);
  // Logging waits until the exchange has returned, because the callback runs under the keychain's
  // locks.
  if (isRefusal(status)) logRefusal(status);
  return status;
}

}  // namespace zlm
