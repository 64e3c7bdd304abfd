// The heartbeat's 6 s time-out, measured on the library's clock (a manual one here) against a
// transport that holds every exchange unanswered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "Communication/ZLMCommunicationManager.h"
#include "support/ScriptedTransport.h"
#include "support/TestEnvironment.h"
#include "zelmor/platform/Environment.h"

namespace zlm {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Where and how often a heartbeat's completion ran, and what it said first.
struct Beat {
  std::atomic<int> calls{0};
  std::promise<std::pair<Json, bool>> first;
  std::string thread;
};

class HeartbeatTimeout : public ::testing::Test {
 protected:
  HeartbeatTimeout() : env_(/*manualClock=*/true) {
    env_.env().setDeployment(test::exampleDeployment());
    env_.env().setTransport(transport_);
  }
  ~HeartbeatTimeout() override { env_.env().setTransport(nullptr); }

  std::shared_ptr<Beat> ping() {
    auto beat = std::make_shared<Beat>();
    ZLMCommunicationManager::sharedInstance().pingServerForRequestType(
        "get_device_info", 0, [beat](Json answer, bool success) {
          if (++beat->calls > 1) return;
          beat->thread = platform::currentThreadName();
          beat->first.set_value({std::move(answer), success});
        });
    EXPECT_TRUE(transport_->waitForRequests(1));
    return beat;
  }

  // Moves the library's clock and runs what became due on the main queue.
  void advance(platform::Duration by) {
    env_.clock->advance(by);
    env_.env().mainQueue()->drain();
  }

  size_t logged(const std::string& text) const {
    return test::countLogRecords(env_.logFolder(), text);
  }

  test::TestEnvironment env_;
  std::shared_ptr<test::ScriptedTransport> transport_ =
      std::make_shared<test::ScriptedTransport>(test::ScriptedTransport::held());
};

TEST_F(HeartbeatTimeout, ASilentServiceFailsItAfterSixSecondsOfTheLibrarysClock) {
  const auto beat = ping();
  advance(5999ms);
  EXPECT_EQ(transport_->heldCount(), 1u) << "timed out early";
  advance(1ms);
  EXPECT_EQ(transport_->heldCount(), 0u) << "not timed out";

  auto first = beat->first.get_future();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  const auto [answer, success] = first.get();
  EXPECT_FALSE(success);
  EXPECT_EQ(answer, (Json{{"response_status", -23}}));
  EXPECT_EQ(beat->thread, "URLSession");
  ASSERT_TRUE(transport_->waitUntilAnswered());
  EXPECT_EQ(beat->calls.load(), 1);
  EXPECT_EQ(logged("reason=The request timed out."), 1u);
  EXPECT_EQ(logged("Heartbeat FAILED. Closing request type: get_device_info"), 1u);
  // The transport's own time-out, in real time, is the same six seconds.
  EXPECT_EQ(transport_->requests().at(0).timeout, 6s);
}

TEST_F(HeartbeatTimeout, AnAnswerInTimeStopsTheClock) {
  transport_->setStanding(test::ScriptedTransport::body(R"({"body":{"timestamp":1}})"));
  const auto beat = ping();
  auto first = beat->first.get_future();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(first.get().second);

  advance(60s);
  ASSERT_TRUE(transport_->waitUntilAnswered());
  EXPECT_EQ(beat->calls.load(), 1);
  // The answer cancelled the time-out: nothing cancelled the finished exchange afterwards.
  EXPECT_FALSE(transport_->requests().at(0).cancellation->isCancelled());
}

}  // namespace
}  // namespace zlm
