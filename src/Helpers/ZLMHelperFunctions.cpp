#include "Helpers/ZLMHelperFunctions.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <memory>
#include <string_view>
#include <utility>

#include "Security/ZLMSecureRandom.h"
#include "Security/ZLMSecurity.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "Utilities/ZLMDefaults.h"
#include "zelmor/platform/Environment.h"

namespace zlm {
namespace {

constexpr std::string_view zlmcLettersAndDigits =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
static_assert(zlmcLettersAndDigits.size() == 62);

constexpr const char* kNullText = "(null)";

// A colour component (0 to 1) as a byte.
uint8_t componentByte(double component) {
  if (!(component > 0)) return 0;  // negative, zero and not a number
  if (component >= 1) return 255;
  return static_cast<uint8_t>(std::lround(component * 255));
}

struct ModelName {
  std::string_view identifier;
  std::string_view name;
};

// Tested in this order; the first match wins.
constexpr std::array<ModelName, 73> kModelNames{{
    {"iPhone1,1", "iPhone 1G"},
    {"iPhone1,2", "iPhone 3G"},
    {"iPhone2,1", "iPhone 3GS"},
    {"iPhone3,1", "iPhone 4"},
    {"iPhone3,2", "iPhone 4"},
    {"iPhone3,3", "Verizon iPhone 4"},
    {"iPhone4,1", "iPhone 4S"},
    {"iPhone5,1", "iPhone 5 (GSM)"},
    {"iPhone5,2", "iPhone 5 (Global)"},
    {"iPhone5,3", "iPhone 5C"},
    {"iPhone5,4", "iPhone 5C"},
    {"iPhone6,1", "iPhone 5S (GSM)"},
    {"iPhone6,2", "iPhone 5S (Global)"},
    {"iPhone7,1", "iPhone 6 Plus"},
    {"iPhone7,2", "iPhone 6"},
    {"iPhone8,1", "iPhone 6S"},
    {"iPhone8,2", "iPhone 6S Plus"},
    {"iPhone8,4", "iPhone SE"},
    {"iPhone9,1", "iPhone 7"},
    {"iPhone9,3", "iPhone 7"},
    {"iPhone9,2", "iPhone 7 Plus"},
    {"iPhone9,4", "iPhone 7 Plus"},
    {"iPhone10,1", "iPhone 8 (Global)"},
    {"iPhone10,2", "iPhone 8 Plus (Global)"},
    {"iPhone10,3", "iPhone X"},
    {"iPhone10,4", "iPhone 8 (GSM)"},
    {"iPhone10,5", "iPhone 8 Plus (GSM)"},
    {"iPhone10,6", "iPhone X"},
    {"iPod1,1", "iPod Touch 1G"},
    {"iPod2,1", "iPod Touch 2G"},
    {"iPod3,1", "iPod Touch 3G"},
    {"iPod4,1", "iPod Touch 4G"},
    {"iPod5,1", "iPod Touch 5G"},
    {"iPod7,1", "iPod touch 6G"},
    {"iPad1,1", "iPad"},
    {"iPad2,1", "iPad 2 (WiFi)"},
    {"iPad2,2", "iPad 2 (GSM)"},
    {"iPad2,3", "iPad 2 (CDMA)"},
    {"iPad2,4", "iPad 2 (WiFi)"},
    {"iPad2,5", "iPad Mini (WiFi)"},
    {"iPad2,6", "iPad Mini (WiFi+3G)"},
    {"iPad2,7", "iPad Mini (WiFi+3G)"},
    {"iPad3,1", "iPad 3 (WiFi)"},
    {"iPad3,2", "iPad 3 (4G,2)"},
    {"iPad3,3", "iPad 3 (4G,3)"},
    {"iPad3,4", "iPad 4 (WiFi)"},
    {"iPad3,5", "iPad 4 (4G,2)"},
    {"iPad3,6", "iPad 4 (4G,3)"},
    {"iPad4,1", "iPad Air (WiFi)"},
    {"iPad4,2", "iPad Air (WiFi+3G)"},
    {"iPad4,3", "iPad Air (WiFi+3G China)"},
    {"iPad4,4", "iPad Mini 2 (WiFi)"},
    {"iPad4,5", "iPad Mini 2 (WiFi+3G)"},
    {"iPad4,6", "iPad Mini 2 (WiFi+3G China)"},
    {"iPad4,7", "iPad Mini 3 (WiFi)"},
    {"iPad4,8", "iPad Mini 3 (WiFi+3G)"},
    {"iPad4,9", "iPad Mini 3 (WiFi+3G China)"},
    {"iPad5,1", "iPad Mini 4 (WiFi)"},
    {"iPad5,2", "iPad Mini 4 (WiFi+3G)"},
    {"iPad5,3", "iPad Air 2 (WiFi)"},
    {"iPad5,4", "iPad Air 2 (WiFi+3G)"},
    {"iPad6,3", "iPad Pro 9.7-Inch (WiFi)"},
    {"iPad6,4", "iPad Pro 9.7-Inch (WiFi+3G)"},
    {"iPad6,7", "iPad Pro 12.9-Inch (WiFi)"},
    {"iPad6,8", "iPad Pro 12.9-Inch (WiFi+3G)"},
    {"iPad6,11", "iPad 5 9.7-Inch (WiFi)"},
    {"iPad6,12", "iPad 5 9.7-Inch (WiFi+Cellular)"},
    {"iPad7,1", "iPad Pro 12.9-Inch 2nd Gen (WiFi)"},
    {"iPad7,2", "iPad Pro 12.9-Inch 2nd Gen (WiFi+Cellular)"},
    {"iPad7,3", "iPad Pro 10.5-Inch (WiFi)"},
    {"iPad7,4", "iPad Pro 10.5-Inch (WiFi+Cellular)"},
    {"i386", "Simulator"},
    {"x86_64", "Simulator"},
}};

// Models without fingerprint hardware (iPods are recognised by name as well).
constexpr std::array<std::string_view, 35> kNoFingerprint{{
    "iPad1,1",   "iPad2,1",   "iPad2,2",   "iPad2,3",   "iPad2,4",   "iPad3,1",   "iPad3,2",
    "iPad3,3",   "iPad3,4",   "iPad3,5",   "iPad3,6",   "iPad4,1",   "iPad4,2",   "iPad4,3",
    "iPad2,5",   "iPad2,6",   "iPad2,7",   "iPad4,4",   "iPad4,5",   "iPad4,6",   "iPhone2,1",
    "iPhone3,1", "iPhone3,2", "iPhone3,3", "iPhone4,1", "iPhone5,1", "iPhone5,2", "iPhone5,3",
    "iPhone5,4", "iPod1,1",   "iPod2,1",   "iPod3,1",   "iPod4,1",   "iPod5,1",   "iPod7,1",
}};

struct StatusKey {
  int64_t status;
  const char* key;  // null: the entry is "" without a look-up
};

constexpr StatusKey kStatusKeys[] = {
    {-1, "internal_client_error"},
    {-2, "Authentication_timeout"},
    {-3, "Incorrect password. Please try again"},
    {-4, "Incorrect password"},
    {-5, "DB_error"},
    {-6, "Login_denied_by_user"},
    {-7, "Sign_On_request_is_no_longer_valid"},
    {-8, nullptr},
    {-9, "enter_activation_code_incorrect_act_code"},
    {-10, "Key_expired"},
    {-11, "Invalid_device_details"},
    {-12, "Invalid_OTP"},
    {-13, "User_is_already_active"},
    {-14, "Bad_request"},
    {-15, "enter_activation_code_activation_error"},
    {-16, "error_invalid_security_header"},
    {-17, "internal_server_error"},
    {-18, "Invalid_Reg_ID"},
    {-19, "User_Does_Not_Exist"},
    {-20, "Version_Not_Supported"},
    {-21, "deactivate_device_unpaired"},
    {-22, "Device_still_in_activation_process"},
    {-23, "server_conn_failed"},
    {-24, "request_signature_is_not_valid"},
    {-25, "device_jailbroken_rooted"},
    {-27, "app_disabled"},
};

// The leading decimal number of a version text ("10.3.1" gives 10.3), read the same way under
// every locale; 0 when the text does not start with one.
double versionNumber(const std::string& text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  while (begin != end && (*begin == ' ' || *begin == '\t')) ++begin;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::fixed);
  return ec == std::errc() ? value : 0;
}

// Hands the answer over at most once, however often a provider calls back.
class PushAnswer {
 public:
  explicit PushAnswer(std::function<void(bool)> completion) : completion_(std::move(completion)) {}
  void answer(bool enabled) {
    if (answered_.exchange(true)) return;
    if (completion_) completion_(enabled);
  }

 private:
  std::atomic<bool> answered_{false};
  const std::function<void(bool)> completion_;
};

void answerOffMain(const std::shared_ptr<PushAnswer>& answer, bool enabled) {
  if (!platform::isMainThread()) {
    answer->answer(enabled);
    return;
  }
  platform::Environment::shared().backgroundQueue()->async(
      [answer, enabled] { answer->answer(enabled); });
}

}  // namespace

// The steps run so that an interruption (a crash, a killed process) at any point leaves either
// the old paired state or an unpaired one, never a device that counts as paired without its
// keys:
// 1. The user-defaults marker goes first and is put on storage at once: it alone makes the device
//    count as paired, so from here on nothing uses the secrets below.
// 2. Then the keychain's activation copy and the keep-trusted switch, which a reinstall check
//    would otherwise use to mark the device paired again.
// 3. Then the secrets and records, the public-key text before the key pair, so that a stored
//    public-key text always has its pair behind it.
// 4. Last the key pair; a pairing interrupted before this finds no text and makes a new pair.
void ZLMHelperFunctions::performDeviceDeactivation() {
  ZLMDefaults::removeUDActivated();
  ZLMDefaults::synchronize();
  resetKeychain();
}

void ZLMHelperFunctions::resetKeychain() {
  using Store = ZLMSecurityHeaderManagement;
  Store::removeDeviceActiveKc();
  Store::setKeepDeviceStateAfterReinstall(false);
  Store::setPsid(std::nullopt);
  Store::setDeviceID(std::nullopt);
  Store::setNextOTPCounter(std::nullopt);
  Store::setSignaturePublicKey(std::nullopt);
  Store::setTimeStampJB(std::nullopt);
  Store::setOrganizations(std::nullopt);
  Store::setDeviceAnalysis(std::nullopt);
  ZLMSecurity::deleteKeyPair();
}

void ZLMHelperFunctions::isPushNotificationEnabled(std::function<void(bool)> completion) {
  auto answer = std::make_shared<PushAnswer>(std::move(completion));
  platform::Environment::shared().mainQueue()->async([answer] {
    auto& env = platform::Environment::shared();
    const bool registered = env.pushPermission()->isRegisteredForRemoteNotifications();
    env.backgroundQueue()->async([answer, registered] {
      auto& env = platform::Environment::shared();
      if (versionNumber(env.device()->platformGeneration()) < 10.0) {
        answer->answer(registered);
        return;
      }
      env.pushPermission()->getNotificationSettings([answer, registered](int status) {
        // A host provider may call back on the main queue; the answer must still leave it.
        answerOffMain(answer, registered && status != platform::PushPermissionProvider::kDenied);
      });
    });
  });
}

std::string ZLMHelperFunctions::platformRawString() {
  return platform::Environment::shared().device()->modelIdentifier();
}

std::string ZLMHelperFunctions::platformNiceString() {
  return platformNiceString(platformRawString());
}

std::string ZLMHelperFunctions::platformNiceString(const std::string& raw) {
  for (const auto& model : kModelNames) {
    if (model.identifier == raw) return std::string(model.name);
  }
  return raw;
}

bool ZLMHelperFunctions::isTouchIDSupported() {
  const std::string raw = platformRawString();
  if (raw.find("iPod") != std::string::npos) return false;
  for (const auto& model : kNoFingerprint) {
    if (model == raw) return false;
  }
  return true;
}

std::string ZLMHelperFunctions::getLocaleString() {
  auto locale = platform::Environment::shared().locale();
  const auto languages = locale->preferredLanguages();
  const auto country = locale->countryCode();
  return (languages.empty() ? std::string(kNullText) : languages.front()) + "-" +
         country.value_or(kNullText);
}

std::string ZLMHelperFunctions::genRandStringLength(int32_t count) {
  if (count <= 0) return "";
  std::string out;
  out.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    out += zlmcLettersAndDigits[ZLMSecureRandom::uniform(
        static_cast<uint32_t>(zlmcLettersAndDigits.size()))];
  }
  return out;
}

std::map<int64_t, std::string> ZLMHelperFunctions::errorMessages() {
  const auto strings = platform::Environment::shared().localizedStrings();
  std::map<int64_t, std::string> messages;
  for (const auto& entry : kStatusKeys) {
    messages[entry.status] = entry.key ? strings->localizedString(entry.key, "") : "";
  }
  return messages;
}

void ZLMHelperFunctions::deleteUserDefaults() {
  platform::Environment::shared().userDefaults()->standard()->removeAll();
}

std::string ZLMHelperFunctions::logosFolderPath() {
  return (platform::Environment::shared().storageRoots().documents() / "logos").string();
}

platform::Image ZLMHelperFunctions::imageWithColor(const platform::Color& color) {
  double scale = platform::Environment::shared().device()->screenScale();
  if (!std::isfinite(scale) || !(scale > 0)) scale = 1;
  platform::Image image;
  image.size = {1, 1};
  image.scale = scale;
  image.pixelWidth = static_cast<size_t>(std::ceil(image.size.width * scale));
  image.pixelHeight = static_cast<size_t>(std::ceil(image.size.height * scale));
  const uint8_t pixel[4] = {componentByte(color.red), componentByte(color.green),
                            componentByte(color.blue), componentByte(color.alpha)};
  image.pixels.reserve(image.pixelWidth * image.pixelHeight * 4);
  for (size_t i = 0; i < image.pixelWidth * image.pixelHeight; ++i) {
    image.pixels.insert(image.pixels.end(), std::begin(pixel), std::end(pixel));
  }
  return image;
}

}  // namespace zlm
