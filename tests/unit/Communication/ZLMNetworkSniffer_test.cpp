/*
 * Runs Wi-Fi device scans against a fake service discovery and a manual clock, so that the ten
 * seconds of a scan pass without waiting. A test starts a scan through ZLMNetworkInfo or directly
 * on a sniffer, lets services appear in the fake, and moves on by advancing the clock and draining
 * the main queue. On Wi-Fi the completion comes once, on the main queue, with an empty list even
 * if a service was resolved; the names found stay readable on the sniffer. Off Wi-Fi it comes at
 * once on the calling thread, without a list.
 */
#include "Communication/ZLMInfoCollector/ZLMNetworkSniffer/ZLMNetworkSniffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Communication/ZLMInfoCollector/ZLMNetworkInfo.h"
#include "support/FakeServiceDiscovery.h"
#include "support/TestEnvironment.h"

namespace zlm {
namespace {

using namespace std::chrono_literals;
using Devices = std::vector<ZLMWifiDevice>;
using test::ipv4SocketAddress;
using test::sftpService;

// The completions one scan received, and whether each ran on the main queue. Only the main
// queue writes a scan's record once the scan has started, so no lock is needed.
struct Calls {
  // Optional entries keep the two outcomes apart: nullopt means no list, an empty vector means a
  // scan that ended with an empty one.
  std::vector<std::optional<Devices>> lists;
  bool onMain = true;

  // The returned function holds a pointer to this object, so a Calls must stay in place until its
  // scan has completed.
  std::function<void(std::optional<Devices>)> completion() {
    return [this](std::optional<Devices> devices) {
      lists.push_back(std::move(devices));
      onMain = onMain && platform::isMainThread();
    };
  }
};

class NetworkSnifferTest : public ::testing::Test {
 protected:
  NetworkSnifferTest() : env_(/*manualClock=*/true) {
    env_.env().setServiceDiscovery(discovery_);
    env_.env().setReachability(reachability_);
  }

  void drain() { env_.env().mainQueue()->drain(); }
  // The clock moves first and the queue is drained afterwards, so work that became due and was
  // posted to the main queue has run when this returns.
  void advance(platform::Duration by) {
    env_.clock->advance(by);
    drain();
  }

  test::TestEnvironment env_;
  std::shared_ptr<test::FakeServiceDiscovery> discovery_ =
      std::make_shared<test::FakeServiceDiscovery>();
  std::shared_ptr<platform::FixedReachability> reachability_ =
      std::make_shared<platform::FixedReachability>();
};

TEST_F(NetworkSnifferTest, OffWifiTheScanCompletesAtOnceWithNothing) {
  for (const auto status :
       {platform::Reachability::kNotReachable, platform::Reachability::kReachableViaWWAN}) {
    SCOPED_TRACE(status);
    reachability_->setStatus(status);
    ZLMNetworkInfo info;
    int calls = 0;
    bool withNothing = false;
    bool onCaller = false;
    info.getWifiDevicesList([&](std::optional<Devices> devices) {
      ++calls;
      withNothing = !devices;
      // The test's own thread is not the main thread, so this tells a direct call from one
      // delivered through the main queue.
      onCaller = !platform::isMainThread();
    });
    EXPECT_EQ(calls, 1);  // before the call returned
    EXPECT_TRUE(withNothing);
    EXPECT_TRUE(onCaller);
    EXPECT_EQ(info.networkSniffer(), nullptr);
    EXPECT_EQ(info.WIFIdevicesInArea(), std::nullopt);
    // Twice the length of a scan, enough for a completion at the ten second mark to show up as a
    // second call.
    advance(20s);
    EXPECT_EQ(calls, 1);
  }
  EXPECT_TRUE(discovery_->browsers().empty());
}

TEST_F(NetworkSnifferTest, OnWifiTheScanCompletesOnceAfterTenSecondsWithAnEmptyList) {
  const struct {
    const char* what;
    // Acts on the network, draining the main queue between steps.
    std::function<void(test::FakeServiceDiscovery&, const std::function<void()>& drain)>
        neighbourhood;
    ZLMBonjourServices::NameList kept;
  } cases[] = {
      {"nothing found", [](auto&, auto&) {}, {}},
      {"a service resolved",
       [](auto& d, auto& drain) {
         d.announce(sftpService("nas"));
         // Lets the announcement be handled before the test answers the resolve for it.
         drain();
         ASSERT_TRUE(d.answerResolve("nas", {{ipv4SocketAddress("192.168.1.9")}}));
       },
       {{"nas", "192.168.1.9"}}},
      {"a service that never resolves",
       [](auto& d, auto&) { d.announce(sftpService("mute")); },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ZLMNetworkInfo info;
    Calls calls;
    info.getWifiDevicesList(calls.completion());
    ASSERT_NE(info.networkSniffer(), nullptr);
    drain();
    c.neighbourhood(*discovery_, [this] { drain(); });
    drain();

    // 9999 ms and then 1 ms put the completion at exactly ten seconds. The drains before this add
    // nothing, because only advance() moves the clock.
    advance(9999ms);
    EXPECT_TRUE(calls.lists.empty());
    advance(1ms);
    ASSERT_EQ(calls.lists.size(), 1u);
    // An empty list, not nullopt, which is what a scan off Wi-Fi gives.
    EXPECT_EQ(calls.lists[0], Devices{});
    EXPECT_TRUE(calls.onMain);
    EXPECT_EQ(info.WIFIdevicesInArea(), Devices{});
    // What the browse found stays inside the sniffer.
    EXPECT_EQ(info.networkSniffer()->bonjourDevicesListDict(), c.kept);

    advance(30s);
    EXPECT_EQ(calls.lists.size(), 1u);
  }
}

// The first scan runs from 0 s to 10 s and the second from 4 s to 14 s. The steps of 4, 6 and 4
// seconds therefore stop at the second's start, the first's end and the second's end. Replacing
// the sniffer in info must not cut the first scan short.
TEST_F(NetworkSnifferTest, OverlappingScansEachCompleteOnce) {
  ZLMNetworkInfo info;
  Calls first;
  Calls second;
  info.getWifiDevicesList(first.completion());
  const auto firstSniffer = info.networkSniffer();
  advance(4s);
  info.getWifiDevicesList(second.completion());
  EXPECT_NE(info.networkSniffer(), firstSniffer);

  advance(6s);
  EXPECT_EQ(first.lists.size(), 1u);
  EXPECT_TRUE(second.lists.empty());
  advance(4s);
  EXPECT_EQ(first.lists.size(), 1u);
  ASSERT_EQ(second.lists.size(), 1u);
  EXPECT_EQ(second.lists[0], Devices{});
  EXPECT_TRUE(first.onMain && second.onMain);
  EXPECT_EQ(discovery_->browsers().size(), 2u);
}

TEST_F(NetworkSnifferTest, ASnifferNobodyHoldsScansToTheEndAndThenLetsItsBrowseGo) {
  int calls = 0;
  // The returned pointer is dropped at the end of this statement, so the running scan itself has
  // to keep the sniffer alive.
  ZLMNetworkSniffer::create()->getWifiDevicesList([&](Devices) { ++calls; });
  drain();
  discovery_->announce(sftpService("nas"));
  drain();
  advance(10s);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(discovery_->browsers().at(0).destroyed);
}

TEST_F(NetworkSnifferTest, TheBrowseReportFillsTheNameListAndClearsTheGateway) {
  const auto sniffer = ZLMNetworkSniffer::create();
  sniffer->getWifiDevicesList([](Devices) {});
  EXPECT_EQ(sniffer->defaultGateway(), std::nullopt);
  drain();
  discovery_->announce(sftpService("nas"));
  drain();
  discovery_->answerResolve("nas", {{ipv4SocketAddress("192.168.1.9")}});
  drain();
  advance(1s);
  // The gateway goes from absent to an empty text once the browse has reported, here one second
  // into the scan and long before it completes.
  EXPECT_EQ(sniffer->defaultGateway(), "");
  EXPECT_EQ(sniffer->bonjourDevicesListDict(),
            (ZLMBonjourServices::NameList{{"nas", "192.168.1.9"}}));

  // A sniffer scans once.
  int refused = 0;
  // An empty list adds 1 and any other adds 100, so a total of 1 means exactly one completion with
  // an empty list. It is checked without a drain, so the refusal must arrive before the call
  // returns, and no second browser may appear.
  sniffer->getWifiDevicesList([&](Devices devices) { refused += devices.empty() ? 1 : 100; });
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(discovery_->browsers().size(), 1u);
}

}  // namespace
}  // namespace zlm
