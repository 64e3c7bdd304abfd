// A small local network of real Avahi daemons for the browser's tests: two network namespaces
// joined by a veth pair, each with an avahi-daemon on a private D-Bus system bus of its own. The
// publishing side announces services with avahi-publish; this process's browsers talk to the
// browsing side's daemon once DBUS_SYSTEM_BUS_ADDRESS names its bus (browseBusAddress()), so
// every answer they get crossed the veth as multicast DNS.
//
// Needs root (namespaces, mounts). Everything it made goes with the object: the publishers, the
// daemons, the buses, the namespaces and its files; namespaces that an earlier run left behind
// when it was killed are removed at the next start.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TestEnvironment.h"

namespace zlm::test {

class AvahiNeighbourhood {
 public:
  static constexpr char kPublisherIpv4[] = "10.203.0.1";
  static constexpr char kBrowserIpv4[] = "10.203.0.2";

  // Builds the network and starts both daemons. Null with `*skipReason` set when this machine
  // cannot make namespaces (not root, no network namespaces or veth links); null with `*failure`
  // set when something else went wrong.
  static std::unique_ptr<AvahiNeighbourhood> create(std::string* skipReason, std::string* failure);
  ~AvahiNeighbourhood();
  AvahiNeighbourhood(const AvahiNeighbourhood&) = delete;
  AvahiNeighbourhood& operator=(const AvahiNeighbourhood&) = delete;

  // Announces a service (type without the final dot, "_sftp-ssh._tcp") from the publishing
  // side; "" once the daemon has established it, else what went wrong.
  std::string publish(const std::string& name, const std::string& type, uint16_t port);

  // The address of the browsing side's bus, for DBUS_SYSTEM_BUS_ADDRESS.
  const std::string& browseBusAddress() const { return browseBus_; }
  // What both daemons have written so far, for a failure message.
  std::string daemonOutput();
  // Whether the namespaces carry IPv6 (the kernel may have it switched off).
  bool hasIpv6() const { return ipv6_; }

 private:
  AvahiNeighbourhood() = default;
  std::string setUp(std::string* skipReason);
  // Starts a bus and, without waiting for it to be ready, a daemon on it in `netns`.
  std::string startSide(const std::string& role, const std::string& netns,
                        const std::string& interface, std::unique_ptr<ChildProcess>* bus,
                        std::unique_ptr<ChildProcess>* daemon, std::string* busAddress);

  TempDir dir_;
  std::vector<std::string> namespaces_;  // deleted last
  std::unique_ptr<ChildProcess> publishBusProcess_;
  std::unique_ptr<ChildProcess> browseBusProcess_;
  std::unique_ptr<ChildProcess> publishDaemon_;
  std::unique_ptr<ChildProcess> browseDaemon_;
  std::vector<std::unique_ptr<ChildProcess>> publishers_;  // killed first
  std::string publishBus_;
  std::string browseBus_;
  bool ipv6_ = false;
};

}  // namespace zlm::test
