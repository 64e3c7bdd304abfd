// Device posture: builds posture tokens with the process's nonce, keeps the organisations'
// posture switches and the service's verdict on the device. Synchronous on the caller's thread,
// from any thread; no completions, nothing logged of its own.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Other/ZLMOrganization.h"
#include "zelmor/platform/Clock.h"

namespace zlm {

class ZLMRootDetectionActivator {
 public:
  using OrgDictionary = std::map<std::string, ZLMOrganization>;

  // The process-wide instance, created once (also under concurrent first calls).
  static ZLMRootDetectionActivator& sharedInctance();

  // A new posture token on every read ("" when none can be built); the stored posture time
  // moves to now either way.
  std::string posture();
  // Takes a posture token and keeps nothing of it: posture() never reads one back, every read
  // builds a new token.
  void setPosture(const std::optional<std::string>& posture);
  // The process's nonce: 32 characters of a-z, A-Z, 0-9, made once (atomically) on first read
  // when none is held.
  std::string nonce();
  // Replaces the held nonce; the analyses of later posture tokens carry it. None drops it, and
  // the next read of nonce() makes a new one.
  void setNonce(std::optional<std::string> nonce);
  static std::string generateNonce();
  // The compact JSON text {"jailbroken": "NO" when the root test answered its challenges, else
  // "YES"; "reason": its "jbError" ("" without one); "nonce"; "timestamp": milliseconds since
  // 1970}.
  std::string getAnalysis();
  // {"iosTimer": seconds since `start` (monotonic time of the environment's clock),
  // "detectionDelta": whole minutes since the stored posture time (0 without one), "clock": whole
  // seconds since 1970}. Reads the stored posture time; does not move it.
  nlohmann::ordered_json getMetadataWithTimer(platform::TimePoint start);

  // Merges one "device_posture_configuration" into the stored organisations: its record replaces
  // the one of the same "account_id", the others stay. Merges are serialised with each other.
  // Ignored without an "account_id" text (or with ""); stores nothing while the keychain refuses
  // the read of the stored set, or when a record cannot be encrypted.
  void saveOrganization(const nlohmann::ordered_json& configuration);
  // The stored organisations by account id; empty when none is readable. Also held as
  // orgDictionary().
  OrgDictionary getOrgDictionary();
  // The organisations that the last getOrgDictionary (or merge) loaded, or that setOrgDictionary
  // gave since; empty before either. Setting them changes nothing stored, and the next load
  // replaces them.
  OrgDictionary orgDictionary();
  void setOrgDictionary(OrgDictionary organizations);
  static bool isValidateDevicePostureOn(const OrgDictionary& organizations);

  // Stores the service's verdict ("approve" when accepted); none stores one that reads as none.
  void setPostureAnalysis(const std::optional<std::string>& analysis);
  std::optional<std::string> isDeviceAprroved();

 private:
  ZLMRootDetectionActivator() = default;
  // The stored organisations, or none while the keychain refuses the read; held in
  // orgDictionary_.
  std::optional<OrgDictionary> loadOrganizations();

  std::mutex nonceMutex_;
  std::optional<std::string> nonce_;  // guarded by nonceMutex_

  std::mutex mutex_;
  OrgDictionary orgDictionary_;  // guarded by mutex_: what the last load gave
  uint64_t orgSaves_ = 0;        // guarded by mutex_: organisation saves of this process
};

}  // namespace zlm
