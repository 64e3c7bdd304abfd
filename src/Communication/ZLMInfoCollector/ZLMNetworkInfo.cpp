/*
 * Takes a snapshot of the network state in the constructor; nothing here refreshes it later, so a
 * later change shows up only through the setters. The Wi-Fi scan runs apart from that snapshot: it
 * checks reachability, hands the work to a new sniffer, and stores the reported list in a record
 * that the getter reads under the same mutex.
 */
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
  // Both values come from one map, so they describe the same network; without a map both stay "".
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

void ZLMNetworkInfo::getWifiDevicesList(
    std::function<void(std::optional<std::vector<ZLMWifiDevice>>)> completion) {
  const auto status =
      ZLMCommunicationManager::sharedInstance().reachability()->currentReachabilityStatus();
  if (status != platform::Reachability::kReachableViaWiFi) {
    completion(std::nullopt);
    return;
  }
  // A sniffer scans once, so each scan needs a new one. A replaced sniffer still reports, and with
  // overlapping scans the last to report sets the stored list.
  networkSniffer_ = ZLMNetworkSniffer::create();
  networkSniffer_->getWifiDevicesList(
      [scan = scan_, completion = std::move(completion)](std::vector<ZLMWifiDevice> devices) {
        {
          // The lock ends before the completion runs, so the completion may call
          // WIFIdevicesInArea() without deadlocking.
          std::lock_guard lock(scan->mutex);
          scan->devices = devices;
        }
        completion(std::move(devices));
      });
}

std::optional<std::vector<ZLMWifiDevice>> ZLMNetworkInfo::WIFIdevicesInArea() const {
  std::lock_guard lock(scan_->mutex);
  return scan_->devices;
}

}  // namespace zlm
