// The library's small persistent texts in the keychain: one generic-password item per name, with
// the name as both service and account, readable after the first unlock, on this device only.
// Stateless; every operation runs synchronously on the caller's thread, from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Security/ZLMKeychainResponse.h"
#include "zelmor/SecretBytes.h"

namespace zlm {

class ZLMBriskKeychain {
 public:
  // What loadValueForKey gives when the keychain refuses the read (locked since start, or the
  // entitlement is missing). Callers compare with it.
  static constexpr const char* kLoadError = "error";
  // The name of the device-fingerprint item that loadDeviceFp reads.
  static constexpr const char* kDeviceFpKey = "kcaaaaa";

  // The query that identifies the item of `key`: {"class": "genp", "svce": key, "acct": key}.
  static nlohmann::ordered_json getKeychainQuery(const std::string& key);

  // Stores `value` (as UTF-8) under `key`, replacing an existing value in one step: a reader sees
  // the old value or the new one, never no item. False when the keychain refused or failed the
  // write; the old value then stays.
  static bool saveValue(const std::string& value, const std::string& key);
  static bool saveSecret(const SecretBytes& value, const std::string& key);
  // True when an item was deleted; false when there was none or the keychain refused.
  static bool deleteValueForKey(const std::string& key);
  // The value under `key`; kLoadError (logged at ERROR) when the keychain refuses the read; none,
  // silently, for a missing item, any other failure or bytes that are not UTF-8.
  static std::optional<std::string> loadValueForKey(const std::string& key);
  // The same read for a secret (the psid), kept in a wiping buffer. A refused read is logged as
  // above and gives none, never kLoadError: a secret is never compared with a sentinel text.
  static std::optional<SecretBytes> loadSecretForKey(const std::string& key);
  // The device fingerprint with the read's status. Every failure but a missing item is logged
  // at ERROR; this read never gives kLoadError.
  static ZLMKeychainResponse loadDeviceFp();

  // The status of a read of `key`, value discarded and nothing logged: for callers that must
  // tell a missing item from a refused one while holding a lock.
  static int32_t itemStatus(const std::string& key);

  // One step on the value under `key` that no other thread or process of the host comes
  // between (platform::Keychain::exchangeGenericPassword): `next` gets the stored bytes as they
  // are (none when there is no item) and gives the value to store in their place, or none to
  // store nothing. `next` runs under the keychain's locks: it must not call the keychain, log or
  // call out. The keychain's status; a refused read is logged as loadValueForKey logs it.
  using Exchange =
      std::function<std::optional<std::string>(const std::optional<std::string>& current)>;
  static int32_t exchangeValue(const std::string& key, const Exchange& next);
};

}  // namespace zlm
