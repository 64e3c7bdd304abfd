// Small stateless services that several parts of the library share: device deactivation, the
// push-permission test,
// the device's model identifier and name, the fingerprint-hardware test, the language-and-region
// text and random letter-and-digit texts. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "zelmor/platform/Graphics.h"

namespace zlm {

class ZLMHelperFunctions {
 public:
  // Wipes the local pairing state: removes the paired marker from the SDK user defaults, then
  // clears the keychain's pairing items and deletes the device key pair (resetKeychain). Keeps
  // the device fingerprint, the registration id, the data-center code, the root-detection switch,
  // the service key, the app-disabled flag and the log files. Runs on the caller's thread; never
  // fails (missing items are skipped).
  static void performDeviceDeactivation();
  // The keychain part of the above: the activation copy and the keep-trusted switch, then the
  // psid, device ID, passcode counter, public-key text, posture time, organizations and posture
  // analysis, then the device key pair.
  static void resetKeychain();

  // Answers once whether remote notifications are usable: below platform generation 10 whether the
  // application is registered, from 10 on registered and notification authorisation not denied.
  // The registration is read on the main queue; `completion` runs after this call has returned,
  // never on the main queue: on the background queue, or on the thread of the notification
  // settings callback. A caller on the background queue itself may be answered on that thread.
  static void isPushNotificationEnabled(std::function<void(bool)> completion);

  // The hardware model identifier ("iPhone10,3", "x86_64").
  static std::string platformRawString();
  // The model name of platformRawString(); an identifier the library does not know is its own
  // name.
  static std::string platformNiceString();
  // The model name of `raw`, for a caller that holds the identifier already.
  static std::string platformNiceString(const std::string& raw);
  // False for models known to lack fingerprint hardware and for every identifier containing
  // "iPod"; true otherwise, unknown models included.
  static bool isTouchIDSupported();
  // The first preferred language, "-" and the current region ("en-US", or "en-US-US" for the
  // preferred language "en-US"); "(null)" stands in for a missing part.
  static std::string getLocaleString();
  // `count` characters drawn uniformly from a-z, A-Z, 0-9; "" for a count of 0 or less.
  static std::string genRandStringLength(int32_t count);

  // The host's localised texts of the service's status codes -1 to -27 (no entry for -26;
  // -8 is "" without a look-up). A key without a translation stands for itself.
  static std::map<int64_t, std::string> errorMessages();
  // Removes every key of the host's standard user-defaults domain.
  static void deleteUserDefaults();
  // "logos" in the Documents folder; the folder is not created.
  static std::string logosFolderPath();
  // An image of 1 by 1 point at the main screen's scale (the device provider's screenScale; a
  // scale that is not a positive number counts as 1), every pixel `color`. Components outside 0
  // to 1 are taken as the nearest of the two; one that is not a number as 0.
  static platform::Image imageWithColor(const platform::Color& color);
};

}  // namespace zlm
