// One organisation's device-posture switch, and the keychain store of every organisation's
// switch: each record archived, Base64-encoded and encrypted with the device-bound organisation
// cipher, all of them together in the device-state store's item "organizations".
//
// A plain value. The class operations run synchronously on the caller's thread and take no lock;
// a load, change and save by two callers at once may lose one change (the posture activator
// serialises its own). They never raise. What they log is the keychain wrapper's refused read and
// the cipher's failed creation, nothing of their own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zlm {

class ZLMOrganization {
 public:
  // Account id to record.
  using Map = std::map<std::string, ZLMOrganization>;

  ZLMOrganization() = default;
  ZLMOrganization(std::string accountId, int32_t validateDevicePosture)
      : accountId_(std::move(accountId)), validateDevicePosture_(validateDevicePosture) {}

  // The service's "account_id".
  const std::string& accountId() const { return accountId_; }
  void setAccountId(std::string accountId) { accountId_ = std::move(accountId); }
  // The service's "validate_device_posture"; non-zero means the organisation requires
  // device-posture validation.
  int32_t validateDevicePosture() const { return validateDevicePosture_; }
  void setValidateDevicePosture(int32_t on) { validateDevicePosture_ = on; }

  // The record's archive: a JSON object with the account id text under "accountId" and the
  // switch number under "validateDevicePosture".
  void encodeWithCoder(nlohmann::ordered_json& coder) const;
  // The record of an archive; a missing switch reads as 0. None when `coder` is no object, has
  // no account id text (or ""), or a switch that is not a 32-bit integer.
  static std::optional<ZLMOrganization> initWithCoder(const nlohmann::ordered_json& coder);

  // Replaces the stored set with `organizations`, each record under its key in the map (an empty
  // map stores an empty set). When one record cannot be encrypted (the device-bound password is
  // missing) nothing is stored and false comes back: the stored set stays as it was. True once
  // the keychain was asked to store it (its refusal of the write is not reported). `key` has no
  // effect.
  static bool saveOrganization(const Map& organizations, const std::string& key);
  // The stored form of `organizations` that saveOrganization writes (account id to ciphertext
  // text), or none when one record cannot be encrypted.
  static std::optional<nlohmann::ordered_json> archiveOrganizations(const Map& organizations);

  // The stored records, each under its own account id whatever key it was saved under; empty
  // when nothing readable is stored, also while the keychain refuses the read. Entries that no
  // longer decrypt (a new device-bound password) or do not decode are left out silently. `key`
  // has no effect.
  static Map loadDataCenterObjectsWithKey(const std::string& key);
  // The same, but none when the keychain refused or failed the read: what is stored is then
  // unknown, and a save built on this result could wipe it. An item that reads but does not
  // decode counts as nothing stored.
  static std::optional<Map> loadReadableDataCenterObjectsWithKey(const std::string& key);

  friend bool operator==(const ZLMOrganization&, const ZLMOrganization&) = default;

 private:
  std::string accountId_;
  int32_t validateDevicePosture_ = 0;
};

}  // namespace zlm
