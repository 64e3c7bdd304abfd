// One scan of the Wi-Fi neighbourhood: a Bonjour browse for SFTP/SSH services whose names and
// addresses it keeps, and, 10 s after the start, the list of Wi-Fi devices for the caller. The
// list is always empty: the browse finds no hardware addresses, so nothing becomes a device.
//
// Thread-safe. The object lives until its 10 s timer has fired, whoever else lets go of it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Communication/ZLMInfoCollector/ZLMNetworkSniffer/ZLMBonjourServices.h"
#include "Communication/ZLMInfoCollector/ZLMNetworkSniffer/ZLMWifiDevice.h"
#include "zelmor/platform/SerialQueue.h"

namespace zlm {

class ZLMNetworkSniffer : public std::enable_shared_from_this<ZLMNetworkSniffer> {
 public:
  using Completion = std::function<void(std::vector<ZLMWifiDevice> devices)>;

  static std::shared_ptr<ZLMNetworkSniffer> create();

  // Starts the scan. `completion` runs exactly once, 10.0 s later on the main queue, with the
  // (empty) device list; every scan keeps its own. A sniffer scans once: a second call gets an
  // empty list at once, on the caller's thread.
  void getWifiDevicesList(Completion completion);

  // What the browse reported: "" once it has reported, none before.
  std::optional<std::string> defaultGateway() const;
  std::shared_ptr<ZLMBonjourServices> bonjourManager() const;
  // The browse's service names and IPv4 addresses; empty unless it reported some.
  ZLMBonjourServices::NameList bonjourDevicesListDict() const;
  std::vector<ZLMWifiDevice> wifiDevices() const;

 private:
  ZLMNetworkSniffer() = default;
  void snifferTimeOut();

  mutable std::mutex mutex_;  // guards the members below; never held while a completion runs
  std::optional<std::string> defaultGateway_;
  std::shared_ptr<ZLMBonjourServices> bonjourManager_;
  ZLMBonjourServices::NameList bonjourDevicesListDict_;
  std::vector<ZLMWifiDevice> wifiDevices_;
  std::shared_ptr<platform::TimerHandle> timeOutTimer_;
  bool started_ = false;
  Completion completion_;
};

}  // namespace zlm
