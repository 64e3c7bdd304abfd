// A service discovery that the test drives, in place of the Avahi daemon: it records what each
// browser was asked, and delivers the services the test announces and the resolutions it answers
// on the environment's main queue, as the real browser does. Any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zelmor/platform/ServiceBrowser.h"

namespace zlm::test {

class FakeServiceDiscovery final : public platform::ServiceDiscovery {
 public:
  FakeServiceDiscovery();
  ~FakeServiceDiscovery() override;
  std::unique_ptr<platform::ServiceBrowser> makeBrowser() override;

  // What one browser was asked, as far as the test can see.
  struct BrowserRecord {
    std::string type;        // "" until it searched
    std::string domain;      // "" until it searched
    bool searching = false;  // searched and neither stopped nor destroyed
    bool stopped = false;
    bool destroyed = false;
    std::vector<std::string> resolveRequests;  // service names, in the order asked
  };
  // Every browser made so far, oldest first.
  std::vector<BrowserRecord> browsers() const;

  // A service appears on the network: every searching browser reports it.
  void announce(const platform::NetService& service);
  // Answers the oldest unanswered resolution of the service named `name`, of any browser that
  // still lives: `addresses` as found, none as not resolvable. False when there is none to answer.
  bool answerResolve(const std::string& name,
                     std::optional<std::vector<platform::SocketAddressData>> addresses);
  // Resolutions asked and not answered, of browsers that still live.
  size_t pendingResolves() const;

 private:
  class Browser;
  struct Shared;
  const std::shared_ptr<Shared> shared_;
};

// The bytes of a sockaddr_in or sockaddr_in6 for a textual address and port.
platform::SocketAddressData ipv4SocketAddress(const std::string& dottedQuad, uint16_t port = 22);
platform::SocketAddressData ipv6SocketAddress(const std::string& text, uint16_t port = 22);

// A service of the scan's type in "local.".
platform::NetService sftpService(const std::string& name);

}  // namespace zlm::test
