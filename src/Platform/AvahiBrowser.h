// The Avahi daemon behind ServiceBrowser. Each browser has a client connection of its own and an
// event-loop thread where the daemon's answers arrive; from there every handler is handed on to
// the environment's main queue.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "Platform/AvahiPtr.h"
#include "zelmor/platform/ServiceBrowser.h"

namespace zlm::platform {

class AvahiBrowser final : public ServiceBrowser {
 public:
  AvahiBrowser() = default;
  // Stops the event loop (waiting for a callback that runs), then frees the Avahi objects.
  ~AvahiBrowser() override;
  AvahiBrowser(const AvahiBrowser&) = delete;
  AvahiBrowser& operator=(const AvahiBrowser&) = delete;

  void searchForServices(const std::string& type, const std::string& domain,
                         FoundHandler found) override;
  void stop() override;
  void resolve(const NetService& service, ResolveHandler done) override;

 private:
  // Where the daemon saw a service: each interface and protocol gives a browse event of its own.
  struct Sighting {
    AvahiIfIndex interface;
    AvahiProtocol protocol;
  };
  using ServiceKey = std::tuple<std::string, std::string, std::string>;  // name, type, domain
  struct Resolution {
    AvahiBrowser* owner = nullptr;
    ResolveHandler done;
    std::vector<SocketAddressData> addresses;
    std::vector<AvahiServiceResolverPtr> resolvers;  // one per address family, none once answered
  };
  // What the handlers posted to the main queue check when they run.
  struct Gate {
    std::atomic<bool> alive{true};
    std::atomic<bool> browsing{false};
  };

  // Creates the client and starts the event loop on first use; false when there is no daemon.
  bool connect();
  void post(std::function<void()> work) const;
  // REQUIRES: the poll's lock (or its thread).
  void finish(Resolution* resolution);

  static void clientChanged(AvahiClient* client, AvahiClientState state, void* self);
  static void browseEvent(AvahiServiceBrowser* browser, AvahiIfIndex interface,
                          AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                          const char* type, const char* domain, AvahiLookupResultFlags flags,
                          void* self);
  static void resolverEvent(AvahiServiceResolver* resolver, AvahiIfIndex interface,
                            AvahiProtocol protocol, AvahiResolverEvent event, const char* name,
                            const char* type, const char* domain, const char* hostName,
                            const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                            AvahiLookupResultFlags flags, void* resolution);

  const std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  bool connectTried_ = false;  // the caller's
  // Set by connect() before the loop starts; then fixed until the destructor.
  AvahiThreadedPollPtr poll_;
  AvahiClientPtr client_;
  // Guarded by the poll's lock, which its thread holds while it runs a callback.
  bool clientFailed_ = false;
  AvahiServiceBrowserPtr browser_;
  FoundHandler found_;
  std::map<ServiceKey, std::vector<Sighting>> sightings_;
  std::list<std::unique_ptr<Resolution>> resolutions_;
};

}  // namespace zlm::platform
