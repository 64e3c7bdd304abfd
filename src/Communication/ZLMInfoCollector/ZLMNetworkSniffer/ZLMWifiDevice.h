// A neighbour on the local Wi-Fi network: its name, IPv4 address and hardware address. The scan
// hands out lists of them; it never fills one, as it finds no neighbour's hardware address.
#pragma once

#include <string>
#include <utility>

namespace zlm {

class ZLMWifiDevice {
 public:
  ZLMWifiDevice(std::string name, std::string ipAddress, std::string mac);

  const std::string& name() const { return name_; }
  void setName(std::string v) { name_ = std::move(v); }
  const std::string& ip() const { return ip_; }
  void setIp(std::string v) { ip_ = std::move(v); }
  const std::string& mac() const { return mac_; }
  void setMac(std::string v) { mac_ = std::move(v); }

  bool operator==(const ZLMWifiDevice&) const = default;

 private:
  std::string name_;
  std::string ip_;
  std::string mac_;
};

}  // namespace zlm
