/*
 * Tells whether the machine has a way out and over what kind of link, and lists its IPv4
 * addresses. Reachability picks the interface of the best usable default route from the proc
 * tables, then classifies it from its sysfs entries and its name. Both Linux classes keep their
 * last answer under a mutex and read again when their NetworkChangeWatch reports a change; the
 * address list is also read again while none is held. The Fixed classes return whatever was last
 * set on them.
 */
#include "zelmor/platform/Network.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>

#include "Platform/IfAddrs.h"
#include "Platform/NetworkChangeWatch.h"

namespace zlm::platform {
namespace {

// Route flags of <linux/route.h>.
constexpr unsigned long kRouteUp = 0x0001;
// Marks a route that refuses the traffic it matches, so a default route with this flag leads
// nowhere.
constexpr unsigned long kRouteReject = 0x0200;
// Link types of <linux/if_arp.h>.
constexpr long kArpLoopback = 772;
constexpr long kArpPpp = 512;
constexpr long kArpRawIp = 519;  // what rmnet and QMI modems report

// The whole text must be a number in the given base. "0003" in base 16 gives 3, while an empty
// text, trailing characters, a "0x" prefix or a value too large for the type gives nullopt.
std::optional<unsigned long> parseNumber(std::string_view text, int base) {
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A default route has a zero destination and a zero mask or prefix length: "00000000" passes,
// "0000FEA9" does not. An empty text is no zero.
bool allZeros(std::string_view hex) {
  return !hex.empty() && hex.find_first_not_of('0') == std::string_view::npos;
}

std::optional<std::string> firstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  return line;
}

struct DefaultRoute {
  std::string interface;
  unsigned long metric = 0;
};

// Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT, after a header line.
std::vector<DefaultRoute> ipv4DefaultRoutes(const std::filesystem::path& table) {
  std::vector<DefaultRoute> routes;
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refCnt, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refCnt >> use >> metric >> mask)) {
      continue;
    }
    const auto f = parseNumber(flags, 16);
    const auto m = parseNumber(metric, 10);
    if (!f || !m || !allZeros(destination) || !allZeros(mask)) continue;
    // Flags 0003 pass, since the up bit is set and the reject bit is not; 0201 has both bits and
    // is dropped.
    if ((*f & kRouteUp) == 0 || (*f & kRouteReject) != 0) continue;
    routes.push_back({iface, *m});
  }
  return routes;
}

// Destination, its prefix length, source, its prefix length, next hop, metric, reference count,
// use count, flags, device; no header line.
std::vector<DefaultRoute> ipv6DefaultRoutes(const std::filesystem::path& table) {
  std::vector<DefaultRoute> routes;
  std::ifstream in(table);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string destination, prefix, source, sourcePrefix, nextHop, metric, refCnt, use, flags,
        iface;
    if (!(fields >> destination >> prefix >> source >> sourcePrefix >> nextHop >> metric >>
          refCnt >> use >> flags >> iface)) {
      continue;
    }
    const auto f = parseNumber(flags, 16);
    // This table writes the metric in hexadecimal, unlike the IPv4 one: 00000400 is 1024.
    const auto m = parseNumber(metric, 16);
    if (!f || !m || !allZeros(destination) || !allZeros(prefix)) continue;
    if ((*f & kRouteUp) == 0 || (*f & kRouteReject) != 0) continue;
    routes.push_back({iface, *m});
  }
  return routes;
}

// Returns nullopt when the list cannot be read, but an empty vector when it was read and holds no
// IPv4 address. An interface with several addresses appears once for each.
std::optional<std::vector<InterfaceAddress>> readIPv4Addresses() {
  const IfAddrsPtr list = readIfAddrs();
  if (!list) return std::nullopt;
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr, which must be ruled out before the
    // family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in address{};
    std::memcpy(&address, entry->ifa_addr, sizeof address);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) continue;
    out.push_back({entry->ifa_name != nullptr ? entry->ifa_name : "", text});
  }
  return out;
}

}  // namespace

LinuxReachability::LinuxReachability(std::filesystem::path procNet,
                                     std::filesystem::path sysClassNet)
    : procNet_(std::move(procNet)),
      sysClassNet_(std::move(sysClassNet)),
      watch_(std::make_unique<NetworkChangeWatch>()) {}

// Destroying the unique_ptr needs the complete NetworkChangeWatch, which is included here.
LinuxReachability::~LinuxReachability() = default;

std::optional<std::string> LinuxReachability::defaultRouteInterface() const {
  // A link that is administratively or physically down keeps its routes but carries nothing;
  // the loopback interface never leads off the machine.
  const auto usable = [this](const std::string& iface) {
    if (iface == "lo") return false;
    const auto dir = sysClassNet_ / iface;
    if (const auto type = firstLine(dir / "type")) {
      if (parseNumber(*type, 10) == static_cast<unsigned long>(kArpLoopback)) return false;
    }
    // Only the two down states rule a link out; a missing file or a state such as "unknown" leaves
    // it usable.
    const auto state = firstLine(dir / "operstate");
    return !(state && (*state == "down" || *state == "lowerlayerdown"));
  };
  // An IPv6 route is considered only when no IPv4 one is usable, so metrics are never compared
  // across the two tables.
  for (const auto& routes :
       {ipv4DefaultRoutes(procNet_ / "route"), ipv6DefaultRoutes(procNet_ / "ipv6_route")}) {
    const DefaultRoute* best = nullptr;
    for (const auto& r : routes) {
      // The lowest metric wins, and the first of equals stays. With metrics 100 and 600 the first
      // route is taken, unless its link is down; then 600 is.
      if (usable(r.interface) && (best == nullptr || r.metric < best->metric)) best = &r;
    }
    if (best != nullptr) return best->interface;
  }
  return std::nullopt;
}

Reachability::Status LinuxReachability::currentReachabilityStatus() {
  // The watch is not thread-safe and reports a change only once, so the question, the read and the
  // stored status must stay under one lock. Otherwise another thread could be told that nothing
  // changed and return the old status.
  std::lock_guard lock(mutex_);
  // Asked before reading: a change made after the question shows in this read or in the next.
  if (watch_->changedSinceLastCall()) {
    const auto iface = defaultRouteInterface();
    status_ = iface ? classify(*iface) : kNotReachable;
  }
  return status_;
}

// Signs of Wi-Fi are checked first, then cellular name prefixes, the device type and the link
// type. Whatever matches none of them, a wired link for example, is reported as kReachableViaWiFi.
Reachability::Status LinuxReachability::classify(const std::string& interface) const {
  const auto dir = sysClassNet_ / interface;
  std::string devType;
  {
    std::ifstream uevent(dir / "uevent");
    for (std::string line; std::getline(uevent, line);) {
      // The prefix is 8 characters long, so "DEVTYPE=wlan" leaves "wlan".
      if (line.rfind("DEVTYPE=", 0) == 0) devType = line.substr(8);
    }
  }
  // With an error code, exists returns false on failure instead of throwing.
  std::error_code ec;
  if (std::filesystem::exists(dir / "wireless", ec) ||
      std::filesystem::exists(dir / "phy80211", ec) || devType == "wlan") {
    return kReachableViaWiFi;
  }
  for (const char* prefix : {"wwan", "ppp", "rmnet"}) {
    if (interface.rfind(prefix, 0) == 0) return kReachableViaWWAN;
  }
  if (devType == "wwan") return kReachableViaWWAN;
  if (const auto type = firstLine(dir / "type")) {
    const auto t = parseNumber(*type, 10);
    // If the type did not parse, t is empty and equals neither constant.
    if (t == static_cast<unsigned long>(kArpPpp) || t == static_cast<unsigned long>(kArpRawIp)) {
      return kReachableViaWWAN;
    }
  }
  return kReachableViaWiFi;
}

std::vector<std::string> FixedWifi::supportedInterfaces() {
  std::lock_guard lock(mutex_);
  return interfaces_;
}

std::map<std::string, std::string> FixedWifi::currentNetworkInfo(const std::string& interface) {
  std::lock_guard lock(mutex_);
  const auto it = networks_.find(interface);
  return it == networks_.end() ? std::map<std::string, std::string>{} : it->second;
}

void FixedWifi::setInterfaces(std::vector<std::string> interfaces) {
  std::lock_guard lock(mutex_);
  interfaces_ = std::move(interfaces);
}

void FixedWifi::setNetworkInfo(const std::string& interface,
                               std::map<std::string, std::string> info) {
  std::lock_guard lock(mutex_);
  // Empty details remove the entry; currentNetworkInfo then returns an empty map, as it does for
  // an interface it does not know.
  if (info.empty()) {
    networks_.erase(interface);
  } else {
    networks_[interface] = std::move(info);
  }
}

std::optional<CellularProvider> FixedTelephony::subscriberCellularProvider() {
  std::lock_guard lock(mutex_);
  return provider_;
}

void FixedTelephony::setProvider(std::optional<CellularProvider> provider) {
  std::lock_guard lock(mutex_);
  provider_ = std::move(provider);
}

LinuxInterfaceAddresses::LinuxInterfaceAddresses()
    : watch_(std::make_unique<NetworkChangeWatch>()) {}

LinuxInterfaceAddresses::~LinuxInterfaceAddresses() = default;

std::optional<std::vector<InterfaceAddress>> LinuxInterfaceAddresses::ipv4Addresses() {
  std::lock_guard lock(mutex_);
  // A list that failed to read is no answer to keep.
  if (watch_->changedSinceLastCall() || !addresses_) addresses_ = readIPv4Addresses();
  return addresses_;
}

std::optional<std::vector<InterfaceAddress>> FixedInterfaceAddresses::ipv4Addresses() {
  std::lock_guard lock(mutex_);
  return addresses_;
}

void FixedInterfaceAddresses::setAddresses(std::vector<InterfaceAddress> addresses) {
  std::lock_guard lock(mutex_);
  addresses_ = std::move(addresses);
}

// Makes ipv4Addresses return nullopt, the answer for a failed read, until setAddresses is called
// again. Setting an empty vector instead means a successful read that found no address.
void FixedInterfaceAddresses::setUnreadable() {
  std::lock_guard lock(mutex_);
  addresses_.reset();
}

}  // namespace zlm::platform
