/*
 * Simulates service browsing with state that the discovery and its browsers own jointly.
 * makeBrowser() adds a slot per browser to Shared; browsers write their calls into it, and
 * announce() and answerResolve() turn those into handlers posted to the main queue. A handler
 * consults its browser's gate when it runs, since the browser may have stopped or gone after the
 * posting. Where both are needed, Shared's mutex is taken before the gate's.
 */
#include "support/FakeServiceDiscovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <deque>
#include <stdexcept>

#include "zelmor/platform/Environment.h"

namespace zlm::test {

using platform::NetService;
using platform::ServiceBrowser;
using platform::SocketAddressData;

// records, gates and handlers are parallel, indexed by browser. Slots are not removed, even when a
// browser is destroyed, so an index stays valid and the test can still read that browser's record.
struct FakeServiceDiscovery::Shared {
  struct Pending {
    size_t browser;
    std::string name;
    ServiceBrowser::ResolveHandler done;
  };
  // What a posted handler checks when it runs on the main queue.
  struct Gate {
    // Apart from Shared's mutex, so that a posted handler needs only the gate, which it keeps
    // alive itself.
    std::mutex mutex;
    bool alive = true;      // guarded by mutex
    bool browsing = false;  // guarded by mutex
  };

  mutable std::mutex mutex;
  std::vector<BrowserRecord> records;                  // guarded by mutex
  std::vector<std::shared_ptr<Gate>> gates;            // guarded by mutex; one per browser
  std::vector<ServiceBrowser::FoundHandler> handlers;  // guarded by mutex; one per browser
  std::deque<Pending> pending;                         // guarded by mutex
};

class FakeServiceDiscovery::Browser final : public ServiceBrowser {
 public:
  Browser(std::shared_ptr<Shared> shared, size_t index)
      : shared_(std::move(shared)), index_(index) {}

  // Unanswered resolutions stay in pending; the destroyed flag makes answerResolve() and
  // pendingResolves() pass over them.
  ~Browser() override {
    std::lock_guard lock(shared_->mutex);
    auto& record = shared_->records[index_];
    record.destroyed = true;
    record.searching = false;
    const auto gate = shared_->gates[index_];
    std::lock_guard gateLock(gate->mutex);
    gate->alive = false;
  }

  void searchForServices(const std::string& type, const std::string& domain,
                         FoundHandler found) override {
    std::lock_guard lock(shared_->mutex);
    auto& record = shared_->records[index_];
    record.type = type;
    record.domain = domain;
    record.searching = true;
    shared_->handlers[index_] = std::move(found);
    const auto gate = shared_->gates[index_];
    std::lock_guard gateLock(gate->mutex);
    gate->browsing = true;
  }

  void stop() override {
    std::lock_guard lock(shared_->mutex);
    auto& record = shared_->records[index_];
    record.stopped = true;
    record.searching = false;
    const auto gate = shared_->gates[index_];
    std::lock_guard gateLock(gate->mutex);
    gate->browsing = false;
  }

  void resolve(const NetService& service, ResolveHandler done) override {
    std::lock_guard lock(shared_->mutex);
    shared_->records[index_].resolveRequests.push_back(service.name);
    shared_->pending.push_back({index_, service.name, std::move(done)});
  }

 private:
  const std::shared_ptr<Shared> shared_;
  const size_t index_;
};

FakeServiceDiscovery::FakeServiceDiscovery() : shared_(std::make_shared<Shared>()) {}
FakeServiceDiscovery::~FakeServiceDiscovery() = default;

std::unique_ptr<ServiceBrowser> FakeServiceDiscovery::makeBrowser() {
  std::lock_guard lock(shared_->mutex);
  shared_->records.emplace_back();
  shared_->gates.push_back(std::make_shared<Shared::Gate>());
  shared_->handlers.emplace_back();
  return std::make_unique<Browser>(shared_, shared_->records.size() - 1);
}

std::vector<FakeServiceDiscovery::BrowserRecord> FakeServiceDiscovery::browsers() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->records;
}

void FakeServiceDiscovery::announce(const NetService& service) {
  const auto main = platform::Environment::shared().mainQueue();
  std::lock_guard lock(shared_->mutex);
  for (size_t i = 0; i < shared_->records.size(); ++i) {
    // Chosen at the time of the announcement: a browser that starts searching later does not hear
    // of this service.
    if (!shared_->records[i].searching) continue;
    main->async([gate = shared_->gates[i], found = shared_->handlers[i], service] {
      {
        std::lock_guard gateLock(gate->mutex);
        if (!gate->alive || !gate->browsing) return;
      }
      // Called with neither mutex held, so the handler may stop or destroy its browser, or ask it
      // to resolve the service, without deadlock.
      found(service);
    });
  }
}

bool FakeServiceDiscovery::answerResolve(const std::string& name,
                                         std::optional<std::vector<SocketAddressData>> addresses) {
  const auto main = platform::Environment::shared().mainQueue();
  std::lock_guard lock(shared_->mutex);
  for (auto it = shared_->pending.begin(); it != shared_->pending.end(); ++it) {
    // Scanning from the front answers repeated names in the order asked: with A, B, A pending,
    // answering A takes the first and leaves B, A.
    if (it->name != name || shared_->records[it->browser].destroyed) continue;
    main->async([gate = shared_->gates[it->browser], done = std::move(it->done),
                 addresses = std::move(addresses)] {
      {
        std::lock_guard gateLock(gate->mutex);
        // browsing is not consulted: stop() does not cancel a resolution, destroying the browser
        // does.
        if (!gate->alive) return;
      }
      done(addresses);
    });
    shared_->pending.erase(it);
    return true;
  }
  return false;
}

size_t FakeServiceDiscovery::pendingResolves() const {
  std::lock_guard lock(shared_->mutex);
  size_t count = 0;
  for (const auto& p : shared_->pending) count += shared_->records[p.browser].destroyed ? 0 : 1;
  return count;
}

SocketAddressData ipv4SocketAddress(const std::string& dottedQuad, uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  // The port is stored in network byte order: 22 becomes the bytes 00 16 in hexadecimal.
  in.sin_port = htons(port);
  // Only a return of 1 means parsed; malformed text gives 0 and throws here instead of yielding
  // 0.0.0.0.
  if (::inet_pton(AF_INET, dottedQuad.c_str(), &in.sin_addr) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + dottedQuad);
  }
  const auto* begin = reinterpret_cast<const uint8_t*>(&in);
  return {begin, begin + sizeof in};
}

SocketAddressData ipv6SocketAddress(const std::string& text, uint16_t port) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  if (::inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr) != 1) {
    throw std::invalid_argument("not an IPv6 address: " + text);
  }
  const auto* begin = reinterpret_cast<const uint8_t*>(&in6);
  // Copies the whole structure, which was zeroed at the start, so fields not set here, such as the
  // scope id, read 0.
  return {begin, begin + sizeof in6};
}

NetService sftpService(const std::string& name) {
  // The type ends in a dot here, unlike the one AvahiNeighbourhood::publish() takes.
  return {name, "_sftp-ssh._tcp.", "local."};
}

}  // namespace zlm::test
