/*
 * Runs one browse and one timer side by side, and only the timer answers the caller. The browse's
 * report is stored for the getters and neither hastens nor delays the device list. Both paths meet
 * only in the members guarded by mutex_.
 */
#include "Communication/ZLMInfoCollector/ZLMNetworkSniffer/ZLMNetworkSniffer.h"

#include <chrono>
#include <utility>

#include "zelmor/platform/Environment.h"

namespace zlm {

using namespace std::chrono_literals;

std::shared_ptr<ZLMNetworkSniffer> ZLMNetworkSniffer::create() {
  // The constructor is private, which rules out std::make_shared; shared ownership is required
  // because the scan calls shared_from_this().
  return std::shared_ptr<ZLMNetworkSniffer>(new ZLMNetworkSniffer());
}

void ZLMNetworkSniffer::getWifiDevicesList(Completion completion) {
  std::shared_ptr<ZLMBonjourServices> browse;
  {
    std::unique_lock lock(mutex_);
    if (started_) {
      lock.unlock();
      completion({});
      return;
    }
    started_ = true;
    // Like the platform's timer, this one keeps the sniffer alive until it fires.
    timeOutTimer_ = platform::Environment::shared().mainQueue()->after(
        10s, [self = shared_from_this()] { self->snifferTimeOut(); });
    completion_ = std::move(completion);
    wifiDevices_.clear();
    bonjourManager_ = browse = ZLMBonjourServices::create();
  }
  // Started after mutex_ is released, since the callback locks it too. The callback holds the
  // sniffer weakly because the sniffer owns the browse, and a strong pointer would tie them in a
  // cycle until the report.
  browse->getBonjourNameList(
      [weak = weak_from_this()](std::optional<ZLMBonjourServices::NameList> names) {
        const auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        // A report without names leaves the dictionary as it was, but the gateway is set either
        // way and so marks that the browse has reported.
        if (names) self->bonjourDevicesListDict_ = std::move(*names);
        self->defaultGateway_ = "";
      });
}

void ZLMNetworkSniffer::snifferTimeOut() {
  Completion completion;
  std::vector<ZLMWifiDevice> devices;
  {
    std::lock_guard lock(mutex_);
    timeOutTimer_.reset();
    // Emptying the member also releases whatever the caller's completion captured, even if the
    // sniffer lives on.
    completion = std::exchange(completion_, nullptr);
    devices = wifiDevices_;
  }
  if (completion) completion(std::move(devices));
}

std::optional<std::string> ZLMNetworkSniffer::defaultGateway() const {
  std::lock_guard lock(mutex_);
  return defaultGateway_;
}

std::shared_ptr<ZLMBonjourServices> ZLMNetworkSniffer::bonjourManager() const {
  std::lock_guard lock(mutex_);
  return bonjourManager_;
}

ZLMBonjourServices::NameList ZLMNetworkSniffer::bonjourDevicesListDict() const {
  std::lock_guard lock(mutex_);
  return bonjourDevicesListDict_;
}

std::vector<ZLMWifiDevice> ZLMNetworkSniffer::wifiDevices() const {
  std::lock_guard lock(mutex_);
  return wifiDevices_;
}

}  // namespace zlm
