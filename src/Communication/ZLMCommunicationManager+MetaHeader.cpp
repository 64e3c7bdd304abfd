/*
 * Builds the meta header, an ordered JSON object describing the app, library, device and network,
 * and answers the network questions it depends on. Each call to metaHeader() gathers the values
 * afresh, stores the header with three of its version texts under mutex_, and returns it; the log
 * upload sends and signs that result as text. The reachability answers come from the shared
 * instance's monitor, while the interface addresses are read straight from the platform
 * environment.
 */
#include <fmt/format.h>

#include <utility>
#include <vector>

#include "Categories/ZLMBase64.h"
#include "Communication/ZLMCommunicationManager.h"
#include "Communication/ZLMInfoCollector/ZLMInfoCollector.h"
#include "Helpers/ZLMHelperFunctions.h"
#include "Security/ZLMSecurity.h"
#include "zelmor/platform/Environment.h"

namespace zlm {
namespace {

// How the platform formats an absent object into a text.
std::string orNull(const std::optional<std::string>& text) {
  return text.value_or("(null)");
}

}  // namespace

nlohmann::ordered_json ZLMCommunicationManager::metaHeader() {
  auto& env = platform::Environment::shared();
  const auto bundle = env.hostBundle();
  const auto deployment = env.deployment();

  // Absent bundle versions become text, so this entry is always present: no short version and
  // version "7" give "(null)(7)".
  std::string appVersion =
      fmt::format("{}({})", orNull(bundle.shortVersion), orNull(bundle.version));
  std::string sdkVersion = fmt::format("{}({})", deployment.sdkVersion, deployment.sdkBuild);
  if (isDebugMode()) sdkVersion += "(development)";
  std::string osVersion = env.device()->systemVersion();
  const std::string context = getNetworkInfo();
  std::string networksInfo =
      "base64:" + ZLMBase64::base64forData(std::vector<uint8_t>(context.begin(), context.end()));

  // Order matters here, because the loop below stops at the first absent value. The version texts
  // are copied in, which leaves the originals free to be moved into the fields later.
  const std::pair<const char*, std::optional<std::string>> entries[] = {
      {"app_id", appId()},
      {"api_version", "16.0"},
      {"hosting_app_version", appVersion},
      {"sdk_version", sdkVersion},
      {"os_version", osVersion},
      {"device_type", "iPhone"},
      {"vendor", "Apple"},
      {"model", ZLMHelperFunctions::platformRawString()},
      {"pretty_model", ZLMHelperFunctions::platformNiceString()},
      {"networks_info", std::move(networksInfo)},
      {"network_type", getNetworkType()},
      {"locale", ZLMHelperFunctions::getLocaleString()},
      {"is_device_lock", ZLMSecurity::deviceHasPasscode() ? "true" : "false"},
      {"hosting_app_name", bundle.displayName ? bundle.displayName : bundle.name},
      {"bundle_identifier", bundle.identifier},
  };
  auto header = nlohmann::ordered_json::object();
  for (const auto& [key, value] : entries) {
    // An absent value ends the header instead of being skipped: without an app id it comes out
    // empty, and without a network type it ends at "networks_info".
    if (!value) break;
    header[key] = *value;
  }

  // The lock covers just the storing, so the four fields change together while the gathering above
  // runs outside it.
  std::lock_guard lock(mutex_);
  appVersion_ = std::move(appVersion);
  sdkVersion_ = std::move(sdkVersion);
  osVersion_ = std::move(osVersion);
  metaHeader_ = header;
  return header;
}

bool ZLMCommunicationManager::isOnline() {
  auto& monitor = *sharedInstance().reachability();
  switch (monitor.currentReachabilityStatus()) {
    case platform::Reachability::kNotReachable:
      return false;
    case platform::Reachability::kReachableViaWiFi:
      return true;
    case platform::Reachability::kReachableViaWWAN:
      // A cellular link that still needs a connection set up counts as offline.
      return !monitor.connectionRequired();
  }
  return true;
}

std::optional<std::string> ZLMCommunicationManager::getNetworkType() {
  auto& monitor = *sharedInstance().reachability();
  switch (monitor.currentReachabilityStatus()) {
    case platform::Reachability::kReachableViaWiFi:
      return "wifi";
    case platform::Reachability::kReachableViaWWAN:
    case platform::Reachability::kNotReachable:
      return monitor.connectionRequired() ? "other" : "mobile";
  }
  // Reached just for a status outside the three above; in metaHeader() it cuts off the entries
  // from "network_type" on.
  return std::nullopt;
}

std::string ZLMCommunicationManager::getNetworkInfo() {
  return ZLMInfoCollector().getInfoCollectorString();
}

nlohmann::ordered_json ZLMCommunicationManager::getIPAddress() {
  auto result = nlohmann::ordered_json::array();
  const auto list = platform::Environment::shared().interfaceAddresses()->ipv4Addresses();
  if (!list) return result;
  for (const auto& address : *list) {
    const auto& name = address.interface;
    // rfind with position 0 tests for a prefix, so "en0" and "pdp_ip0" pass and "lo0" does not.
    if (name.rfind("en", 0) == 0 || name.rfind("pdp_ip", 0) == 0) {
      // One single-key object per address, so an interface with two addresses appears twice rather
      // than overwriting itself.
      auto entry = nlohmann::ordered_json::object();
      entry[name] = address.ipv4;
      result.push_back(std::move(entry));
    }
  }
  return result;
}

}  // namespace zlm
