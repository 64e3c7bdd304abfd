#include "Platform/AvahiBrowser.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "zelmor/platform/Environment.h"

namespace zlm::platform {
namespace {

// Avahi names types and domains without the final dot that the platform's names carry.
std::string withoutFinalDot(const std::string& name) {
  return !name.empty() && name.back() == '.' ? name.substr(0, name.size() - 1) : name;
}

std::string withFinalDot(const char* name) {
  std::string text = name != nullptr ? name : "";
  if (text.empty() || text.back() != '.') text += '.';
  return text;
}

template <class SocketAddress>
SocketAddressData bytesOf(const SocketAddress& address) {
  const auto* begin = reinterpret_cast<const uint8_t*>(&address);
  return SocketAddressData(begin, begin + sizeof address);
}

// The address as the platform hands it out; none for a family that is neither.
std::optional<SocketAddressData> socketAddress(const AvahiAddress& address, uint16_t port,
                                               AvahiIfIndex interface) {
  if (address.proto == AVAHI_PROTO_INET) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = address.data.ipv4.address;  // network order already
    return bytesOf(in);
  }
  if (address.proto == AVAHI_PROTO_INET6) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    std::memcpy(in6.sin6_addr.s6_addr, address.data.ipv6.address, sizeof in6.sin6_addr.s6_addr);
    // A link-local address means nothing without the interface it was seen on.
    if (IN6_IS_ADDR_LINKLOCAL(&in6.sin6_addr) && interface > 0) {
      in6.sin6_scope_id = static_cast<uint32_t>(interface);
    }
    return bytesOf(in6);
  }
  return std::nullopt;
}

// Holds the poll's lock for a caller outside its thread.
class PollLock {
 public:
  explicit PollLock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
  ~PollLock() { avahi_threaded_poll_unlock(poll_); }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;

 private:
  AvahiThreadedPoll* const poll_;
};

// libdbus takes its connection lock and its bus lock in one order when a client connects and in
// the other when one disconnects: clients are made and freed one at a time, so two threads never
// do both at once.
std::mutex& connectionMutex() {
  static std::mutex mutex;
  return mutex;
}

class AvahiServiceDiscovery final : public ServiceDiscovery {
 public:
  std::unique_ptr<ServiceBrowser> makeBrowser() override {
    return std::make_unique<AvahiBrowser>();
  }
};

}  // namespace

std::shared_ptr<ServiceDiscovery> makeAvahiServiceDiscovery() {
  return std::make_shared<AvahiServiceDiscovery>();
}

AvahiBrowser::~AvahiBrowser() {
  gate_->alive.store(false);
  // After the stop no callback runs, so the objects below can go without the lock.
  if (client_) avahi_threaded_poll_stop(poll_.get());
  resolutions_.clear();
  browser_.reset();
  {
    std::lock_guard lock(connectionMutex());
    client_.reset();
  }
  poll_.reset();
}

bool AvahiBrowser::connect() {
  if (connectTried_) return client_ != nullptr;
  connectTried_ = true;
  poll_.reset(avahi_threaded_poll_new());
  if (!poll_) return false;
  int error = 0;
  std::lock_guard lock(connectionMutex());
  client_.reset(avahi_client_new(avahi_threaded_poll_get(poll_.get()), AvahiClientFlags(0),
                                 &AvahiBrowser::clientChanged, this, &error));
  if (client_ && avahi_threaded_poll_start(poll_.get()) >= 0) return true;
  client_.reset();
  poll_.reset();
  return false;
}

void AvahiBrowser::post(std::function<void()> work) const {
  Environment::shared().mainQueue()->async([gate = gate_, work = std::move(work)] {
    if (gate->alive.load()) work();
  });
}

void AvahiBrowser::searchForServices(const std::string& type, const std::string& domain,
                                     FoundHandler found) {
  if (!connect()) return;
  PollLock lock(poll_.get());
  if (clientFailed_ || browser_) return;
  found_ = std::move(found);
  gate_->browsing.store(true);
  browser_.reset(avahi_service_browser_new(
      client_.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, withoutFinalDot(type).c_str(),
      withoutFinalDot(domain).c_str(), AvahiLookupFlags(0), &AvahiBrowser::browseEvent, this));
}

void AvahiBrowser::stop() {
  gate_->browsing.store(false);
  if (!client_) return;
  PollLock lock(poll_.get());
  browser_.reset();
  found_ = nullptr;
}

void AvahiBrowser::resolve(const NetService& service, ResolveHandler done) {
  if (!connect()) {
    post([done = std::move(done)] { done(std::nullopt); });
    return;
  }
  PollLock lock(poll_.get());
  auto resolution = std::make_unique<Resolution>();
  resolution->owner = this;
  resolution->done = std::move(done);
  if (!clientFailed_) {
    const auto seen = sightings_.find({service.name, service.type, service.domain});
    const std::string type = withoutFinalDot(service.type);
    const std::string domain = withoutFinalDot(service.domain);
    // Each family is asked for over its own protocol: the daemons publish A records over IPv4
    // only, unless told otherwise. The interface is one where the service was seen that way.
    for (const AvahiProtocol family : {AVAHI_PROTO_INET, AVAHI_PROTO_INET6}) {
      AvahiIfIndex interface = AVAHI_IF_UNSPEC;
      if (seen != sightings_.end() && !seen->second.empty()) {
        const auto& all = seen->second;
        const auto same = std::find_if(
            all.begin(), all.end(), [family](const Sighting& s) { return s.protocol == family; });
        interface = (same != all.end() ? *same : all.front()).interface;
      }
      AvahiServiceResolverPtr resolver(avahi_service_resolver_new(
          client_.get(), interface, family, service.name.c_str(), type.c_str(), domain.c_str(),
          family, AvahiLookupFlags(0), &AvahiBrowser::resolverEvent, resolution.get()));
      if (resolver) resolution->resolvers.push_back(std::move(resolver));
    }
  }
  Resolution* const started = resolution.get();
  resolutions_.push_back(std::move(resolution));
  if (started->resolvers.empty()) finish(started);
}

void AvahiBrowser::finish(Resolution* resolution) {
  std::optional<std::vector<SocketAddressData>> addresses;
  if (!resolution->addresses.empty()) addresses = std::move(resolution->addresses);
  post([done = std::move(resolution->done), addresses = std::move(addresses)] { done(addresses); });
  resolutions_.remove_if([resolution](const auto& r) { return r.get() == resolution; });
}

void AvahiBrowser::clientChanged(AvahiClient*, AvahiClientState state, void* self) {
  if (state != AVAHI_CLIENT_FAILURE) return;
  // The daemon went away (or never answered): nothing more arrives, so every resolution ends
  // with what it has.
  auto* browser = static_cast<AvahiBrowser*>(self);
  browser->clientFailed_ = true;
  while (!browser->resolutions_.empty()) {
    Resolution* resolution = browser->resolutions_.front().get();
    resolution->resolvers.clear();
    browser->finish(resolution);
  }
}

void AvahiBrowser::browseEvent(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                               AvahiBrowserEvent event, const char* name, const char* type,
                               const char* domain, AvahiLookupResultFlags, void* self) {
  auto* browser = static_cast<AvahiBrowser*>(self);
  if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
  NetService service{name != nullptr ? name : "", withFinalDot(type), withFinalDot(domain)};
  const ServiceKey key{service.name, service.type, service.domain};
  auto& sightings = browser->sightings_[key];
  const auto same = [&](const Sighting& s) {
    return s.interface == interface && s.protocol == protocol;
  };
  if (event == AVAHI_BROWSER_REMOVE) {
    std::erase_if(sightings, same);
    if (sightings.empty()) browser->sightings_.erase(key);
    return;
  }
  if (std::any_of(sightings.begin(), sightings.end(), same)) return;
  sightings.push_back({interface, protocol});
  if (sightings.size() > 1 || !browser->found_) return;
  // The platform reports a service once, however many interfaces and protocols carry it.
  browser->post([gate = browser->gate_, found = browser->found_, service = std::move(service)] {
    if (gate->browsing.load()) found(service);
  });
}

void AvahiBrowser::resolverEvent(AvahiServiceResolver* resolver, AvahiIfIndex interface,
                                 AvahiProtocol, AvahiResolverEvent event, const char*, const char*,
                                 const char*, const char*, const AvahiAddress* address,
                                 uint16_t port, AvahiStringList*, AvahiLookupResultFlags,
                                 void* context) {
  auto* resolution = static_cast<Resolution*>(context);
  if (event == AVAHI_RESOLVER_FOUND && address != nullptr) {
    if (auto bytes = socketAddress(*address, port, interface)) {
      resolution->addresses.push_back(std::move(*bytes));
    }
  }
  // One answer per family is enough; the resolver would go on reporting changes.
  std::erase_if(resolution->resolvers, [resolver](const auto& r) { return r.get() == resolver; });
  if (resolution->resolvers.empty()) resolution->owner->finish(resolution);
}

}  // namespace zlm::platform
