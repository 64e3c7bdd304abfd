// The heartbeat against the local service: what counts as a valid answer, and the retries.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "Communication/ZLMCommunicationManager.h"
#include "Platform/CurlTransport.h"
#include "support/ScriptedTransport.h"
#include "support/ServiceTest.h"
#include "zelmor/platform/SerialQueue.h"

namespace zlm {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// What the first completion of a heartbeat delivered. The thread name is taken inside the
// completion, so it names the thread that called back and not the test's own.
struct Beat {
  Json answer;
  bool success = false;
  std::string thread;
};

class Heartbeat : public test::ServiceTest {
 protected:
  explicit Heartbeat(bool manualClock = false) : ServiceTest(manualClock) {}

  // Turns the asynchronous heartbeat into a blocking call that returns its first completion. The
  // promise and the counter are shared with the callback, so a completion that comes after this
  // method has returned still finds them alive.
  Beat ping(const std::string& type, int32_t tryNumber = 0) {
    auto promise = std::make_shared<std::promise<Beat>>();
    auto future = promise->get_future();
    // Each call gets a counter of its own, so a late completion is counted for the ping it belongs
    // to. A test that needs the count after another ping has to copy this pointer first.
    calls_ = std::make_shared<std::atomic<int>>(0);
    ZLMCommunicationManager::sharedInstance().pingServerForRequestType(
        type, tryNumber, [promise, calls = calls_](Json answer, bool success) {
          // fetch_add gives the count before the addition: 0 for the first completion. Later ones
          // are only counted, because setting a promise twice throws.
          if (calls->fetch_add(1) == 0) {
            promise->set_value({std::move(answer), success, platform::currentThreadName()});
          }
        });
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
  }

  Json heartbeats() { return exchangesOf("heartbeat"); }

  std::shared_ptr<std::atomic<int>> calls_;
};

TEST_F(Heartbeat, OnlyABodyWithATimestampIsValid) {
  const Json failure = {{"response_status", -23}, {"request_type", "get_device_info"}};
  const Json lost = {{"response_status", -23}};
  struct Case {
    const char* name;
    Json script;  // null: the service's own answer
    bool valid;
    Json answer;         // the failure map, or the valid answer when not null
    std::string logged;  // a text of the result's log line
  };
  const Case cases[] = {
      {"service's answer", nullptr, true, nullptr,
       "Heartbeat OK for request type: get_device_info"},
      {"999 ms",
       {{"json", {{"body", {{"timestamp", 999}}}}}},
       true,
       {{"body", {{"timestamp", 999}}}},
       "timestamp=1970-01-01 00:00:00 +0000"},
      {"null timestamp",
       {{"json", {{"body", {{"timestamp", nullptr}}}}}},
       true,
       {{"body", {{"timestamp", ""}}}},
       "Heartbeat OK"},
      {"HTTP 503",
       {{"httpStatus", 503}, {"json", {{"body", {{"timestamp", 86400000}}}}}},
       true,
       {{"body", {{"timestamp", 86400000}}}},
       "timestamp=1970-01-02 00:00:00 +0000"},
      {"no timestamp",
       {{"fault", "noTimestamp"}},
       false,
       failure,
       "reason=Response JSON TIMESTAMP is empty"},
      {"no body", {{"json", {{"other", 1}}}}, false, failure, "reason=Response JSON BODY is empty"},
      {"body not an object",
       {{"json", {{"body", "x"}}}},
       false,
       failure,
       "reason=Response JSON BODY is empty"},
      {"not an object",
       {{"json", Json::array({1, 2})}},
       false,
       failure,
       "reason=Response JSON is empty"},
      {"empty body", {{"fault", "empty"}}, false, failure, "reason=Response JSON is empty"},
      {"not JSON", {{"fault", "notJson"}}, false, failure, "reason=[json.exception.parse_error"},
      {"nested 100,000 levels",
       {{"rawBody", R"({"body":{"timestamp":1,"x":)" + test::nestedJson() + "}}"}},
       false,
       failure,
       "reason=JSON nested deeper than 64 levels"},
      {"dropped connection",
       {{"fault", "drop"}},
       false,
       lost,
       "Heartbeat FAILED. Closing request type: get_device_info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = logged(c.logged);
    if (!c.script.is_null()) {
      Json entry = c.script;
      entry["match"] = "heartbeat";
      script(entry);
    }
    const Beat beat = ping("get_device_info");
    EXPECT_EQ(beat.success, c.valid);
    EXPECT_EQ(beat.thread, "URLSession");
    if (!c.answer.is_null()) {
      EXPECT_EQ(beat.answer, c.answer);
    } else {
      EXPECT_TRUE(beat.answer["body"].contains("timestamp"));
    }
    EXPECT_EQ(logged(c.logged), before + 1);
  }
  // Every invalid answer but the lost connection was "FAILED for request type".
  EXPECT_EQ(logged("Heartbeat FAILED for request type: get_device_info"), 7u);

  const Json beats = heartbeats();
  ASSERT_EQ(beats.size(), std::size(cases));
  for (const auto& beat : beats) {
    EXPECT_EQ(beat["method"], "GET");
    EXPECT_EQ(beat["path"], "/zelmor/apiHeartbeat");
    EXPECT_EQ(test::LocalService::header(beat, "Content-Type"), "application/json");
    EXPECT_EQ(test::LocalService::header(beat, "Accept"), "application/json");
    // And no other header (no compression asked for, no "Accept" of libcurl's own).
    EXPECT_EQ(beat["envelopeProblems"], Json::array()) << beat["envelopeProblems"].dump();
  }
  EXPECT_EQ(logged("Checking Heartbeat for request type: get_device_info"), std::size(cases));
  EXPECT_EQ(logged("url=" + service_->deployment().baseUrlUS + "/zelmor/apiHeartbeat"),
            std::size(cases));
}

// The library's main queue on a manual clock: the heartbeat's time-out is on it.
class HeartbeatOnManualClock : public Heartbeat {
 protected:
  HeartbeatOnManualClock() : Heartbeat(/*manualClock=*/true) {}
};

TEST_F(HeartbeatOnManualClock, ASlowServiceTimesOutAfterSixSeconds) {
  script({{"match", "heartbeat"}, {"delayMs", 7000}});
  // Not ping(), which would block until the completion: here the clock has to be moved between the
  // request and its end.
  std::promise<Beat> promise;
  auto future = promise.get_future();
  ZLMCommunicationManager::sharedInstance().pingServerForRequestType(
      "get_api_token", 0, [&promise](Json answer, bool success) {
        promise.set_value({std::move(answer), success, platform::currentThreadName()});
      });
  // The service holds the heartbeat; six seconds pass on the library's clock.
  ASSERT_TRUE(waitFor([&] { return heartbeats().size() == 1; }));
  // Time passes only once the service has recorded the request, so the time-out hits an exchange
  // under way. The 7 s delay is longer than the 6 s limit, so the answer cannot come first.
  env_.clock->advance(6s);
  env_.env().mainQueue()->drain();

  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  const Beat beat = future.get();
  EXPECT_FALSE(beat.success);
  // A time-out gives the same short map as a dropped connection, without the request type that an
  // invalid answer carries.
  EXPECT_EQ(beat.answer, (Json{{"response_status", -23}}));
  EXPECT_EQ(beat.thread, "URLSession");
  EXPECT_EQ(logged("reason=The request timed out."), 1u);
  // The service would have answered after 7 s: it has not yet.
  EXPECT_TRUE(heartbeats()[0]["answer"].is_null());
}

TEST_F(Heartbeat, ANegativeTryNumberRetriesThatManyTimes) {
  // Three drops use up the first attempt and both retries of the try number -2.
  script({{"match", "heartbeat"}, {"fault", "drop"}, {"times", 3}});
  const Beat failed = ping("send_logs", -2);
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.answer, (Json{{"response_status", -23}}));
  drain();
  EXPECT_EQ(calls_->load(), 1);
  EXPECT_EQ(heartbeats().size(), 3u);
  // The number counts up to zero: the attempt at -2 fails and logs -1, the one at -1 fails and
  // logs 0, and the failure at 0 closes the request. That makes two "FAILED for" lines and one
  // "Closing" line.
  EXPECT_EQ(logged("args: \"retries=-1 reason="), 1u);
  EXPECT_EQ(logged("args: \"retries=0 reason="), 1u);
  EXPECT_EQ(logged("Heartbeat FAILED for request type: send_logs"), 2u);
  EXPECT_EQ(logged("Heartbeat FAILED. Closing request type: send_logs"), 1u);

  // A later attempt that succeeds ends the retries with success.
  ASSERT_TRUE(service_->reset().value);
  // An invalid answer is retried just like a lost connection. Only the first attempt meets this
  // script, so the second gets the service's own answer.
  script({{"match", "heartbeat"}, {"fault", "noTimestamp"}});
  const Beat recovered = ping("send_logs", -2);
  EXPECT_TRUE(recovered.success);
  EXPECT_EQ(heartbeats().size(), 2u);
  EXPECT_EQ(logged("Heartbeat OK for request type: send_logs"), 1u);
}

TEST_F(Heartbeat, AnExchangeThatCannotStartFailsOnceAndTheQueueGoesOn) {
  auto& env = platform::Environment::shared();
  // Kept to be put back below: the second half of the test needs the real service again.
  const auto working = env.transport();
  auto unstartable = std::make_shared<test::ScriptedTransport>();
  unstartable->script(test::ScriptedTransport::unstartable());
  env.setTransport(unstartable);
  const Beat failed = ping("get_device_info");
  // The next ping replaces calls_, so the counter of the failed one is held here and checked after
  // that ping.
  const auto failedCalls = calls_;
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.answer, (Json{{"response_status", -23}}));
  EXPECT_EQ(logged("reason=cannot start a thread"), 1u);

  env.setTransport(working);
  EXPECT_TRUE(ping("get_device_info").success);
  EXPECT_EQ(failedCalls->load(), 1);
  // Only the second ping reached the service; the exchange that could not start left no record
  // there.
  EXPECT_EQ(heartbeats().size(), 1u);
}

}  // namespace
}  // namespace zlm
