// The user's choice, as the host hands it to the library: the answer to the pairing questions
// (a trust level), the answer to an authentication request (an action), how long the service
// shall ignore the device, and optionally the user's name. A plain value; copy it freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zelmor/ZelmorExport.h"

namespace zlm {

class ZELMOR_EXPORT ZLMUserSelectionObject {
 public:
  // "Not set" in every numeric field: -1, which in the unsigned fields is all bits set.
  static constexpr uint64_t kNotSet = UINT64_MAX;

  // The plain initialiser is disabled: a selection always names its action and trust level.
  ZLMUserSelectionObject() = delete;
  // The interval fields start as not set, and there is no user name.
  ZLMUserSelectionObject(uint64_t action, uint64_t trustLevel);
  ZLMUserSelectionObject(uint64_t action, uint64_t trustLevel, std::optional<std::string> userName);

  uint64_t action() const { return action_; }
  void setAction(uint64_t action) { action_ = action; }
  uint64_t trustLevel() const { return trustLevel_; }
  void setTrustLevel(uint64_t trustLevel) { trustLevel_ = trustLevel; }
  // Unit code of the ignore interval: 0 to 5 minutes, hours, days, weeks, months, years;
  // 6 makes the whole interval "-1".
  uint64_t ignoreIntervalUnit() const { return ignoreIntervalUnit_; }
  void setIgnoreIntervalUnit(uint64_t unit) { ignoreIntervalUnit_ = unit; }
  int64_t ignoreInterval() const { return ignoreInterval_; }
  void setIgnoreInterval(int64_t count) { ignoreInterval_ = count; }
  const std::optional<std::string>& userName() const { return userName_; }

 private:
  uint64_t ignoreIntervalUnit_ = kNotSet;
  int64_t ignoreInterval_ = -1;
  uint64_t action_;
  uint64_t trustLevel_;
  std::optional<std::string> userName_;
};

}  // namespace zlm
