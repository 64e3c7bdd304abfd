/*
 * Drives a network service browse with a fake discovery and a manual clock, and checks when its
 * completion is called, how often and with which names and addresses. Announcements and resolve
 * answers go in through the fake, a drain of the main queue lets the browse act on them, and
 * advancing the clock brings on its deadlines: one second after a resolution, three seconds with
 * nothing found, and ten seconds for a report of what has resolved so far. A test of its own
 * covers which socket address data is read as IPv4.
 */
#include "Communication/ZLMInfoCollector/ZLMNetworkSniffer/ZLMBonjourServices.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/FakeServiceDiscovery.h"
#include "support/TestEnvironment.h"

namespace zlm {
namespace {

using namespace std::chrono_literals;
using NameList = ZLMBonjourServices::NameList;
using test::ipv4SocketAddress;
using test::ipv6SocketAddress;
using test::sftpService;

// A browse on the manual clock with a browser the test drives.
class BonjourServicesTest : public ::testing::Test {
 protected:
  BonjourServicesTest() : env_(/*manualClock=*/true) {
    // The member initialisers have run by now, so discovery_ already holds the fake although it is
    // declared after env_.
    env_.env().setServiceDiscovery(discovery_);
    browse_ = ZLMBonjourServices::create();
  }

  void start() {
    browse_->getBonjourNameList([this](std::optional<NameList> names) {
      // Only the main queue touches the record, so no lock is needed.
      calls_.push_back(names);
      onMain_ = onMain_ && platform::isMainThread();
    });
    drain();
  }
  void drain() { env_.env().mainQueue()->drain(); }
  void advance(platform::Duration by) {
    // Moving the clock makes timers due; the drain then runs those of the main queue before the
    // test looks at the result.
    env_.clock->advance(by);
    drain();
  }
  int logged(const std::string& message) {
    const auto records = test::readLogRecords(env_.logFolder());
    return static_cast<int>(std::count_if(records.begin(), records.end(), [&](const auto& r) {
      return r.find(message) != std::string::npos;
    }));
  }
  // Fetched anew on each call, so that a test sees the current state. Call start() first, as at()
  // throws while there is no browser.
  test::FakeServiceDiscovery::BrowserRecord browser() { return discovery_->browsers().at(0); }

  // Declared first and so destroyed last, after the browse and the fake that were set up on it.
  test::TestEnvironment env_;
  std::shared_ptr<test::FakeServiceDiscovery> discovery_ =
      std::make_shared<test::FakeServiceDiscovery>();
  std::shared_ptr<ZLMBonjourServices> browse_;
  std::vector<std::optional<NameList>> calls_;
  bool onMain_ = true;
};

TEST_F(BonjourServicesTest, EveryServiceResolvedCompletesOnceASecondAfterTheLastResolution) {
  start();
  EXPECT_EQ(browser().type, "_sftp-ssh._tcp.");
  EXPECT_EQ(browser().domain, "local.");
  EXPECT_TRUE(browser().searching);

  discovery_->announce(sftpService("printer"));
  discovery_->announce(sftpService("nas"));
  drain();
  EXPECT_TRUE(browse_->isBonjourAvailable());
  EXPECT_EQ(browser().resolveRequests, (std::vector<std::string>{"printer", "nas"}));

  // Counted from here, printer resolves at 0 ms and nas at 500 ms. Each is counted a second later:
  // at 1000 ms one of two, which completes nothing, and at 1500 ms two of two.
  ASSERT_TRUE(discovery_->answerResolve("printer", {{ipv4SocketAddress("192.168.1.7")}}));
  drain();
  advance(500ms);
  ASSERT_TRUE(discovery_->answerResolve("nas", {{ipv4SocketAddress("192.168.1.9")}}));
  drain();
  advance(999ms);
  EXPECT_TRUE(calls_.empty());  // the first resolution's count found one of two

  advance(1ms);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0], (NameList{{"nas", "192.168.1.9"}, {"printer", "192.168.1.7"}}));
  EXPECT_TRUE(onMain_);
  EXPECT_TRUE(browser().stopped);
  EXPECT_EQ(browse_->aNetServiceCounter(), 2);

  // The ten-second report was called off.
  advance(20s);
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(logged("bonjour time out"), 0);
  EXPECT_EQ(logged("Bonjour not available"), 0);
}

TEST_F(BonjourServicesTest, AServiceWithAnIpv4AndAnIpv6AddressGivesOneEntry) {
  start();
  discovery_->announce(sftpService("office-mac"));
  drain();
  // The IPv4 address sits between two IPv6 ones, so it must be picked by its family and not by its
  // place in the list.
  ASSERT_TRUE(discovery_->answerResolve(
      "office-mac", {{ipv6SocketAddress("fe80::1c2a:3bff:fe4d:5e6f"), ipv4SocketAddress("10.0.0.5"),
                      ipv6SocketAddress("2001:db8::5")}}));
  drain();
  advance(1s);

  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0], (NameList{{"office-mac", "10.0.0.5"}}));
  EXPECT_EQ(browse_->bonjourDevices(),
            (std::vector<ZLMBonjourDevice>{ZLMBonjourDevice("office-mac", {"10.0.0.5"})}));
}

TEST_F(BonjourServicesTest, NothingFoundInThreeSecondsCompletesOnceWithNothing) {
  start();
  // One millisecond short of the limit and then exactly on it, which pins the three seconds from
  // both sides.
  advance(2999ms);
  EXPECT_TRUE(calls_.empty());

  advance(1ms);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0], std::nullopt);
  EXPECT_TRUE(onMain_);
  EXPECT_TRUE(browser().stopped);
  EXPECT_EQ(logged("Bonjour not available"), 1);

  // A service that shows up late is not reported by a stopped browser, and no time-out follows.
  discovery_->announce(sftpService("late"));
  advance(20s);
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(logged("bonjour time out"), 0);
}

TEST_F(BonjourServicesTest, AResolutionEndingAfterTheTenSecondReportCompletesNothingMore) {
  start();
  discovery_->announce(sftpService("slow"));
  discovery_->announce(sftpService("quick"));
  drain();
  ASSERT_TRUE(discovery_->answerResolve("quick", {{ipv4SocketAddress("10.0.0.7")}}));
  drain();
  advance(500ms);
  ASSERT_TRUE(calls_.empty());
  // Only quick is counted, at one second, so one of two services leaves the completion waiting
  // until 500 ms + 9500 ms reach the ten-second report, which hands over what has resolved.
  advance(9500ms);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0], (NameList{{"quick", "10.0.0.7"}}));
  EXPECT_EQ(logged("bonjour time out"), 1);
  EXPECT_FALSE(browser().stopped);  // the report leaves the browse running

  // The late resolution brings the count level with the services found: the browse ends, and
  // the completion, already spent, is not called again.
  ASSERT_TRUE(discovery_->answerResolve("slow", {{ipv4SocketAddress("10.0.0.8")}}));
  drain();
  advance(1s);
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_TRUE(browser().stopped);
  EXPECT_EQ(browse_->bonjourDevicesDict(), (NameList{{"quick", "10.0.0.7"}, {"slow", "10.0.0.8"}}));
}

TEST_F(BonjourServicesTest, AServiceThatDoesNotResolveCountsAtOnce) {
  start();
  discovery_->announce(sftpService("gone"));
  discovery_->announce(sftpService("here"));
  drain();
  ASSERT_TRUE(discovery_->answerResolve("here", {{ipv4SocketAddress("10.0.0.9")}}));
  ASSERT_TRUE(discovery_->answerResolve("gone", std::nullopt));
  drain();
  // The failed service is counted already, while the resolved one still waits for its second. That
  // makes two of two later, and only the resolved one is listed.
  EXPECT_EQ(browse_->aNetServiceCounter(), 1);
  EXPECT_TRUE(calls_.empty());

  advance(1s);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0], (NameList{{"here", "10.0.0.9"}}));
}

TEST_F(BonjourServicesTest, ASecondBrowseOfTheSameObjectGetsNothingAtOnce) {
  start();
  bool refused = false;
  // Nothing drains between this call and the check, so the refusal must arrive during the call
  // itself and not by way of the main queue.
  browse_->getBonjourNameList(
      [&](std::optional<NameList> names) { refused = !names && !platform::isMainThread(); });
  EXPECT_TRUE(refused);
  EXPECT_EQ(discovery_->browsers().size(), 1u);

  advance(3s);
  EXPECT_EQ(calls_.size(), 1u);  // the first browse still completes, once
}

TEST_F(BonjourServicesTest, TheBrowseEndsWithItsLastTimer) {
  start();
  browse_.reset();
  // The test has dropped its own reference, yet the pending timers keep the browse going. It still
  // completes at three seconds, and by 3 s + 7 s the last timer has gone and the browser with it.
  EXPECT_FALSE(browser().destroyed);
  advance(3s);
  EXPECT_EQ(calls_.size(), 1u);
  advance(7s);
  EXPECT_TRUE(browser().destroyed);
}

// Socket address data as the platform might hand it out.
platform::SocketAddressData resized(platform::SocketAddressData data, size_t size) {
  data.resize(size);
  return data;
}

platform::SocketAddressData withFlowInformation(platform::SocketAddressData data, uint32_t flow) {
  // Copied out and back because a byte buffer need not be aligned for a sockaddr_in6. The data
  // must hold at least that many bytes, as nothing here checks it.
  sockaddr_in6 in6{};
  std::memcpy(&in6, data.data(), sizeof in6);
  in6.sin6_flowinfo = flow;
  std::memcpy(data.data(), &in6, sizeof in6);
  return data;
}

TEST(BonjourAddressTest, OnlyAWholeIpv4SocketAddressIsRead) {
  const auto v4 = ipv4SocketAddress("172.16.254.1", 2222);
  const auto v6 = ipv6SocketAddress("fe80::1");
  platform::SocketAddressData unspecified = v4;
  unspecified[0] = unspecified[1] = 0;  // AF_UNSPEC in either byte order
  // Eight bytes already hold the family, port and address, yet they are refused: the size must
  // cover a whole sockaddr_in, while extra bytes after it do no harm.
  const struct {
    const char* what;
    platform::SocketAddressData data;
    std::optional<std::string> text;
  } cases[] = {
      {"IPv4", v4, "172.16.254.1"},
      {"IPv4 any-address", ipv4SocketAddress("0.0.0.0"), "0.0.0.0"},
      {"IPv4 in a larger buffer", resized(v4, 128), "172.16.254.1"},
      {"IPv4 one byte short", resized(v4, sizeof(sockaddr_in) - 1), std::nullopt},
      {"IPv4 without its padding", resized(v4, 8), std::nullopt},
      {"the family alone", resized(v4, 2), std::nullopt},
      {"one byte", resized(v4, 1), std::nullopt},
      {"empty", {}, std::nullopt},
      {"IPv6", v6, std::nullopt},
      // Read as IPv4, its flow information would pass for the address 10.0.0.1.
      {"IPv6 with flow information", withFlowInformation(v6, htonl(0x0a000001)), std::nullopt},
      {"no family", unspecified, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ZLMBonjourServices::getStringFromAddressData(c.data), c.text);
  }
}

}  // namespace
}  // namespace zlm
