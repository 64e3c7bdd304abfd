// The network part of the device context: the network type, the current Wi-Fi network, the
// "en0" address and the cellular carrier, as texts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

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

 private:
  std::string activeNetwork_;
  std::string bssid_;
  std::string ssid_;
  std::string ipAddress_;
  std::string mcc_;
  std::string mnc_;
  std::string carrierName_;
};

}  // namespace zlm
