// Device-side checks: the restrictive-push unscrambler, the passcode probe, the fingerprint, the
// root test and the keychain forwards.
#include <filesystem>
#include <mutex>

#include "Categories/ZLMBase64.h"
#include "Categories/ZLMUtf8.h"
#include "Helpers/ZLMHelperFunctions.h"
#include "Security/ZLMBriskKeychain.h"
#include "Security/ZLMCommonHMAC.h"
#include "Security/ZLMSecurity.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "zelmor/platform/Environment.h"

namespace zlm {

namespace {

constexpr size_t kKeystreamLength = 20;  // one HMAC-SHA1

}  // namespace

std::optional<std::string> ZLMSecurity::decryptPushRestrictive(const std::string& scrambled) {
  const std::optional<std::string> fingerprint = ZLMSecurityHeaderManagement::getDeviceFP();
  if (!fingerprint) return std::nullopt;
  const std::vector<uint8_t> keystream = ZLMCommonHMAC::HMACWithAlgorithm(
      std::vector<uint8_t>(fingerprint->begin(), fingerprint->end()), kCCHmacAlgSHA1,
      std::string(kRestrictivePushKeyWord));
  if (keystream.size() != kKeystreamLength) return std::nullopt;

  std::vector<uint8_t> bytes = ZLMBase64::dataWithBase64EncodedString(scrambled);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= keystream[i % kKeystreamLength];
  if (!ZLMUtf8::isValid(bytes)) return std::nullopt;
  return std::string(bytes.begin(), bytes.end());
}

namespace {

constexpr char kProbeService[] = "PldusKvsojrQgwnoano";
constexpr char kProbeAccount[] = "NoAccount";

// Every probe deletes the one probe item and asks about adding it; probes run one at a time, so
// that all of them agree.
std::mutex& probeMutex() {
  static std::mutex mutex;
  return mutex;
}

// Compares dotted version texts numerically, component by component; missing components count as
// 0 ("8" equals "8.0") and each component is read up to its first non-digit. Negative: a < b.
int compareVersions(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    auto component = [](const std::string& text, size_t& pos) {
      uint64_t value = 0;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        if (value < (uint64_t{1} << 40))
          value = value * 10 + static_cast<uint64_t>(text[pos] - '0');
        ++pos;
      }
      while (pos < text.size() && text[pos] != '.') ++pos;
      if (pos < text.size()) ++pos;
      return value;
    };
    const uint64_t x = component(a, i);
    const uint64_t y = component(b, j);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace

bool ZLMSecurity::deviceHasPasscode() {
  auto& environment = platform::Environment::shared();
  if (compareVersions(environment.device()->platformGeneration(), "8.0") < 0) return false;

  const auto keychain = environment.keychain();
  std::lock_guard lock(probeMutex());
  keychain->deleteGenericPassword(kProbeService, kProbeAccount);
  // Adding the probe item and deleting it again at once would cost two writes to storage for
  // every request; the keychain answers what that add would answer without storing anything.
  const int32_t status =
      keychain->addStatusFor(platform::Accessibility::kWhenPasscodeSetThisDeviceOnly);
  return status == platform::kKeychainSuccess || status == platform::kKeychainInteractionNotAllowed;
}

void ZLMSecurity::generateDeviceFingerprint() {
  ZLMSecurityHeaderManagement::setDeviceFP(ZLMHelperFunctions::genRandStringLength(20));
}

namespace {

// Anything at the path counts, a dangling link included; a path that cannot be examined does not.
bool anyMarkerPresent(const std::filesystem::path& root, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    std::error_code ec;
    const auto status =
        std::filesystem::symlink_status(root / std::filesystem::path(path).relative_path(), ec);
    if (!ec && std::filesystem::exists(status)) return true;
  }
  return false;
}

constexpr double kMarkerFoundValue = -1;

}  // namespace

std::optional<nlohmann::ordered_json> ZLMSecurity::isDeJaBr(int32_t a, int32_t b) {
  const platform::RootMarkers markers = platform::Environment::shared().rootMarkers();
  const bool file = anyMarkerPresent(markers.root, markers.files);
  const bool folder = anyMarkerPresent(markers.root, markers.folders);

  std::string error;
  if (file) error = "jailbreak file found";
  if (folder) error += std::string(error.empty() ? "" : ", ") + "jailbreak folder found";

  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["checkJB"] = (file || folder) ? kMarkerFoundValue : rootCheckExpectedValue(a, b);
  answer["jbError"] = error;
  return answer;
}

double ZLMSecurity::rootCheckExpectedValue(int32_t a, int32_t b) {
  const uint32_t x = static_cast<uint32_t>(a) * 0x9E3779B1u;
  const uint32_t y = static_cast<uint32_t>(b) * 0x85EBCA77u;
  uint32_t h = x ^ ((y << 16) | (y >> 16));
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return static_cast<double>(h >> 8);
}

std::vector<std::string> ZLMSecurity::getPathlist() {
  return platform::Environment::shared().rootMarkers().files;
}

std::vector<std::string> ZLMSecurity::getDirectoriesList() {
  return platform::Environment::shared().rootMarkers().folders;
}

void ZLMSecurity::storeInKeychain(const std::optional<std::string>& value,
                                  const std::string& identifier) {
  if (value) ZLMBriskKeychain::saveValue(*value, identifier);
}

std::optional<std::string> ZLMSecurity::getFromKeychain(const std::string& identifier) {
  return ZLMBriskKeychain::loadValueForKey(identifier);
}

void ZLMSecurity::resetKeychainIdentifier(const std::string& identifier) {
  ZLMBriskKeychain::deleteValueForKey(identifier);
}

}  // namespace zlm
