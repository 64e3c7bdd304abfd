// The Avahi browser against real daemons: services published with avahi-publish on one side of
// a veth pair, browsed and resolved from the other (see support/AvahiNeighbourhood.h).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Communication/ZLMInfoCollector/ZLMNetworkSniffer/ZLMBonjourServices.h"
#include "support/AvahiNeighbourhood.h"
#include "support/TestEnvironment.h"
#include "zelmor/platform/Environment.h"
#include "zelmor/platform/ServiceBrowser.h"

// libdbus takes two of its own locks in one order when a connection opens and in the other when
// it closes; the browser never lets two threads do both at once (see AvahiBrowser.cpp).
extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:libdbus-1.so\n";
}

namespace zlm {
namespace {

using namespace std::chrono_literals;
using platform::NetService;
using platform::SocketAddressData;

constexpr char kType[] = "_sftp-ssh._tcp.";
constexpr char kDomain[] = "local.";
constexpr char kService[] = "Zelmor Test SFTP";
// Bounds for events that real daemons deliver within a few seconds.
constexpr auto kEventTimeout = 30s;

// What one browser reported. Its handlers write on the main queue; the test waits for them.
class Reports {
 public:
  platform::ServiceBrowser::FoundHandler foundHandler() {
    return [this](const NetService& service) {
      std::lock_guard lock(mutex_);
      found_.push_back(service);
      onMain_ = onMain_ && platform::isMainThread();
      cv_.notify_all();
    };
  }
  platform::ServiceBrowser::ResolveHandler resolveHandler(const std::string& name) {
    return [this, name](std::optional<std::vector<SocketAddressData>> addresses) {
      std::lock_guard lock(mutex_);
      resolved_[name].push_back(std::move(addresses));
      onMain_ = onMain_ && platform::isMainThread();
      cv_.notify_all();
    };
  }

  bool waitUntilFound(const std::string& name) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kEventTimeout, [&] { return countLocked(name) > 0; });
  }
  // The answers of the resolution of `name`, once there is one.
  std::vector<std::optional<std::vector<SocketAddressData>>> waitUntilResolved(
      const std::string& name) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, kEventTimeout, [&] { return resolved_.count(name) > 0; });
    return resolved_[name];
  }
  std::vector<NetService> found() {
    std::lock_guard lock(mutex_);
    return found_;
  }
  bool onMain() {
    std::lock_guard lock(mutex_);
    return onMain_;
  }

 private:
  size_t countLocked(const std::string& name) const {
    size_t count = 0;
    for (const auto& s : found_) count += s.name == name ? 1 : 0;
    return count;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<NetService> found_;  // guarded by mutex_
  std::map<std::string, std::vector<std::optional<std::vector<SocketAddressData>>>>
      resolved_;        // guarded by mutex_
  bool onMain_ = true;  // guarded by mutex_
};

// The address texts and ports of socket address data, read the way the test knows them.
struct Endpoint {
  int family;
  std::string address;
  uint16_t port;
  uint32_t scope;
};

std::optional<Endpoint> endpointOf(const SocketAddressData& data) {
  char text[INET6_ADDRSTRLEN] = {};
  if (data.size() == sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, data.data(), sizeof in);
    if (in.sin_family != AF_INET) return std::nullopt;
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return Endpoint{AF_INET, text, ntohs(in.sin_port), 0};
  }
  if (data.size() == sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, data.data(), sizeof in6);
    if (in6.sin6_family != AF_INET6) return std::nullopt;
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    return Endpoint{AF_INET6, text, ntohs(in6.sin6_port), in6.sin6_scope_id};
  }
  return std::nullopt;
}

class AvahiDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string skip;
    std::string failure;
    network_ = test::AvahiNeighbourhood::create(&skip, &failure);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(network_) << failure;
    // libdbus reads this when a browser connects; the test has started none before.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", network_->browseBusAddress().c_str(), 1);
    ASSERT_EQ(network_->publish(kService, "_sftp-ssh._tcp", 2222), "");
    ASSERT_EQ(network_->publish("Zelmor Test Web", "_http._tcp", 8080), "");
  }
  void TearDown() override { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

  test::TestEnvironment env_;
  std::unique_ptr<test::AvahiNeighbourhood> network_;  // goes after the browsers below
  std::unique_ptr<platform::ServiceBrowser> browser_ =
      platform::makeAvahiServiceDiscovery()->makeBrowser();
  Reports reports_;
};

TEST_F(AvahiDaemonTest, AServicePublishedAcrossTheLinkIsFoundOnceAndResolvesToBothFamilies) {
  browser_->searchForServices(kType, kDomain, reports_.foundHandler());
  ASSERT_TRUE(reports_.waitUntilFound(kService));

  browser_->resolve({kService, kType, kDomain}, reports_.resolveHandler(kService));
  const auto answers = reports_.waitUntilResolved(kService);
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0]);
  std::vector<Endpoint> ipv4;
  std::vector<Endpoint> ipv6;
  for (const auto& data : *answers[0]) {
    const auto endpoint = endpointOf(data);
    ASSERT_TRUE(endpoint) << "not a socket address: " << test::toHex(data);
    (endpoint->family == AF_INET ? ipv4 : ipv6).push_back(*endpoint);
  }
  ASSERT_EQ(ipv4.size(), 1u);
  EXPECT_EQ(ipv4[0].address, test::AvahiNeighbourhood::kPublisherIpv4);
  EXPECT_EQ(ipv4[0].port, 2222);
  if (network_->hasIpv6()) {
    ASSERT_EQ(ipv6.size(), 1u) << network_->daemonOutput();
    EXPECT_EQ(ipv6[0].address.rfind("fe80:", 0), 0u) << ipv6[0].address;
    EXPECT_EQ(ipv6[0].port, 2222);
    EXPECT_NE(ipv6[0].scope, 0u);  // a link-local address carries its interface
  }

  // Seen over IPv4 and IPv6 alike, the service was reported once; the web service never.
  const auto found = reports_.found();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, kService);
  EXPECT_EQ(found[0].type, kType);
  EXPECT_EQ(found[0].domain, kDomain);
  EXPECT_TRUE(reports_.onMain());
}

TEST_F(AvahiDaemonTest, AServiceNobodyPublishedDoesNotResolve) {
  browser_->searchForServices(kType, kDomain, reports_.foundHandler());
  browser_->resolve({"Nobody Here", kType, kDomain}, reports_.resolveHandler("Nobody Here"));
  const auto answers = reports_.waitUntilResolved("Nobody Here");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], std::nullopt);
  EXPECT_TRUE(reports_.onMain());
}

TEST_F(AvahiDaemonTest, TheScansBrowseFindsTheServiceAndItsIpv4Address) {
  env_.env().setServiceDiscovery(platform::makeAvahiServiceDiscovery());
  // Once the browsing daemon knows the service, the scan's browse finds it well inside its 3 s.
  browser_->searchForServices(kType, kDomain, reports_.foundHandler());
  ASSERT_TRUE(reports_.waitUntilFound(kService));

  // The browse keeps itself alive until its last timer, past this test if need be.
  struct Calls {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::optional<ZLMBonjourServices::NameList>> lists;  // guarded by mutex
  };
  const auto calls = std::make_shared<Calls>();
  ZLMBonjourServices::create()->getBonjourNameList(
      [calls](std::optional<ZLMBonjourServices::NameList> names) {
        std::lock_guard lock(calls->mutex);
        calls->lists.push_back(std::move(names));
        calls->cv.notify_all();
      });
  std::unique_lock lock(calls->mutex);
  ASSERT_TRUE(calls->cv.wait_for(lock, kEventTimeout, [&] { return !calls->lists.empty(); }));
  EXPECT_EQ(calls->lists[0],
            (ZLMBonjourServices::NameList{{kService, test::AvahiNeighbourhood::kPublisherIpv4}}));
}

TEST(AvahiBrowserTest, WithoutADaemonNothingIsFoundAndNothingResolves) {
  test::TestEnvironment env;
  // A bus that does not exist, so no daemon the machine may run is reached.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (env.dir.path() / "no.bus").string()).c_str(),
           1);
  Reports reports;
  {
    const auto browser = platform::makeAvahiServiceDiscovery()->makeBrowser();
    browser->searchForServices(kType, kDomain, reports.foundHandler());
    browser->resolve({kService, kType, kDomain}, reports.resolveHandler(kService));
    const auto answers = reports.waitUntilResolved(kService);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], std::nullopt);
    browser->stop();
  }
  env.env().mainQueue()->drain();
  EXPECT_TRUE(reports.found().empty());
  EXPECT_TRUE(reports.onMain());
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace zlm
