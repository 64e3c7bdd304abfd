// The buttons of the authentication banner against the local service: the service scrambles the
// restriction flag for the device on its own, the fake biometrics answer as the test sets, and
// the service records the answer sent from the banner in the push's session.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Communication/ZLMCommunicationManager.h"
#include "Helpers/ZLMHelperFunctions.h"
#include "support/PushTest.h"
#include "zelmor/Zelmor.h"
#include "zelmor/platform/LocalAuthentication.h"

namespace zlm {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

struct Tap {
  int calls = 0;
  std::optional<Error> error;
  bool onCallingThread = false;
  bool beforeReturn = false;  // completed before handleActionWithIdentifier returned
};

class BannerActions : public test::PushTest {
 protected:
  void SetUp() override {
    PushTest::SetUp();
    startLibrary();
    pairDevice();
  }

  // The user info of an authentication push the service sends now (its session: `session`).
  Json authPush(const std::string& session, const Json& flag = Json::object()) {
    Json fields = {{"kind", "auth"}, {"sessionId", session}, {"fingerprint", fingerprint_}};
    fields.update(flag);
    sendPush(fields);
    return host_->nextPush().value_or(Json());
  }

  // A tap on `identifier`, waiting for the completion; counts the calls that came.
  Tap tap(const std::string& identifier, const Json& userInfo) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto first = std::make_shared<std::promise<Tap>>();
    auto returned = std::make_shared<std::atomic<bool>>(false);
    const std::thread::id caller = std::this_thread::get_id();
    Zelmor::handleActionWithIdentifier(
        identifier, userInfo, [calls, first, returned, caller](std::optional<Error> error) {
          if (calls->fetch_add(1) != 0) return;
          first->set_value(
              {1, std::move(error), std::this_thread::get_id() == caller, !returned->load()});
        });
    returned->store(true);
    auto future = first->get_future();
    if (future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the banner action never completed";
      return {};
    }
    Tap outcome = future.get();
    // Any second completion comes from the same answer; the marker request drains it.
    expectOnlyMarkerSince(exchangeCount());
    outcome.calls = calls->load();
    return outcome;
  }

  // What the service recorded as the banner's answer, as one entry of its session.
  static Json bannerAnswer(const char* action) {
    return {{"action_type", action}, {"is_primary", "false"}, {"is_trusted", "false"},
            {"is_ignore", "false"},  {"ignore_interval", ""}, {"from_banner", "true"},
            {"username", nullptr}};
  }
};

TEST_F(BannerActions, TheButtonsApproveOrDenyByRestrictionBiometricsAndModel) {
  const std::optional<int64_t> biometricAnswers[] = {
      std::nullopt, platform::kLAErrorBiometryNotAvailable, platform::kLAErrorBiometryNotEnrolled,
      platform::kLAErrorBiometryLockout};
  const Json absent = Json::object();
  const Json restricted = {{"restriction", "r"}};
  const Json hardRestricted = {{"restriction", "h"}};
  const Json noText = {{"restrictionHex", "fffe"}};  // does not unscramble to text
  const char* withSensor = "iPhone10,3";
  const char* withoutSensor = "iPhone5,1";
  struct Row {
    const char* identifier;
    const Json& flag;
    const char* model;
    std::array<const char*, 4> sent;  // by biometric answer: can evaluate, -6, -7, -8
  };
  const std::array<const char*, 4> approved = {"approve", "approve", "approve", "approve"};
  const std::array<const char*, 4> denied = {"deny", "deny", "deny", "deny"};
  const std::array<const char*, 4> needsBiometrics = {"approve", "approve", "deny", "deny"};
  const Row rows[] = {
      {"Authenticate", absent, withSensor, approved},
      {"Authenticate", restricted, withSensor, needsBiometrics},
      {"Authenticate", hardRestricted, withSensor, needsBiometrics},
      {"Authenticate", noText, withSensor, approved},
      {"Authenticate", absent, withoutSensor, approved},
      {"Authenticate", restricted, withoutSensor, approved},
      {"Authenticate", hardRestricted, withoutSensor, approved},
      {"Authenticate", noText, withoutSensor, approved},
      {"Cancel", absent, withSensor, denied},
      {"Cancel", restricted, withSensor, denied},
      {"Cancel", hardRestricted, withSensor, denied},
      {"Cancel", noText, withSensor, denied},
      {"Cancel", absent, withoutSensor, denied},
      {"Cancel", restricted, withoutSensor, denied},
      {"Cancel", hardRestricted, withoutSensor, denied},
      {"Cancel", noText, withoutSensor, denied},
  };
  int n = 0;
  for (const Row& row : rows) {
    env_.device->setModelIdentifier(row.model);
    for (size_t b = 0; b < std::size(biometricAnswers); ++b) {
      SCOPED_TRACE(testing::Message()
                   << row.identifier << " flag " << row.flag.dump() << " on " << row.model
                   << ", biometrics " << biometricAnswers[b].value_or(0));
      biometrics_->setCanEvaluateError(biometricAnswers[b]);
      const std::string session = "S-" + std::to_string(++n);
      const Json userInfo = authPush(session, row.flag);
      const int contexts = biometrics_->contextsMade();

      const Tap outcome = tap(row.identifier, userInfo);
      EXPECT_EQ(outcome.calls, 1);
      EXPECT_FALSE(outcome.error) << outcome.error->description();
      EXPECT_FALSE(outcome.onCallingThread) << "completes once the service answered";
      EXPECT_EQ(sessionInputs(session), Json::array({bannerAnswer(row.sent[b])}));
      const bool asked = std::string(row.identifier) == "Authenticate";
      EXPECT_EQ(biometrics_->contextsMade() - contexts, asked ? 1 : 0);
      if (asked) {
        EXPECT_EQ(biometrics_->policiesChecked().back(), 1) << "biometrics only";
      }
    }
  }
  EXPECT_EQ(logged("Auth was canceled by the user"), 32u);
  EXPECT_EQ(logged("User accepted auth. Sending Auth accept to the server"), 28u);
  EXPECT_TRUE(biometrics_->evaluations().empty()) << "a banner never prompts";
}

// The answer goes to the session of the banner's own push, also after a later push set
// another session everywhere.
TEST_F(BannerActions, TheAnswerNamesTheBannersOwnSession) {
  const Json first = authPush("S-first");
  EXPECT_EQ(host_->handIn(first).result, 1);
  const Json second = authPush("S-second");
  EXPECT_EQ(host_->handIn(second).result, 1);
  ASSERT_EQ(ZLMCommunicationManager::sharedInstance().sessionId(), "S-second");

  const int64_t since = exchangeCount();
  const Tap outcome = tap("Authenticate", first);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(sessionInputs("S-first"), Json::array({bannerAnswer("approve")}));
  EXPECT_EQ(sessionInputs("S-second"), Json::array());
  const Json sent = requestsOf("validate_user_input", since);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["session_id"], "S-first");
  EXPECT_EQ(exchangesOf("validate_user_input", since)[0]["signatureVerified"], true);
  EXPECT_EQ(ZLMCommunicationManager::sharedInstance().sessionId(), "S-first");
}

// Whatever the banner cannot answer completes at once, on the caller's thread, with no error,
// and sends nothing; a refused answer brings the service's error.
TEST_F(BannerActions, EveryTapCompletesOnceAndOnlyAnswerableOnesSendSomething) {
  const auto raw = [](const Json& part) { return Json{{"zelmorsdk", part.dump()}}; };
  struct Case {
    const char* what;
    Json userInfo;  // null: an authentication push the service sends
    const char* identifier;
    bool paired;
    std::optional<int64_t> errorCode;  // set: the answer was sent and refused
  };
  const Case cases[] = {
      {"an onboard push", raw({{"msg_type", "onboard"}, {"session_id", "P-1"}, {"sid", "s"}}),
       "Authenticate", true, std::nullopt},
      {"a cancelled request", raw({{"msg_type", "cancel_auth_default"}, {"session_id", "S-1"}}),
       "Cancel", true, std::nullopt},
      {"a push of no type", raw({{"session_id", "S-1"}}), "Authenticate", true, std::nullopt},
      {"a library part that is no JSON",
       {{"zelmorsdk", "{not json"}},
       "Cancel",
       true,
       std::nullopt},
      {"an authentication request without session id", raw({{"msg_type", "auth"}}), "Cancel", true,
       std::nullopt},
      {"an identifier of no button of ours", nullptr, "Snooze", true, std::nullopt},
      {"a session the service does not know", raw({{"msg_type", "auth"}, {"session_id", "S-gone"}}),
       "Cancel", true, -10010},
      {"an unpaired device", nullptr, "Authenticate", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Json userInfo = c.userInfo.is_null() ? authPush("S-banner") : c.userInfo;
    if (!c.paired) Zelmor::removeZelmorSDKLocalData();
    const int64_t since = exchangeCount();
    const Tap outcome = tap(c.identifier, userInfo);
    EXPECT_EQ(outcome.calls, 1);
    if (c.errorCode) {
      ASSERT_TRUE(outcome.error);
      EXPECT_EQ(outcome.error->code, *c.errorCode);
      EXPECT_EQ(requestsOf("validate_user_input", since).size(), 1u);
    } else {
      EXPECT_FALSE(outcome.error) << outcome.error->description();
      EXPECT_TRUE(outcome.onCallingThread);
      EXPECT_TRUE(outcome.beforeReturn);
      EXPECT_TRUE(requestsOf("validate_user_input", since).empty());
    }
  }
  EXPECT_EQ(sessionInputs("S-banner"), Json::array());
}

}  // namespace
}  // namespace zlm
