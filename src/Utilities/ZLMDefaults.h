// The library's few non-secret flags, in a user-defaults suite of its own (named by the SDK's
// bundle identifier) that lives in the app container and so disappears with the application.
// Stateless; any thread. Nothing here synchronizes by itself: callers that need a change on
// storage at once call synchronize() afterwards.
#pragma once

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "zelmor/platform/UserDefaults.h"

namespace zlm {

class ZLMDefaults {
 public:
  // The SDK's suite, looked up afresh on every call.
  static std::shared_ptr<platform::UserDefaults> internalUserDefaults();

  // The value under "ZLMactivated"; none when absent. Only the text "ZLMactivated" means paired.
  static std::optional<nlohmann::ordered_json> getUDActivated();
  static void setUDActivated(nlohmann::ordered_json value);
  static void removeUDActivated();

  // The value under "ZLMappDisabled" (a number used as a boolean); none, or false, means enabled.
  static std::optional<nlohmann::ordered_json> isAppDisabled();
  static void setAppDisabled(nlohmann::ordered_json value);
  static void removeAppDisabled();

  // The write probe: stores, reads back and removes the text "ZLMValue" under "ZLMValue".
  static void setTempValue();
  static std::optional<nlohmann::ordered_json> getTempValue();
  static void removeTempValue();

  // Removes the legacy root-detection value.
  static void removeRDActivated();

  // Puts pending changes on storage now; false when that failed.
  static bool synchronize();
};

}  // namespace zlm
