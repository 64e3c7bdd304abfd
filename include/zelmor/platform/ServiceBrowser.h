// Browsing the local network for DNS-SD (Bonjour) services and resolving their addresses: the
// stand-in for the platform's net-service browser. On Linux the browser is the Avahi daemon,
// reached over the system D-Bus.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelmor/ZelmorExport.h"

namespace zlm::platform {

// A service that a browse found, named as DNS-SD names it.
struct ZELMOR_EXPORT NetService {
  std::string name;    // the instance name, "Office Mac"
  std::string type;    // with its final dot, "_sftp-ssh._tcp."
  std::string domain;  // with its final dot, "local."
};

// A socket address as the platform hands it out: the bytes of a struct sockaddr_in or
// sockaddr_in6, family first.
using SocketAddressData = std::vector<uint8_t>;

// One browse for services of one type, and the resolution of the services it found. Call it from
// one thread at a time; it browses once. Its handlers run on the environment's main queue, never
// inside the call that gave them; none starts after the browser has been stopped (for `found`) or
// destroyed (for both).
class ZELMOR_EXPORT ServiceBrowser {
 public:
  using FoundHandler = std::function<void(const NetService& service)>;
  // Every address of the service, or none when it could not be resolved.
  using ResolveHandler =
      std::function<void(std::optional<std::vector<SocketAddressData>> addresses)>;

  // Ends the browse and every resolution in progress.
  virtual ~ServiceBrowser() = default;
  // Starts browsing for services of `type` in `domain`. `found` runs once for each service that
  // appears, and again for one that went away and came back. A browse that cannot run (no
  // daemon, no bus) finds nothing.
  virtual void searchForServices(const std::string& type, const std::string& domain,
                                 FoundHandler found) = 0;
  // Ends the browse; resolutions in progress go on.
  virtual void stop() = 0;
  // Looks up the addresses of a service that this browser found. `done` runs exactly once, with
  // the addresses of both families that were found, or with none when neither was.
  virtual void resolve(const NetService& service, ResolveHandler done) = 0;
};

// Makes one browser per browse. Any thread.
class ZELMOR_EXPORT ServiceDiscovery {
 public:
  virtual ~ServiceDiscovery() = default;
  virtual std::unique_ptr<ServiceBrowser> makeBrowser() = 0;
};

// The Linux default: the Avahi daemon over the system D-Bus (libavahi-client; the bus that
// DBUS_SYSTEM_BUS_ADDRESS names, else the standard one). Each browser connects when it first
// browses or resolves; without a daemon it finds nothing and resolves nothing.
ZELMOR_EXPORT std::shared_ptr<ServiceDiscovery> makeAvahiServiceDiscovery();

}  // namespace zlm::platform
