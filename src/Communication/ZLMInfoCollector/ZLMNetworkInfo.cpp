#include "Communication/ZLMInfoCollector/ZLMNetworkInfo.h"

#include "Communication/ZLMCommunicationManager.h"
#include "zelmor/platform/Environment.h"

namespace zlm {
namespace {

std::string entry(const std::map<std::string, std::string>& info, const char* key) {
  const auto it = info.find(key);
  return it == info.end() ? "" : it->second;
}

}  // namespace

ZLMNetworkInfo::ZLMNetworkInfo() {
  // A monitor status outside the three known ones has no network type; "" keeps the entry a
  // text like every other missing network value.
  activeNetwork_ = ZLMCommunicationManager::getNetworkType().value_or("");
  if (const auto info = fetchSSIDInfo()) {
    bssid_ = entry(*info, "BSSID");
    ssid_ = entry(*info, "SSID");
  }
  ipAddress_ = getIPAddress();
  const auto provider = platform::Environment::shared().telephony()->subscriberCellularProvider();
  if (provider) {
    mcc_ = provider->mobileCountryCode.value_or("");
    mnc_ = provider->mobileNetworkCode.value_or("");
    carrierName_ = provider->carrierName.value_or("");
  }
}

std::optional<std::map<std::string, std::string>> ZLMNetworkInfo::fetchSSIDInfo() {
  auto wifi = platform::Environment::shared().wifi();
  for (const auto& name : wifi->supportedInterfaces()) {
    auto info = wifi->currentNetworkInfo(name);
    if (!info.empty()) return info;
  }
  return std::nullopt;
}

std::string ZLMNetworkInfo::getIPAddress() const {
  std::string result = "error";
  const auto list = platform::Environment::shared().interfaceAddresses()->ipv4Addresses();
  if (!list) return result;
  for (const auto& address : *list) {
    if (address.interface == "en0") result = address.ipv4;
  }
  return result;
}

}  // namespace zlm
