#include "zelmor/platform/Environment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/TestEnvironment.h"

namespace zlm::platform {
namespace {

using std::chrono::seconds;

// A host may replace the clock from a block of the main queue (a completion, say). The library's
// queues stay what they were: the same threads, the blocks queued on them, and timers that still
// wait what they had left, now on the new clock.
TEST(Environment, ANewClockKeepsTheQueuesTheirThreadsWorkAndTimers) {
  test::TestEnvironment host(/*manualClock=*/true);
  Environment& env = host.env();
  std::vector<std::string> ran;  // touched on the main queue only
  std::thread::id mainThread, backgroundThread;
  env.mainQueue()->async([&] { mainThread = std::this_thread::get_id(); });
  env.backgroundQueue()->async([&] { backgroundThread = std::this_thread::get_id(); });
  env.mainQueue()->after(seconds(20), [&] { ran.push_back("pairing time-out"); });
  env.mainQueue()->after(seconds(2), [&] { ran.push_back("poll"); });
  std::thread::id backgroundTimer;
  env.backgroundQueue()->after(seconds(10), [&] { backgroundTimer = std::this_thread::get_id(); });
  host.clock->advance(seconds(5));
  env.mainQueue()->drain();
  ASSERT_EQ(ran, std::vector<std::string>{"poll"});

  // The block runs once this thread holds no queue: the environment is the last owner of the
  // old one, if there still is an old one.
  auto next = std::make_shared<ManualClock>();
  std::promise<void> gate, clockSet;
  env.mainQueue()->async([&, opened = gate.get_future().share()] {
    opened.wait();
    env.setClock(next);
    ran.push_back("block that set the clock");
    clockSet.set_value();
  });
  env.mainQueue()->async([&] { ran.push_back("queued behind it"); });
  gate.set_value();
  clockSet.get_future().wait();
  env.mainQueue()->drain();
  EXPECT_EQ(env.clock(), next);
  EXPECT_EQ(ran,
            (std::vector<std::string>{"poll", "block that set the clock", "queued behind it"}));

  host.clock->advance(std::chrono::hours(1));
  next->advance(seconds(15) - std::chrono::milliseconds(1));
  env.mainQueue()->drain();
  EXPECT_EQ(ran.size(), 3u);
  next->advance(std::chrono::milliseconds(1));
  env.mainQueue()->drain();
  EXPECT_EQ(ran.back(), "pairing time-out");

  env.backgroundQueue()->drain();
  EXPECT_EQ(backgroundTimer, backgroundThread);
  std::thread::id stillMain;
  env.mainQueue()->async([&] { stillMain = std::this_thread::get_id(); });
  env.mainQueue()->drain();
  EXPECT_EQ(stillMain, mainThread);
}

}  // namespace
}  // namespace zlm::platform
