// A pairing in push mode from end to end against the local service: the host hands in its
// device token, applies the server payload, and hands in the onboard push that its push channel
// delivers (taken from the service's queue, addressed to the device's registration id), before
// or after the provision answer. Only the push that the pairing waits for sets the psid.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Communication/ZLMCommunicationManager.h"
#include "Communication/ZLMOnboardingFlow.h"
#include "Helpers/ZLMHelperFunctions.h"
#include "Helpers/ZLMPushManager.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "support/PushTest.h"
#include "support/TestEnvironment.h"
#include "zelmor/Zelmor.h"
#include "zelmor/platform/Environment.h"

namespace zlm {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Store = ZLMSecurityHeaderManagement;

// The default result differs from the values the tests expect, so an outcome that was never filled
// in fails the comparison.
struct PairingOutcome {
  int64_t result = -99;
  std::optional<Error> error;
};

class PushPairing : public test::PushTest {
 protected:
  // The host's device token, whose registration id is kRegistrationId.
  void handInDeviceToken() {
    Zelmor::setRemoteNotificationsDeviceToken(test::fromHex(kRegistrationId));
    waitForPermissionAnswers();
    // Later steps depend on this: the service addresses the onboard push to this id, and the test
    // host collects the pushes queued for it.
    ASSERT_EQ(ZLMPushManager::sharedInstance().pushTokenStr(), kRegistrationId);
  }

  // The host applies a server payload that asks for a push-mode pairing.
  std::future<PairingOutcome> applyPairingPayload() {
    // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_TRUE(Zelmor::generatePayload().value);
    const std::string token = issueServerPayload({{"pairingStatus", 1}, {"pairType", "push"}})
                                  .value("serverPayload", std::string());
    // Promise and counter are shared with the completion, which may run after this function has
    // returned, or even after await() has given up.
    auto promise = std::make_shared<std::promise<PairingOutcome>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    calls_.push_back(calls);
    Zelmor::setServerPayload(
        token, [promise, calls](int64_t result, std::optional<Json>, std::optional<Error> error) {
          // fetch_add returns the count before the call, so only the first completion sees 0 and
          // fills the promise. A second one would make set_value throw; it is only counted, and
          // expectEachPairingCompletedOnce() finds it.
          if (calls->fetch_add(1) == 0) promise->set_value({result, std::move(error)});
        });
    return promise->get_future();
  }

  // Can be called once per future, because get() uses it up. On a timeout the failure is recorded
  // and the default outcome returned.
  static PairingOutcome await(std::future<PairingOutcome>& future) {
    if (future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the pairing did not complete";
      return {};
    }
    return future.get();
  }

  // Can be null when no pairing is under way, so callers test it before use.
  static std::shared_ptr<ZLMOnboardingFlow> flow() {
    return ZLMCommunicationManager::sharedInstance().onboardingFlow();
  }

  // The library's part is JSON text inside the user info, so it needs a parse of its own. If it is
  // absent, the text "null" gives a JSON null.
  static Json payloadOf(const Json& userInfo) {
    return Json::parse(userInfo.value("zelmorsdk", std::string("null")));
  }

  // Finds this device among the service's devices by its fingerprint. A list that could not be
  // read counts as empty and so ends in the recorded failure; a device without a psid gives an
  // empty string.
  std::string servicePsid() {
    for (const Json& device : service_->devices().value.value_or(Json::array())) {
      if (device["fingerprint"] == *Store::getDeviceFP()) return device.value("psid", "");
    }
    ADD_FAILURE() << "the service does not know the device";
    return "";
  }

  // Each pairing completes exactly once.
  void expectEachPairingCompletedOnce() {
    for (const auto& calls : calls_) EXPECT_EQ(calls->load(), 1);
  }

  std::vector<std::shared_ptr<std::atomic<int>>> calls_;
};

TEST_F(PushPairing, AHostPairsWithTheOnboardPushBeforeOrAfterTheProvisionAnswer) {
  startLibrary();
  // An observer of the host's own on the centre hears the pairing's signal, never the psid.
  std::mutex signalsMutex;
  std::vector<Json> signals;  // guarded by signalsMutex
  const auto center = platform::Environment::shared().notificationCenter();
  const auto observer =
      center->addObserver(ZLMOnboardingFlow::kPairingPushReceived, [&](const Json& signal) {
        std::lock_guard lock(signalsMutex);
        signals.push_back(signal);
      });
  for (const bool pushFirst : {true, false}) {
    SCOPED_TRACE(pushFirst ? "push before the provision answer" : "push after it");
    ASSERT_TRUE(service_->reset().value);
    Zelmor::removeZelmorSDKLocalData();
    handInDeviceToken();
    if (pushFirst) script({{"match", "provision"}, {"delayMs", 1500}});
    auto future = applyPairingPayload();

    const std::optional<Json> push = host_->nextPush();
    ASSERT_TRUE(push);
    const Json payload = payloadOf(*push);
    EXPECT_EQ(payload["msg_type"], "onboard");
    if (pushFirst) {
      ASSERT_TRUE(exchangesOf("provision")[0]["answer"].is_null()) << "the answer came first";
    } else {
      ASSERT_TRUE(waitFor([] { return flow() && flow()->gotProvisionResponse(); }));
      EXPECT_TRUE(requestsOf("test_otp").empty()) << "test_otp waits for the push";
    }
    const test::PushHost::Handled handled = host_->handIn(*push);
    EXPECT_EQ(handled.result, 0);
    EXPECT_FALSE(handled.error);
    EXPECT_EQ(Zelmor::sharedInstance().sessionId(), payload["session_id"].get<std::string>());

    const PairingOutcome outcome = await(future);
    EXPECT_EQ(outcome.result, 3);
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    EXPECT_TRUE(Zelmor::isDeviceActive());
    EXPECT_EQ(Store::getPsid(), servicePsid());
    EXPECT_EQ(Store::getPsid(), payload["sid"].get<std::string>());
    EXPECT_EQ(Store::getDeviceToken(), kRegistrationId);
    EXPECT_FALSE(exchangesOf("provision")[0]["request"].contains("pushless"));
    EXPECT_EQ(exchangesOf("test_otp")[0]["answer"]["claims"]["response_status"], 0)
        << "passcodes derived from the pushed psid";
    EXPECT_EQ(logged(payload["sid"].get<std::string>()), 0u) << "the psid is a secret";
    {
      std::lock_guard lock(signalsMutex);
      ASSERT_EQ(signals.size(), 1u);
      EXPECT_EQ(signals[0].value("session_id", ""), payload["session_id"]);
      EXPECT_EQ(signals[0].value("msg_type", ""), "onboard");
      EXPECT_EQ(signals[0].dump().find(payload["sid"].get<std::string>()), std::string::npos)
          << signals[0].dump();
      EXPECT_FALSE(signals[0].contains("sid"));
      signals.clear();
    }
  }
  center->removeObserver(observer);
  EXPECT_GE(logged("didReceiveRemoteNotification userInfo: "), 2u);
  EXPECT_GE(logged("<masked>"), 2u) << "the logged notification shows no psid";
  EXPECT_EQ(calls_.size(), 2u);
  expectEachPairingCompletedOnce();
  EXPECT_EQ(host_->extraCompletions(), 0);
}

// Onboard pushes that the pairing does not wait for (another session, no psid, or any push
// once the pairing ended) neither set nor erase the psid, nor move the pairing on.
TEST_F(PushPairing, OnlyTheAwaitedOnboardPushSetsThePsid) {
  // Also the pushes queued here without an address.
  host_ = std::make_unique<test::PushHost>(*service_, std::nullopt);
  startLibrary();
  handInDeviceToken();
  auto future = applyPairingPayload();
  const std::optional<Json> push = host_->nextPush();
  ASSERT_TRUE(push);
  const Json payload = payloadOf(*push);
  const std::string session = payload["session_id"];
  const std::string psid = payload["sid"];
  // From here on only the push is outstanding, so a stray one that was wrongly accepted would move
  // the pairing on at once and be noticed.
  ASSERT_TRUE(waitFor([] { return flow() && flow()->gotProvisionResponse(); }));

  const auto handInOnboard = [&](const Json& fields) {
    Json onboard = fields;
    onboard["msg_type"] = "onboard";
    ASSERT_TRUE(service_->push({{"aps", Json::object()}, {"zelmorsdk", onboard.dump()}}).value);
    const test::PushHost::Handled handled = host_->deliverNext();
    EXPECT_EQ(handled.result, 0);
    EXPECT_FALSE(handled.error);
  };
  const int64_t since = exchangeCount();
  // One push for another session with a usable psid, then three for the right session whose psid
  // is missing, empty or a number.
  const Json whilePairing[] = {
      {{"session_id", "pair-someone-else"}, {"sid", "stray-psid"}},
      {{"session_id", session}},
      {{"session_id", session}, {"sid", ""}},
      {{"session_id", session}, {"sid", 42}},
  };
  for (const Json& stray : whilePairing) {
    SCOPED_TRACE(stray.dump());
    handInOnboard(stray);
    EXPECT_FALSE(Store::getPsid()) << "stored from a push the pairing did not wait for";
  }
  expectOnlyMarkerSince(since);  // the pairing still waits: no test_otp

  // The stray pushes must not have used up the wait: the genuine push still completes the pairing.
  EXPECT_EQ(host_->handIn(*push).result, 0);
  const PairingOutcome outcome = await(future);
  ASSERT_FALSE(outcome.error) << outcome.error->description();
  EXPECT_EQ(outcome.result, 3);
  ASSERT_EQ(Store::getPsid(), psid);
  ASSERT_EQ(servicePsid(), psid);

  // The last entry replays the genuine push. Its psid equals the stored one, so comparing psids
  // cannot show whether it was ignored; the log count below does.
  const Json afterPairing[] = {
      {{"session_id", session}, {"sid", "replayed-psid"}},
      {{"session_id", "pair-later"}, {"sid", "late-psid"}},
      {{"session_id", session}},
      payload,
  };
  for (const Json& late : afterPairing) {
    SCOPED_TRACE(late.dump());
    handInOnboard(late);
    EXPECT_EQ(Store::getPsid(), psid) << "a paired device's psid changed";
  }
  EXPECT_EQ(requestsOf("test_otp").size(), 1u);
  EXPECT_EQ(requestsOf("finalize_onboarding").size(), 1u);
  expectEachPairingCompletedOnce();
  // Four stray pushes during the pairing and four after it; the genuine push is not among them.
  EXPECT_EQ(logged("Onboard push ignored: no pairing waits for it"), 8u);
  EXPECT_EQ(host_->extraCompletions(), 0);
}

}  // namespace
}  // namespace zlm
