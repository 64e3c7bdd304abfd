// The pairing entry against the local service: server payloads that its backend route issues
// pair the device end to end, and the identity-provider step fetches one from the service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "Communication/ZLMCommunicationManager.h"
#include "Helpers/ZLMPushManager.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "support/ServiceTest.h"
#include "zelmor/Zelmor.h"

namespace zlm {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Store = ZLMSecurityHeaderManagement;

// What a payload completion delivered. The result starts at -99, which no test expects, so an
// outcome that was never filled in cannot pass for a real one.
struct PayloadOutcome {
  int64_t result = -99;
  std::optional<Json> levels;
  std::optional<Error> error;
};

class PairingEntry : public test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    Zelmor::sharedInstance().setAppID(std::string("zelmor-test-app"));
  }

  // Waits for the first completion; a second one fails the test.
  PayloadOutcome awaitPayload(const std::function<void(Zelmor::ServerPayloadCompletion)>& start) {
    // Shared with the completion, which may still be called after the wait below has given up.
    auto promise = std::make_shared<std::promise<PayloadOutcome>>();
    auto future = promise->get_future();
    auto calls = std::make_shared<std::atomic<int>>(0);
    start([promise, calls](int64_t result, std::optional<Json> levels, std::optional<Error> error) {
      if (calls->fetch_add(1) == 0) {
        promise->set_value({result, std::move(levels), std::move(error)});
      } else {
        ADD_FAILURE() << "a second completion";
      }
    });
    // A time-out returns the default outcome, since get() would go on blocking until a completion
    // came.
    if (future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "no completion";
      return {};
    }
    return future.get();
  }
};

// A fresh device, with and without the service key that an earlier "get_api_token" would have
// stored: the payload pairs it as a trusted device, pushless since the user refused push.
TEST_F(PairingEntry, AServerPayloadWithStatusOnePairsTheDevice) {
  for (const bool keyStored : {false, true}) {
    SCOPED_TRACE(keyStored ? "service key stored" : "no service key yet");
    ASSERT_TRUE(service_->reset().value);
    // The first pass leaves a paired device behind; without this the second would not begin with a
    // fresh one.
    Zelmor::removeZelmorSDKLocalData();
    if (keyStored) storeServiceKey();
    ASSERT_TRUE(Zelmor::generatePayload().value);
    // Only requests from here on are counted, so what the preparation sent does not matter.
    const int64_t since = static_cast<int64_t>(exchanges().size());

    const Json issued = issueServerPayload({{"pairingStatus", 1}, {"pairType", "pushless"}});
    const std::string code = issued["activationCode"];
    ASSERT_EQ(code.size(), 12u);
    const PayloadOutcome outcome = awaitPayload([&](Zelmor::ServerPayloadCompletion done) {
      Zelmor::setServerPayload(issued["serverPayload"].get<std::string>(), std::move(done));
    });
    EXPECT_FALSE(outcome.error) << (outcome.error ? outcome.error->description() : "");
    EXPECT_EQ(outcome.result, 3);
    // Status 1 asks no questions, so there are no trust levels to offer and pairing runs to its
    // end within this one call.
    EXPECT_FALSE(outcome.levels);

    EXPECT_TRUE(Zelmor::isDeviceActive());
    EXPECT_TRUE(Store::getDeviceID());
    // The issued payload names no data center here, and the device ends up with US. The next test
    // names EU.
    EXPECT_EQ(Store::getDataCenterIdentifier(), std::string("US"));
    const Json verify = requestsOf("verify_activation_code", since);
    ASSERT_EQ(verify.size(), 1u);
    EXPECT_EQ(verify[0]["activation_code"], code);
    EXPECT_EQ(verify[0]["is_primary"], "false");
    for (const char* type : {"provision", "test_otp", "finalize_onboarding"}) {
      EXPECT_EQ(requestsOf(type, since).size(), 1u) << type;
    }
    // The log is kept from one pass to the next, so the second pass finds two activations.
    EXPECT_EQ(logged("Zelmor was activated using activation code"), keyStored ? 2u : 1u);
    EXPECT_EQ(logged(code), 0u) << "the activation code is a secret";
  }
}

// The answer to pairing questions (status 3) pairs with the chosen trust level.
TEST_F(PairingEntry, TheAnswerToTheQuestionsPairsAsPrimary) {
  storeServiceKey();
  ASSERT_TRUE(Zelmor::generatePayload().value);
  // Two steps follow: the payload only yields the questions, and the device stays inactive until
  // the user's selection is passed in.
  const Json issued =
      issueServerPayload({{"pairingStatus", 3},
                          {"pairType", "pushless"},
                          {"pairingQuestions", Json::array({"IS_PRIMARY", "IS_TRUSTED"})},
                          {"dataCenter", "EU"}});
  const PayloadOutcome shown = awaitPayload([&](Zelmor::ServerPayloadCompletion done) {
    Zelmor::setServerPayload(issued["serverPayload"].get<std::string>(), std::move(done));
  });
  EXPECT_EQ(shown.result, 2);
  // One level for each question, in the order they were asked: IS_PRIMARY gives 0 and IS_TRUSTED
  // gives 1.
  EXPECT_EQ(shown.levels, Json::array({0, 1}));
  EXPECT_FALSE(Zelmor::isDeviceActive());

  std::promise<std::optional<Error>> paired;
  auto future = paired.get_future();
  Zelmor::setUserSelection(ZLMUserSelectionObject(ZLMActionNotSet, ZLMTrustLevelPrimary),
                           [&](std::optional<Error> error) { paired.set_value(std::move(error)); });
  ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
  const std::optional<Error> error = future.get();
  EXPECT_FALSE(error) << error->description();
  EXPECT_TRUE(Zelmor::isDeviceActive());
  EXPECT_EQ(Store::getDataCenterIdentifier(), std::string("EU"));
  const Json verify = exchangesOf("verify_activation_code");
  // Whole exchanges are read here, not just the requests, because the listener that took the call
  // is recorded beside the request.
  ASSERT_EQ(verify.size(), 1u);
  EXPECT_EQ(verify[0]["listener"], "backup") << "the EU endpoint";
  EXPECT_EQ(verify[0]["request"]["is_primary"], "true");
}

// A pairing that the service refuses comes back as the flow reported it.
TEST_F(PairingEntry, ARefusedPairingIsPassedOn) {
  ASSERT_TRUE(Zelmor::generatePayload().value);
  const Json issued = issueServerPayload({{"pairingStatus", 1}, {"pairType", "pushless"}});
  // Only the verification is refused, so the payload itself is still accepted and the failure
  // comes from the pairing that it starts.
  script({{"match", "verify_activation_code"}, {"status", -3}});
  const PayloadOutcome outcome = awaitPayload([&](Zelmor::ServerPayloadCompletion done) {
    Zelmor::setServerPayload(issued["serverPayload"].get<std::string>(), std::move(done));
  });
  EXPECT_EQ(outcome.result, 0);
  ASSERT_TRUE(outcome.error);
  ASSERT_TRUE(outcome.error->underlying);
  // The service's status travels in the underlying error. A missing key would give null here and
  // fail the comparison instead of throwing.
  EXPECT_EQ(outcome.error->underlying->userInfo.value("responseCode", Json()), -3);
  EXPECT_FALSE(Zelmor::isDeviceActive());
  EXPECT_EQ(logged("Error: Error Domain="), 1u);
}

TEST_F(PairingEntry, TheIdentityProviderStepFetchesTheServerPayload) {
  storeServiceKey();
  ASSERT_TRUE(Zelmor::generatePayload().value);
  // Read after generatePayload and compared below with both places where the request carries it.
  const std::string fingerprint = *Store::getDeviceFP();
  ZLMCommunicationManager& manager = ZLMCommunicationManager::sharedInstance();
  struct Case {
    const char* what;
    std::optional<Json> issue;  // the payload kept for the step, if any
    std::optional<int64_t> refuseWith;
    uint64_t dataCenter;
    const char* listener;
    std::optional<std::string> chosen;
    int64_t result;
    std::optional<Json> levels;
    bool undecodable = false;
  };
  const Json questions = Json::array({"IGNORE", "IS_TRUSTED"});
  // The order matters: identifier 7 matches no data center and keeps the one chosen before, so its
  // EU comes from the first case. Only EU goes to the backup listener; US and AUS use the primary.
  // The levels follow the questions, IGNORE giving 2 and IS_TRUSTED 1.
  const Case cases[] = {
      {"questions via EU",
       Json{{"pairingStatus", 2}, {"pairingQuestions", questions}, {"idp", true}}, std::nullopt,
       ZLMDataCenterTypeEU, "backup", "EU", 1, Json::array({2, 1})},
      {"identifier 7 keeps the data center",
       Json{{"pairingStatus", 3}, {"pairingQuestions", questions}, {"idp", true}}, std::nullopt, 7,
       "backup", "EU", 2, Json::array({2, 1})},
      {"nothing kept", std::nullopt, std::nullopt, ZLMDataCenterTypeNA, "primary", "US", 0,
       std::nullopt},
      {"another signer", Json{{"pairingStatus", 2}, {"signer", "other"}, {"idp", true}},
       std::nullopt, ZLMDataCenterTypeAU, "primary", "AUS", 0, std::nullopt, true},
      {"refused", std::nullopt, -5, ZLMDataCenterTypeDefault, "primary", "US", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    // Starts each case with no recorded exchanges, so exactly one fetch is expected below. The
    // manager's data center lives in the library and outlasts this reset.
    ASSERT_TRUE(service_->reset().value) << c.what;
    // The returned payload is not used: with "idp" set the service keeps it, and the step has to
    // fetch it.
    if (c.issue) issueServerPayload(*c.issue);
    if (c.refuseWith) script({{"match", "get_payload_response"}, {"status", *c.refuseWith}});
    const PayloadOutcome outcome = awaitPayload([&](Zelmor::ServerPayloadCompletion done) {
      Zelmor::postIDPAuthenticationStepWithDataCenter(c.dataCenter, std::move(done));
    });
    EXPECT_EQ(manager.currentDataCenter(), c.chosen) << c.what;
    EXPECT_EQ(outcome.result, c.result) << c.what;
    EXPECT_EQ(outcome.levels, c.levels) << c.what;
    const Json sent = exchangesOf("get_payload_response");
    ASSERT_EQ(sent.size(), 1u) << c.what;
    EXPECT_EQ(sent[0]["listener"], c.listener) << c.what;
    EXPECT_EQ(sent[0]["request"]["payload"]["deviceFp"], fingerprint) << c.what;
    EXPECT_EQ(sent[0]["request"]["finger_print"], fingerprint) << c.what;
    // Result 0 alone does not tell these cases apart. A refusal carries the service's status in
    // the underlying error, a payload by another signer gives an error without a response code,
    // and a service that kept nothing gives no error at all.
    if (c.refuseWith) {
      ASSERT_TRUE(outcome.error) << c.what;
      ASSERT_TRUE(outcome.error->underlying) << c.what;
      EXPECT_EQ(outcome.error->underlying->userInfo.value("responseCode", Json()), *c.refuseWith)
          << c.what;
    } else if (c.undecodable) {
      expectError(outcome.error, -10012, -20018, std::nullopt, c.what);
    } else {
      EXPECT_FALSE(outcome.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace zlm
