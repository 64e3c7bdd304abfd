// Waiting for an authentication token's final status, on the manual clock against the local
// service: the 10 s wait for the push, the 2 s between pending answers, the bound of 105 polls,
// every way a polling ends, superseded waits, and the push path and the polling path never
// delivering twice. The exchanges themselves take real time; only the waits are on the clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Communication/ZLMCommunicationManager.h"
#include "support/ServiceTest.h"
#include "zelmor/Zelmor.h"
#include "zelmor/ZelmorDelegate.h"
#include "zelmor/platform/SerialQueue.h"

namespace zlm {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr char kSuperseded[] = "Last polling was stopped - started a new one";
constexpr char kPollType[] = "get_authentication_token_info";

ZLMCommunicationManager& manager() {
  return ZLMCommunicationManager::sharedInstance();
}

struct Delivery {
  Json info;
  std::string thread;
};

class TokenPolling : public test::ServiceTest {
 protected:
  TokenPolling() : ServiceTest(true) {}

  void SetUp() override {
    ServiceTest::SetUp();
    pairDevice();
    delegate_ = std::make_shared<ZelmorDelegate>();
    delegate_->authenticationTokenStatus = [this](std::optional<Json> info,
                                                  std::optional<Error> error) {
      EXPECT_FALSE(error);
      std::lock_guard lock(mutex_);
      deliveries_.push_back({info.value_or(Json("none")), platform::currentThreadName()});
    };
    Zelmor::setZelmorDelegate(delegate_);
  }

  void permitPush(bool on) {
    env_.push->setRegistered(on);
    env_.push->setAuthorizationStatus(on ? platform::PushPermissionProvider::kAuthorized
                                         : platform::PushPermissionProvider::kDenied);
  }

  // Moves the clock and waits until the library has done what became due and all it set off.
  void advance(std::chrono::milliseconds by) {
    env_.clock->advance(by);
    drain();
  }

  void session(const Json& fields) {
    ASSERT_FALSE(control("POST", "/control/session", fields).is_null());
  }

  // The polls the service received, of one token session or of all.
  size_t polls(const std::string& tokenSessionId = "") {
    size_t n = 0;
    for (const auto& request : requestsOf(kPollType)) {
      if (tokenSessionId.empty() || request.value("session_id", "") == tokenSessionId) ++n;
    }
    return n;
  }

  std::vector<Delivery> deliveries() {
    std::lock_guard lock(mutex_);
    return deliveries_;
  }

  static int64_t counter() { return manager().getAuthenticationTokenPollingCounter(); }

  // A "get_session_info" answer, as the push manager asks for it.
  void sessionInfo(const std::string& sessionId) {
    std::promise<void> done;
    manager().getSessionInfo(sessionId, "rand", false,
                             [&done](std::optional<Json>, std::optional<Error> error) {
                               EXPECT_FALSE(error) << error->description();
                               done.set_value();
                             });
    ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  }

  std::shared_ptr<ZelmorDelegate> delegate_;
  std::mutex mutex_;
  std::vector<Delivery> deliveries_;  // guarded by mutex_
};

TEST_F(TokenPolling, WithPushTheFirstPollWaitsTenSecondsThenTwoAfterEachPendingAnswer) {
  session({{"sessionId", "T1"},
           {"authenticationToken", "qr-1"},
           {"decideAfterPolls", 3},
           {"hostingAppData", {{"user", "u1"}}}});
  permitPush(true);
  manager().authenticationTokenInfoSwitch("T1");
  drain();
  ASSERT_EQ(logged("Waiting for authentication token push"), 1u);
  EXPECT_TRUE(manager().waitingForTokenStatus());

  advance(9999ms);
  EXPECT_EQ(polls(), 0u);
  advance(1ms);
  ASSERT_EQ(counter(), 1);
  EXPECT_EQ(polls(), 1u);
  EXPECT_EQ(logged("Started Token Info Polling"), 1u);

  advance(1999ms);
  EXPECT_EQ(polls(), 1u);
  advance(1ms);
  ASSERT_EQ(counter(), 2);
  EXPECT_EQ(polls(), 2u);

  advance(2000ms);  // the third poll finds the session decided
  ASSERT_EQ(deliveries().size(), 1u);
  EXPECT_EQ(deliveries()[0].info, (Json{{"user", "u1"}}));
  EXPECT_EQ(deliveries()[0].thread, "URLSession");
  EXPECT_FALSE(manager().waitingForTokenStatus());
  EXPECT_EQ(logged("Finished Token Info Polling with status:APPROVED"), 1u);

  // Every poll: the same unsigned body, its answer checked (the service signed it).
  const Json sent = exchangesOf(kPollType);
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& exchange : sent) {
    EXPECT_EQ(exchange["envelope"], "unsigned");
    Json body = exchange["request"];
    EXPECT_TRUE(body["meta_header"].is_object());
    body.erase("meta_header");
    EXPECT_EQ(body.dump(), R"({"request_type":"get_authentication_token_info","session_id":"T1"})");
  }
  advance(10000ms);
  EXPECT_EQ(polls(), 3u);
  EXPECT_EQ(deliveries().size(), 1u);
}

TEST_F(TokenPolling, WithoutPushThePollGoesAtOnceAndEveryEndClearsTheWait) {
  permitPush(false);
  struct Case {
    const char* name;
    Json script;     // the poll's answer; null: the service's own
    Json delivered;  // null: the host is not told
    const char* lastLine;
  };
  const Case cases[] = {
      {"final status", nullptr, {{"k", "v"}}, ""},
      {"final status without hosting_app_data",
       {{"replaceClaims", true}, {"claims", {{"authentication_token_status", "DENIED"}}}},
       Json::object(),
       ""},
      {"hosting_app_data that is no map",
       {{"claims", {{"hosting_app_data", Json::array({1})}}}},
       nullptr,
       "Error with hosting_app_data"},
      {"no status",
       {{"replaceClaims", true}},
       nullptr,
       "Finished Token Info Polling with no status"},
      {"a refusal of the service",
       {{"status", -36}},
       nullptr,
       "description=Error Domain=ZLMErrorDomain Code=-10010"},
      {"another signer",
       {{"fault", "otherSigner"}},
       nullptr,
       "description=Error Domain=ZLMErrorDomain Code=-10006"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "E" + std::to_string(++n);
    session({{"sessionId", id},
             {"authenticationToken", "qr-" + id},
             {"decideAfterPolls", 1},
             {"hostingAppData", {{"k", "v"}}}});
    if (!c.script.is_null()) {
      Json entry = c.script;
      entry["match"] = kPollType;
      script(entry);
    }
    const size_t before = deliveries().size();
    const size_t linesBefore = *c.lastLine ? logged(c.lastLine) : 0;
    manager().authenticationTokenInfoSwitch(id);  // the clock never moves in this test
    drain();
    if (c.delivered.is_null()) {
      EXPECT_EQ(logged(c.lastLine), linesBefore + 1);
      EXPECT_EQ(deliveries().size(), before);
    } else {
      ASSERT_EQ(deliveries().size(), before + 1);
      EXPECT_EQ(deliveries().back().info, c.delivered);
    }
    EXPECT_FALSE(manager().waitingForTokenStatus());
    EXPECT_EQ(polls(id), 1u);
  }
  EXPECT_EQ(
      logged("Push notification is diabled by the user while trying to authenticate using QR"),
      std::size(cases));

  // A polling that ended on an error leaves nothing awaited: a token status that a later push
  // brings is not taken for its result.
  session({{"sessionId", "later"}, {"authenticationToken", "qr-later"}, {"status", "APPROVED"}});
  const size_t before = deliveries().size();
  sessionInfo("later");
  EXPECT_EQ(deliveries().size(), before);
}

TEST_F(TokenPolling, APollingSendsExactly105Polls) {
  permitPush(false);
  session({{"sessionId", "T105"}, {"authenticationToken", "qr-105"}});
  script({{"match", kPollType},
          {"times", 110},
          {"claims", {{"authentication_token_status", "PENDING_PUSH_VERIFICATION"}}}});
  manager().authenticationTokenInfoSwitch("T105");
  drain();
  for (int64_t i = 1; i <= 105; ++i) {
    ASSERT_EQ(counter(), i) << "pending answer " << i;
    advance(2000ms);
  }
  EXPECT_EQ(logged("description=Finished Token Info Polling args"), 1u);
  EXPECT_EQ(polls("T105"), 105u);
  EXPECT_EQ(counter(), 105);
  EXPECT_TRUE(deliveries().empty());
  EXPECT_FALSE(manager().waitingForTokenStatus());
  advance(10000ms);
  EXPECT_EQ(polls("T105"), 105u);
}

TEST_F(TokenPolling, ANewerWaitSupersedesTheOlderOne) {
  permitPush(false);
  // A pending polling: its next poll is dropped once a newer wait began.
  session({{"sessionId", "old"}, {"authenticationToken", "qr-old"}});
  session({{"sessionId", "new"},
           {"authenticationToken", "qr-new"},
           {"decideAfterPolls", 2},
           {"hostingAppData", {{"who", "new"}}}});
  manager().authenticationTokenInfoSwitch("old");
  drain();
  ASSERT_EQ(counter(), 1);
  manager().authenticationTokenInfoSwitch("new");
  drain();
  ASSERT_EQ(polls("new"), 1u);
  ASSERT_EQ(counter(), 1);
  advance(2000ms);
  ASSERT_EQ(deliveries().size(), 1u);
  EXPECT_EQ(deliveries()[0].info, (Json{{"who", "new"}}));
  EXPECT_EQ(polls("old"), 1u);
  EXPECT_EQ(polls("new"), 2u);
  EXPECT_EQ(logged(kSuperseded), 1u);

  // A final answer that arrives for the older session is not the newer one's result.
  session({{"sessionId", "a"}, {"authenticationToken", "qr-a"}});
  session({{"sessionId", "b"},
           {"authenticationToken", "qr-b"},
           {"decideAfterPolls", 1},
           {"hostingAppData", {{"who", "b"}}}});
  script({{"match", kPollType},
          {"delayMs", 600},
          {"replaceClaims", true},
          {"claims",
           {{"authentication_token_status", "APPROVED"}, {"hosting_app_data", {{"who", "a"}}}}}});
  manager().authenticationTokenInfoSwitch("a");
  ASSERT_TRUE(waitFor([&] { return polls("a") == 1; }));  // in flight, answered after 600 ms
  manager().authenticationTokenInfoSwitch("b");
  drain();
  ASSERT_EQ(deliveries().size(), 2u);
  EXPECT_EQ(deliveries()[1].info, (Json{{"who", "b"}}));
  EXPECT_EQ(logged(kSuperseded), 2u);

  // The 10 s step of an older wait starts no polling of its session.
  permitPush(true);
  session({{"sessionId", "c"}, {"authenticationToken", "qr-c"}, {"decideAfterPolls", 1}});
  session({{"sessionId", "d"},
           {"authenticationToken", "qr-d"},
           {"decideAfterPolls", 1},
           {"hostingAppData", {{"who", "d"}}}});
  manager().authenticationTokenInfoSwitch("c");
  drain();
  ASSERT_EQ(logged("Waiting for authentication token push"), 1u);
  manager().authenticationTokenInfoSwitch("d");
  drain();
  ASSERT_EQ(logged("Waiting for authentication token push"), 2u);
  advance(10000ms);
  ASSERT_EQ(deliveries().size(), 3u);
  EXPECT_EQ(deliveries()[2].info, (Json{{"who", "d"}}));
  EXPECT_EQ(polls("c"), 0u);
  EXPECT_EQ(polls("d"), 1u);
  EXPECT_EQ(logged(kSuperseded), 3u);
}

TEST_F(TokenPolling, ThePushPathAndThePollingPathNeverBothDeliver) {
  // The push answer comes within the 10 s: no polling.
  permitPush(true);
  session({{"sessionId", "P"},
           {"authenticationToken", "qr-p"},
           {"status", "APPROVED"},
           {"hostingAppData", {{"via", "push"}}}});
  manager().authenticationTokenInfoSwitch("P");
  drain();
  ASSERT_EQ(logged("Waiting for authentication token push"), 1u);
  sessionInfo("P");
  ASSERT_EQ(deliveries().size(), 1u);
  EXPECT_EQ(deliveries()[0].info, (Json{{"via", "push"}}));
  advance(10000ms);
  EXPECT_EQ(logged("WaitingForTokenStatus is NO - Didn't start polling"), 1u);
  EXPECT_EQ(polls("P"), 0u);

  // The push answer comes between two polls: the next poll finds nothing to wait for.
  permitPush(false);
  session({{"sessionId", "Q"}, {"authenticationToken", "qr-q"}});
  manager().authenticationTokenInfoSwitch("Q");
  drain();
  ASSERT_EQ(counter(), 1);
  session({{"sessionId", "Q"}, {"status", "APPROVED"}, {"hostingAppData", {{"via", "push q"}}}});
  sessionInfo("Q");
  ASSERT_EQ(deliveries().size(), 2u);
  advance(2000ms);
  EXPECT_EQ(logged("description=Finished Token Info Polling args"), 1u);
  EXPECT_EQ(polls("Q"), 1u);
  EXPECT_EQ(deliveries().size(), 2u);

  // Both answers in flight at once: one delivery per wait, whichever comes first.
  for (int round = 1; round <= 8; ++round) {
    const std::string id = "R" + std::to_string(round);
    session({{"sessionId", id},
             {"authenticationToken", "qr-" + id},
             {"status", "APPROVED"},
             {"hostingAppData", {{"round", round}}}});
    manager().authenticationTokenInfoSwitch(id);
    // Every other round the poll is already on its way when the push answer is asked for.
    if (round % 2 == 0) {
      ASSERT_TRUE(waitFor([&] { return polls(id) == 1; }));
    }
    sessionInfo(id);
    drain();
    ASSERT_EQ(deliveries().size(), 2u + static_cast<size_t>(round)) << id;
    EXPECT_EQ(deliveries().back().info, (Json{{"round", round}})) << id;
    EXPECT_FALSE(manager().waitingForTokenStatus()) << id;
  }
}

}  // namespace
}  // namespace zlm
