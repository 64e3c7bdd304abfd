#include "Other/ZLMOrganization.h"

#include <limits>
#include <vector>

#include "Categories/ZLMBase64.h"
#include "Categories/ZLMBase64Additions.h"
#include "Categories/ZLMJsonParser.h"
#include "Security/ZLMBriskKeychain.h"
#include "Security/ZLMSecurity.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "zelmor/platform/Keychain.h"

namespace zlm {

namespace {

using Json = nlohmann::ordered_json;
using Store = ZLMSecurityHeaderManagement;

// The coder keys "accountId" and "validateDevicePosture", kept as hexadecimal text.
constexpr char kAccountIdKeyHex[] = "6163636f756e744964";
constexpr char kValidateDevicePostureKeyHex[] = "76616c6964617465446576696365506f7374757265";

std::string accountIdKey() {
  return ZLMBase64Additions::stringFromHex(kAccountIdKeyHex);
}

std::string validateDevicePostureKey() {
  return ZLMBase64Additions::stringFromHex(kValidateDevicePostureKeyHex);
}

// Whether a read of the item now gets an answer (found or not found), as opposed to a refusal
// (locked, missing entitlement) or a failure.
bool isReadable() {
  const int32_t status = ZLMBriskKeychain::itemStatus(Store::kOrganizations);
  return status == platform::kKeychainSuccess || status == platform::kKeychainItemNotFound;
}

ZLMOrganization::Map decodeStored(const Json& stored) {
  ZLMOrganization::Map result;
  for (const auto& [key, value] : stored.items()) {
    if (!value.is_string()) continue;
    const std::optional<std::string> plain = ZLMSecurity::aesDecryptOrg(value.get<std::string>());
    if (!plain) continue;
    const std::vector<uint8_t> archive = ZLMBase64::dataWithBase64EncodedString(*plain);
    const std::optional<Json> coder = ZLMJsonParser::parse(archive);
    if (!coder) continue;
    if (auto record = ZLMOrganization::initWithCoder(*coder)) {
      // Re-keyed: a record is found under its own account id, whatever it was saved under.
      std::string accountId = record->accountId();
      result.insert_or_assign(std::move(accountId), std::move(*record));
    }
  }
  return result;
}

}  // namespace

void ZLMOrganization::encodeWithCoder(Json& coder) const {
  if (!coder.is_object()) coder = Json::object();
  coder[accountIdKey()] = accountId_;
  coder[validateDevicePostureKey()] = validateDevicePosture_;
}

std::optional<ZLMOrganization> ZLMOrganization::initWithCoder(const Json& coder) {
  if (!coder.is_object()) return std::nullopt;
  const auto accountId = coder.find(accountIdKey());
  if (accountId == coder.end() || !accountId->is_string() ||
      accountId->get<std::string>().empty()) {
    return std::nullopt;
  }
  int32_t on = 0;
  if (const auto found = coder.find(validateDevicePostureKey()); found != coder.end()) {
    if (!found->is_number_integer()) return std::nullopt;
    if (found->is_number_unsigned()) {
      if (found->get<uint64_t>() > uint64_t{std::numeric_limits<int32_t>::max()}) {
        return std::nullopt;
      }
    } else {
      const int64_t value = found->get<int64_t>();
      if (value < std::numeric_limits<int32_t>::min() ||
          value > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
      }
    }
    on = found->get<int32_t>();
  }
  return ZLMOrganization(accountId->get<std::string>(), on);
}

std::optional<Json> ZLMOrganization::archiveOrganizations(const Map& organizations) {
  Json stored = Json::object();
  for (const auto& [key, record] : organizations) {
    Json coder = Json::object();
    record.encodeWithCoder(coder);
    const std::string archive = coder.dump(-1, ' ', false, Json::error_handler_t::replace);
    const std::string ciphertext =
        ZLMSecurity::aesEncryptOrg(ZLMBase64::ZLMbase64Encoding({archive.begin(), archive.end()}));
    // Dropping the record would make the save lose it; the caller keeps the old set instead.
    if (ciphertext.empty()) return std::nullopt;
    stored[key] = ciphertext;
  }
  return stored;
}

bool ZLMOrganization::saveOrganization(const Map& organizations, const std::string& /*key*/) {
  std::optional<Json> stored = archiveOrganizations(organizations);
  if (!stored) return false;
  Store::setOrganizations(std::move(stored));
  return true;
}

ZLMOrganization::Map ZLMOrganization::loadDataCenterObjectsWithKey(const std::string& key) {
  return loadReadableDataCenterObjectsWithKey(key).value_or(Map{});
}

std::optional<ZLMOrganization::Map> ZLMOrganization::loadReadableDataCenterObjectsWithKey(
    const std::string& /*key*/) {
  std::optional<Json> stored = Store::getOrganizations();
  if (!stored) {
    // The store gives none alike for a missing item, a refused read and an item that does not
    // decode; only the item's status tells them apart.
    const int32_t status = ZLMBriskKeychain::itemStatus(Store::kOrganizations);
    if (status == platform::kKeychainItemNotFound) return Map{};
    if (status != platform::kKeychainSuccess) return std::nullopt;
    // Readable now, perhaps unlocked since the first read: read it again.
    stored = Store::getOrganizations();
    if (!stored) return isReadable() ? std::optional<Map>(Map{}) : std::nullopt;
  }
  return decodeStored(*stored);
}

}  // namespace zlm
