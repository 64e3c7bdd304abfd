// What the device knows about its network: reachability of the internet, the current Wi-Fi
// network, the cellular carrier and the interface addresses.
//
// Every provider may be called from any thread; the fixed ones may be changed mid-test while
// others read them.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelmor/ZelmorExport.h"

namespace zlm::platform {

// Watches the route to the internet.
class ZELMOR_EXPORT Reachability {
 public:
  enum Status : int { kNotReachable = 0, kReachableViaWiFi = 1, kReachableViaWWAN = 2 };
  virtual ~Reachability() = default;
  virtual Status currentReachabilityStatus() = 0;
  virtual bool connectionRequired() = 0;
  // Starts change notifications; a no-op where the monitor only answers when asked.
  virtual void startNotifier() {}
};

class NetworkChangeWatch;

// Reads the kernel's routing table on the first question and again only once the kernel has
// announced a change of links, addresses or routes (a route netlink socket, made in the network
// namespace of the thread that makes the monitor); answers from memory in between. Where netlink
// is refused it reads on every question. The interface of the default route decides: wireless
// LAN gives Wi-Fi, a modem or point-to-point link gives WWAN, any other (ethernet, a bridge, a
// tunnel) counts as Wi-Fi, the platform's name for a LAN. No default route, or one that only
// leads to the loopback interface or is a reject route, gives not reachable. Without an IPv4
// default route the IPv6 one is used. A connection is never required.
class ZELMOR_EXPORT LinuxReachability final : public Reachability {
 public:
  // `procNet` holds "route" and "ipv6_route"; `sysClassNet` one folder per interface. Folders
  // other than the kernel's are read again only on the kernel's announcements too.
  explicit LinuxReachability(std::filesystem::path procNet = "/proc/net",
                             std::filesystem::path sysClassNet = "/sys/class/net");
  ~LinuxReachability() override;
  Status currentReachabilityStatus() override;
  bool connectionRequired() override { return false; }

  // The interface of the preferred default route (lowest metric), none without one; read afresh
  // on every call.
  std::optional<std::string> defaultRouteInterface() const;

 private:
  Status classify(const std::string& interface) const;

  const std::filesystem::path procNet_;
  const std::filesystem::path sysClassNet_;
  std::mutex mutex_;
  const std::unique_ptr<NetworkChangeWatch> watch_;  // guarded by mutex_
  Status status_ = kNotReachable;                    // guarded by mutex_
};

// Answers what a host or a test set; starts reachable via Wi-Fi.
class ZELMOR_EXPORT FixedReachability final : public Reachability {
 public:
  Status currentReachabilityStatus() override { return status_.load(); }
  bool connectionRequired() override { return connectionRequired_.load(); }
  void startNotifier() override { notifierStarted_.store(true); }

  void setStatus(Status status) { status_.store(status); }
  void setConnectionRequired(bool required) { connectionRequired_.store(required); }
  bool notifierStarted() const { return notifierStarted_.load(); }

 private:
  std::atomic<Status> status_{kReachableViaWiFi};
  std::atomic<bool> connectionRequired_{false};
  std::atomic<bool> notifierStarted_{false};
};

// The current Wi-Fi network, as the platform's captive-network interface reports it.
class ZELMOR_EXPORT WifiProvider {
 public:
  virtual ~WifiProvider() = default;
  virtual std::vector<std::string> supportedInterfaces() = 0;
  // The current network of an interface: entries such as "SSID" and "BSSID"; empty when none.
  virtual std::map<std::string, std::string> currentNetworkInfo(const std::string& interface) = 0;
};

// Linux has no captive-network interface: no interfaces, so never a current network.
class ZELMOR_EXPORT NoWifi final : public WifiProvider {
 public:
  std::vector<std::string> supportedInterfaces() override { return {}; }
  std::map<std::string, std::string> currentNetworkInfo(const std::string&) override { return {}; }
};

// Interfaces and their networks as a host or a test set them; starts with none.
class ZELMOR_EXPORT FixedWifi final : public WifiProvider {
 public:
  std::vector<std::string> supportedInterfaces() override;
  std::map<std::string, std::string> currentNetworkInfo(const std::string& interface) override;

  void setInterfaces(std::vector<std::string> interfaces);
  // An empty `info` removes the interface's network.
  void setNetworkInfo(const std::string& interface, std::map<std::string, std::string> info);

 private:
  std::mutex mutex_;
  std::vector<std::string> interfaces_;                                 // guarded by mutex_
  std::map<std::string, std::map<std::string, std::string>> networks_;  // guarded by mutex_
};

struct ZELMOR_EXPORT CellularProvider {
  std::optional<std::string> mobileCountryCode;
  std::optional<std::string> mobileNetworkCode;
  std::optional<std::string> carrierName;
};

class ZELMOR_EXPORT TelephonyProvider {
 public:
  virtual ~TelephonyProvider() = default;
  // The subscriber's cellular provider; none without a SIM.
  virtual std::optional<CellularProvider> subscriberCellularProvider() = 0;
};

// A machine without a SIM.
class ZELMOR_EXPORT NoTelephony final : public TelephonyProvider {
 public:
  std::optional<CellularProvider> subscriberCellularProvider() override { return std::nullopt; }
};

// Starts without a provider.
class ZELMOR_EXPORT FixedTelephony final : public TelephonyProvider {
 public:
  std::optional<CellularProvider> subscriberCellularProvider() override;
  void setProvider(std::optional<CellularProvider> provider);

 private:
  std::mutex mutex_;
  std::optional<CellularProvider> provider_;  // guarded by mutex_
};

struct ZELMOR_EXPORT InterfaceAddress {
  std::string interface;
  std::string ipv4;  // dotted quad
};

class ZELMOR_EXPORT InterfaceAddressProvider {
 public:
  virtual ~InterfaceAddressProvider() = default;
  // IPv4 addresses in the system's order; none when the list cannot be read.
  virtual std::optional<std::vector<InterfaceAddress>> ipv4Addresses() = 0;
};

// getifaddrs(3): every entry with an IPv4 address, in the list's order. Like LinuxReachability
// it reads the list again only once the kernel has announced a change (or where netlink is
// refused, on every call), and a list that could not be read is tried again on the next call.
class ZELMOR_EXPORT LinuxInterfaceAddresses final : public InterfaceAddressProvider {
 public:
  LinuxInterfaceAddresses();
  ~LinuxInterfaceAddresses() override;
  std::optional<std::vector<InterfaceAddress>> ipv4Addresses() override;

 private:
  std::mutex mutex_;
  const std::unique_ptr<NetworkChangeWatch> watch_;         // guarded by mutex_
  std::optional<std::vector<InterfaceAddress>> addresses_;  // guarded by mutex_
};

// Starts with an empty list; setUnreadable() makes the list fail to read.
class ZELMOR_EXPORT FixedInterfaceAddresses final : public InterfaceAddressProvider {
 public:
  std::optional<std::vector<InterfaceAddress>> ipv4Addresses() override;
  void setAddresses(std::vector<InterfaceAddress> addresses);
  void setUnreadable();

 private:
  std::mutex mutex_;
  std::optional<std::vector<InterfaceAddress>> addresses_{std::in_place};  // guarded by mutex_
};

}  // namespace zlm::platform
