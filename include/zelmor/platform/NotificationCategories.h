// Notification categories and their actions as plain values. Linux has no notification centre of
// its own: the library describes the buttons that its authentication banners carry, and the host
// registers them with whatever notification system it shows notifications through. Two shapes
// exist, as on the platform: one for registration before the user-notification framework and
// one for the framework itself.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zelmor/ZelmorExport.h"

namespace zlm::platform {

// --- Before the user-notification framework ---

enum class UserNotificationActivationMode {
  kForeground,  // the tap brings the host to the foreground
  kBackground,  // the host handles the tap without coming to the foreground
};

enum class UserNotificationActionContext {
  kDefault,  // the full list of actions (alerts)
  kMinimal,  // the short list (banners), when it differs
};

struct ZELMOR_EXPORT UserNotificationAction {
  std::string identifier;
  std::string title;
  UserNotificationActivationMode activationMode = UserNotificationActivationMode::kBackground;
  bool authenticationRequired = false;  // the device must be unlocked first
  bool destructive = false;             // shown as a destructive button

  bool operator==(const UserNotificationAction&) const = default;
};

struct ZELMOR_EXPORT UserNotificationCategory {
  std::string identifier;
  std::map<UserNotificationActionContext, std::vector<UserNotificationAction>> actions;

  bool operator==(const UserNotificationCategory&) const = default;
};

// --- The user-notification framework ---

enum NotificationActionOptions : uint64_t {
  kNotificationActionOptionNone = 0,
  kNotificationActionOptionAuthenticationRequired = 1 << 0,
  kNotificationActionOptionDestructive = 1 << 1,
  kNotificationActionOptionForeground = 1 << 2,
};

enum NotificationCategoryOptions : uint64_t {
  kNotificationCategoryOptionNone = 0,
  kNotificationCategoryOptionCustomDismissAction = 1 << 0,
  kNotificationCategoryOptionAllowInCarPlay = 1 << 1,
};

struct ZELMOR_EXPORT NotificationAction {
  std::string identifier;
  std::string title;
  uint64_t options = kNotificationActionOptionNone;  // NotificationActionOptions bits

  bool operator==(const NotificationAction&) const = default;
};

struct ZELMOR_EXPORT NotificationCategory {
  std::string identifier;
  std::vector<NotificationAction> actions;
  std::vector<std::string> intentIdentifiers;
  uint64_t options = kNotificationCategoryOptionNone;  // NotificationCategoryOptions bits

  bool operator==(const NotificationCategory&) const = default;
};

}  // namespace zlm::platform
