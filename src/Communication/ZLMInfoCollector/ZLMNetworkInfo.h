// The network part of the device context: the network type, the current Wi-Fi network, the
// "en0" address and the cellular carrier, as texts; and the scan of the Wi-Fi neighbourhood, which
// never reaches the device context.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Communication/ZLMInfoCollector/ZLMNetworkSniffer/ZLMNetworkSniffer.h"
#include "Communication/ZLMInfoCollector/ZLMNetworkSniffer/ZLMWifiDevice.h"

namespace zlm {

class ZLMNetworkInfo {
 public:
  // Reads the communication manager's reachability monitor and the environment's Wi-Fi,
  // interface-address and telephony providers, synchronously on the caller's thread. Never fails:
  // a missing Wi-Fi network gives "" for bssid and ssid, a missing carrier value "", a missing
  // "en0" address "error".
  ZLMNetworkInfo();

  const std::string& activeNetwork() const { return activeNetwork_; }
  void setActiveNetwork(std::string v) { activeNetwork_ = std::move(v); }
  const std::string& bssid() const { return bssid_; }
  void setBssid(std::string v) { bssid_ = std::move(v); }
  const std::string& ssid() const { return ssid_; }
  void setSsid(std::string v) { ssid_ = std::move(v); }
  const std::string& ipAddress() const { return ipAddress_; }
  void setIpAddress(std::string v) { ipAddress_ = std::move(v); }
  const std::string& mcc() const { return mcc_; }
  void setMcc(std::string v) { mcc_ = std::move(v); }
  const std::string& mnc() const { return mnc_; }
  void setMnc(std::string v) { mnc_ = std::move(v); }
  const std::string& carrierName() const { return carrierName_; }
  void setCarrierName(std::string v) { carrierName_ = std::move(v); }

  // The current network of the first supported Wi-Fi interface that has one ("SSID", "BSSID"),
  // or none.
  static std::optional<std::map<std::string, std::string>> fetchSSIDInfo();
  // The IPv4 address of interface "en0" (the last one when it has several), or "error" when it
  // has none or the list cannot be read.
  std::string getIPAddress() const;

  // Scans the Wi-Fi neighbourhood when the communication manager's reachability monitor reports
  // Wi-Fi: `completion` then runs once, 10 s later on the main queue, with the (always empty)
  // device list, which WIFIdevicesInArea() keeps. Otherwise it runs at once, on the caller's
  // thread, with nothing, and no sniffer is made. Copies of this object share the scan's result.
  void getWifiDevicesList(
      std::function<void(std::optional<std::vector<ZLMWifiDevice>>)> completion);
  // The list of the latest scan that reported; none before. Any thread.
  std::optional<std::vector<ZLMWifiDevice>> WIFIdevicesInArea() const;
  // The sniffer of the latest scan; none before one started.
  std::shared_ptr<ZLMNetworkSniffer> networkSniffer() const { return networkSniffer_; }

 private:
  struct ScanResult {
    mutable std::mutex mutex;
    std::optional<std::vector<ZLMWifiDevice>> devices;  // guarded by mutex
  };

  std::string activeNetwork_;
  std::string bssid_;
  std::string ssid_;
  std::string ipAddress_;
  std::string mcc_;
  std::string mnc_;
  std::string carrierName_;
  std::shared_ptr<ZLMNetworkSniffer> networkSniffer_;
  // Shared with the scan's completion, which may outlive this object.
  std::shared_ptr<ScanResult> scan_ = std::make_shared<ScanResult>();
};

}  // namespace zlm
