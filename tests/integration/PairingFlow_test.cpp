// The pairing flow against the local service, which checks every step on its own: it decrypts
// "enc_count_reg_id" with its key, derives the passcodes by the seed rule, verifies the device's
// signatures, and refuses a step out of order or a truncated body.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Communication/ZLMCommunicationManager.h"
#include "Communication/ZLMOnboardingFlow.h"
#include "Helpers/ZLMPushManager.h"
#include "Security/ZLMGenerateOtpModel.h"
#include "Security/ZLMSecKeyWrapper.h"
#include "Security/ZLMSecurity.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "Utilities/ZLMDefaults.h"
#include "support/ServiceTest.h"
#include "zelmor/ZLMTypes.h"
#include "zelmor/platform/Environment.h"

namespace zlm {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Store = ZLMSecurityHeaderManagement;

// Push token of the pairings that have one. Once such a pairing is done, expectPaired() looks for
// it in the device store, and the service must hold it as "registrationId".
constexpr char kToken[] = "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9";

// Every call of one pairing's completion, in order. Copies share the record, and the callback
// holds it too, so a flow that outlives a table's case never writes to a dead object.
class Completions {
 public:
  // A second call appends to the record instead of overwriting the first, so count() shows a
  // pairing that completed twice.
  ZLMCommunicationManager::Completion callback() const {
    return [state = state_](std::optional<Json> answer, std::optional<Error> error) {
      std::lock_guard lock(state->mutex);
      state->calls.push_back({std::move(answer), std::move(error)});
      // Notified with the mutex held and after the append, so a waiter that wakes finds the new
      // call already counted.
      state->called.notify_all();
    };
  }
  size_t count() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls.size();
  }
  // Waits until at least `n` calls came; false when a minute passed first.
  bool waitFor(size_t n) const {
    // The predicate is checked before sleeping, so calls that came earlier return true at once.
    // The minute is real time, not the test clock, so the wait also ends when a manual clock
    // stands still.
    std::unique_lock lock(state_->mutex);
    return state_->called.wait_for(lock, std::chrono::minutes(1),
                                   [&] { return state_->calls.size() >= n; });
  }
  // Returns a copy made under the lock, because a later call may reallocate the vector. An index
  // with no call yet throws std::out_of_range from at(), so tests wait or check count() first.
  std::optional<Json> answer(size_t i) const {
    std::lock_guard lock(state_->mutex);
    return state_->calls.at(i).answer;
  }
  std::optional<Error> error(size_t i) const {
    std::lock_guard lock(state_->mutex);
    return state_->calls.at(i).error;
  }

 private:
  struct Call {
    std::optional<Json> answer;
    std::optional<Error> error;
  };
  // Owned jointly by the Completions object, its copies and the callbacks handed out. The mutex is
  // needed because completions may come on another thread than the one that reads them.
  struct State {
    std::mutex mutex;
    std::condition_variable called;
    std::vector<Call> calls;  // guarded by mutex
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Drives the process-wide manager, push manager and stores against the service. That state
// outlives a single pairing, so a table test has to call forgetPairing() between its cases.
class PairingFlow : public test::ServiceTest {
 protected:
  explicit PairingFlow(bool manualClock = false) : ServiceTest(manualClock) {}

  void SetUp() override {
    ServiceTest::SetUp();
    // The mode lives in a singleton, and one table here switches push off, so it is set back
    // before a test starts.
    ZLMPushManager::sharedInstance().setMfaType(ZLMMfaTypeAutomatic);
  }

  // An activation code as the host's backend gets it, paired "push" or "pushless".
  std::string issueCode(const std::string& pairType) {
    // An answer without a code gives an empty string instead of an exception; the failure then
    // shows in the pairing that uses it.
    return issueServerPayload({{"pairType", pairType}}).value("activationCode", std::string());
  }

  // The device payload that the facade keeps for the manager.
  void keepPayload(const Json& pairingAnswers = Json::array()) {
    // Kept in random_ as well as in the payload, so a test can compare it with the "random" of the
    // verify request.
    random_ = ZLMGenerateOtpModel::generateSecureRandom();
    // Must run before start(). A test that needs a defective payload overwrites this one between
    // the two calls.
    ZLMCommunicationManager::sharedInstance().setPayLoadForServer(
        Json{{"deviceFp", *Store::getDeviceFP()},
             {"random", random_},
             {"pairingAnswers", pairingAnswers}});
  }

  // No token means that the device cannot be reached by push. createSecurityHeader is true only
  // for the device that is already paired.
  void start(const std::string& code, const std::optional<std::string>& token,
             const Completions& completions, bool createSecurityHeader = false,
             bool isPrimary = false) {
    ZLMCommunicationManager::sharedInstance().startOnboardingFlowWithActivationCode(
        code, token, createSecurityHeader, isPrimary, completions.callback());
  }

  // Forgets the pairing on both sides, so that a table's next case pairs a fresh device.
  void forgetPairing() {
    // The table cases rely on this also emptying the service's record of exchanges, since they
    // compare sequence() with the requests of a single pairing. A failed ASSERT leaves only this
    // helper, not the calling test.
    ASSERT_TRUE(service_->reset().value);
    ZLMDefaults::removeUDActivated();
    ZLMDefaults::removeAppDisabled();
    Store::removeDeviceActiveKc();
    // Passing nullopt clears the value. A leftover device id would make the next case look like a
    // known device, whereas a fresh one sends "id" as an empty string.
    Store::setDeviceID(std::nullopt);
    Store::setPsid(std::nullopt);
    Store::setDeviceToken(std::nullopt);
    Store::setDataCenterIdentifier(std::nullopt);
  }

  // The one answered exchange of a request type.
  Json answered(const std::string& requestType) {
    Json found;
    // An exchange is listed as soon as the service has the request, with a null "answer" until it
    // replies, so both conditions are tested. After a time-out the result stays null.
    EXPECT_TRUE(waitFor([&] {
      const Json list = exchangesOf(requestType);
      if (list.empty() || list[0]["answer"].is_null()) return false;
      found = list[0];
      return true;
    })) << requestType
        << " was not answered";
    return found;
  }

  // Waits until the flow has handled the provision answer, and whatever that set off.
  void awaitProvisionHandled() {
    // Needed before a test claims that nothing was sent. Without it, an empty "test_otp" list
    // could just mean that the provision answer had not been handled yet.
    drain();
    ASSERT_GT(logged("for provision"), 0u);
  }

  // The onboard push the service recorded for `session`: the payload under "zelmorsdk".
  Json onboardPush(const std::string& session) {
    Json payload;
    EXPECT_TRUE(waitFor([&] {
      const auto list = service_->pushes();
      // A failed query counts as "not yet" and is tried again until waitFor() gives up.
      if (!list.value) return false;
      for (const Json& push : (*list.value)["pushes"]) {
        // The payload is JSON text inside JSON, so it has to be a string before it can be parsed.
        // Pushes of another shape are passed over.
        const Json text = push["payload"].value("zelmorsdk", Json());
        if (!text.is_string()) continue;
        // With exceptions switched off, malformed text gives a discarded value, which is_object()
        // rejects on the next line.
        const Json parsed = Json::parse(text.get<std::string>(), nullptr, false);
        if (parsed.is_object() && parsed.value("session_id", Json()) == session) {
          payload = parsed;
          return true;
        }
      }
      return false;
    })) << "no onboard push for "
        << session;
    return payload;
  }

  // What the push manager does with an onboard push: store its psid, then announce it.
  static void deliverPush(const Json& payload, bool storePsid = true) {
    // The psid has to be stored before the post: the announcement can set off "test_otp", whose
    // passcode is derived from it. Tests pass false when the psid is already in place or must not
    // be overwritten.
    if (storePsid) Store::setPsid(payload.value("sid", std::string()));
    platform::Environment::shared().notificationCenter()->post(
        ZLMOnboardingFlow::kPairingPushReceived, payload);
  }

  std::string sessionOfVerifyAnswer() {
    // Waits for the verify answer first. If the claim is absent the result is an empty string,
    // which matches no session.
    return answered("verify_activation_code")["answer"]["claims"].value("session_id",
                                                                        std::string());
  }

  Json serviceDevice() {
    const auto devices = service_->devices();
    // Only records the failure and goes on; value_or() then gives an empty list, so a failed query
    // ends in the ADD_FAILURE below instead of reading an empty optional.
    EXPECT_TRUE(devices.value);
    for (const Json& d : devices.value.value_or(Json::array())) {
      if (d["fingerprint"] == *Store::getDeviceFP()) return d;
    }
    ADD_FAILURE() << "the service does not know the device";
    return Json::object();
  }

  // The paired state on the device, and the service's record agreeing with it.
  void expectPaired(const std::string& registrationId) {
    // registrationId is the push token, or "no_push" for a pairing without push. Absent values are
    // replaced by null or an empty string, so they fail the comparison instead of stopping the
    // test.
    const auto activated = ZLMDefaults::getUDActivated();
    EXPECT_EQ(activated.value_or(Json()), "ZLMactivated");
    EXPECT_EQ(Store::getDeviceActiveKc(), std::optional<std::string>("ZLMactivated"));
    EXPECT_EQ(Store::getDeviceToken(), std::optional<std::string>(registrationId));
    EXPECT_EQ(Store::getDataCenterIdentifier(), std::optional<std::string>("US"));
    const Json device = serviceDevice();
    EXPECT_EQ(device["extra"].value("paired", Json()), true);
    EXPECT_EQ(Json(Store::getDeviceID().value_or("")), device["deviceId"]);
    EXPECT_EQ(Json(test::textOf(Store::getPsid()).value_or("")), device["psid"]);
    // Compares key bits, not text: the service's Base64 key is decoded the way the device does it
    // and must equal the peer key stored during pairing.
    EXPECT_EQ(ZLMSecKeyWrapper().getPeerPublicKeyBits(ZLMSecurity::kKCPublicKey),
              *ZLMSecurity::iOSPublicKeyWithB64(service_->serviceKey()));
  }

  // Covers four of the values that expectPaired() requires. The device id and the psid are left
  // out, so this still holds if a pairing fails after storing one of them.
  void expectNothingStoredAsPaired(const std::string& what) {
    EXPECT_FALSE(ZLMDefaults::getUDActivated()) << what;
    EXPECT_FALSE(Store::getDeviceActiveKc()) << what;
    EXPECT_FALSE(Store::getDeviceToken()) << what;
    EXPECT_FALSE(Store::getDataCenterIdentifier()) << what;
  }

  static std::vector<std::string> bodyKeys(const Json& request) {
    std::vector<std::string> keys;
    // ordered_json iterates in insertion order, so comparing the result with a list checks the
    // order of the fields as well as their presence. The two headers are dropped and have to be
    // checked separately.
    for (const auto& [key, value] : request.items()) {
      if (key != "meta_header" && key != "security_header") keys.push_back(key);
    }
    return keys;
  }

  // The request types of every exchange with the service, in order ("heartbeat" for those).
  std::vector<std::string> sequence() {
    std::vector<std::string> types;
    for (const Json& e : exchanges()) {
      // An exchange without a request type becomes "?", so it breaks a comparison instead of
      // vanishing from it.
      types.push_back(e["kind"] == "heartbeat" ? "heartbeat"
                                               : e.value("requestType", std::string("?")));
    }
    return types;
  }

  // The one completion of a pairing that a newer one replaced.
  static void expectReplaced(const Completions& replaced) {
    // There is deliberately no wait here: the caller has just returned from the newer start(), and
    // by then the older completion must have run.
    ASSERT_EQ(replaced.count(), 1u) << "completed at once, on the newer start's thread";
    EXPECT_FALSE(replaced.answer(0));
    expectError(replaced.error(0), -10001, -20108, std::nullopt);
    // Being replaced is not the failure of a particular request, so the error names none.
    EXPECT_FALSE(replaced.error(0)->underlying->userInfo.contains("requestType"));
  }

  std::string random_;
};

// Time moves only through advance(), so the 20 s limit can be tested to the millisecond and a slow
// machine cannot trigger it by accident.
class PairingFlowOnManualClock : public PairingFlow {
 protected:
  PairingFlowOnManualClock() : PairingFlow(true) {}

  void advance(std::chrono::milliseconds by) {
    env_.clock->advance(by);
    // Lets work that the new time has put on the main queue run before the caller checks the
    // outcome.
    platform::Environment::shared().mainQueue()->drain();
  }
};

// What a fresh device sends, with or without push. A device that is already paired leaves out
// "provision" and "test_otp".
const std::vector<std::string> kWholePairing = {"heartbeat", "verify_activation_code", "provision",
                                                "test_otp", "finalize_onboarding"};

// Follows one pairing through each request and the final state. No push is delivered, yet the
// service accepts the passcode, so the device must have got its psid from an answer.
TEST_F(PairingFlow, APushlessPairingTakesThePsidFromEncSid) {
  const std::string code = issueCode("pushless");
  // start() leaves isPrimary false, so the "true" in the verify request and in flow->isPrimary()
  // can come only from these answers.
  keepPayload(Json::array({"IS_PRIMARY", "IS_TRUSTED"}));
  Completions completions;
  start(code, std::nullopt, completions);
  ASSERT_TRUE(completions.waitFor(1));
  const auto error = completions.error(0);
  ASSERT_FALSE(error) << error->description();
  ASSERT_TRUE(completions.answer(0));
  EXPECT_EQ(completions.answer(0)->value("response_status", Json()), 0);
  EXPECT_EQ(sequence(), kWholePairing);

  const Json verify = exchangesOf("verify_activation_code")[0];
  // Unsigned because the service does not have the device's public key yet; "provision" is the
  // request that brings it.
  EXPECT_EQ(verify["envelope"], "unsigned");
  EXPECT_EQ(bodyKeys(verify["request"]),
            (std::vector<std::string>{"request_type", "activation_code", "email", "is_primary",
                                      "finger_print", "id", "random", "device_type"}));
  // "id" is empty because the device gets its id from the verify answer. Note that "is_primary" is
  // the string "true", not a boolean.
  const Json expectedVerify = {{"activation_code", code},
                               {"email", ""},
                               {"is_primary", "true"},  // the first pairing answer
                               {"finger_print", *Store::getDeviceFP()},
                               {"id", ""},
                               {"random", random_},
                               {"device_type", "iPhone"}};
  for (const auto& [key, value] : expectedVerify.items()) {
    EXPECT_EQ(verify["request"][key], value) << key;
  }
  const Json verifyAnswer = verify["answer"]["claims"];

  const Json provision = exchangesOf("provision")[0];
  EXPECT_EQ(provision["envelope"], "unsigned");
  EXPECT_EQ(bodyKeys(provision["request"]),
            (std::vector<std::string>{"request_type", "id", "enc_count_reg_id", "device_type",
                                      "session_id", "public_key", "finger_print", "pushless"}));
  EXPECT_EQ(provision["request"]["id"], verifyAnswer["id"]);
  EXPECT_EQ(provision["request"]["session_id"], verifyAnswer["session_id"]);
  EXPECT_EQ(provision["request"]["public_key"], *Store::getSignaturePublicKey());
  EXPECT_EQ(provision["request"]["pushless"], "true");
  // Only the length is checked here. That the content is right follows from status 0 below, as the
  // service has to decrypt it before it accepts the step.
  EXPECT_EQ(provision["request"]["enc_count_reg_id"].get<std::string>().size(), 344u);

  for (const char* type : {"provision", "test_otp", "finalize_onboarding"}) {
    const Json e = exchangesOf(type)[0];
    EXPECT_EQ(e["answer"]["claims"]["response_status"], 0)
        << type << ": " << e["answer"]["claims"].dump();
  }
  // The service received the public key with "provision", so it can check signatures from
  // "test_otp" on.
  for (const char* type : {"test_otp", "finalize_onboarding"}) {
    const Json e = exchangesOf(type)[0];
    EXPECT_EQ(e["envelope"], "signed") << type;
    EXPECT_EQ(e["signatureVerified"], true) << type;
    EXPECT_EQ(e["otpVerified"], true) << type;
  }
  EXPECT_EQ(bodyKeys(exchangesOf("test_otp")[0]["request"]),
            (std::vector<std::string>{"request_type", "id", "otp", "session_id", "finger_print"}));
  // There is no "otp" field here, although the loop above found a verified passcode for this
  // request too, so that passcode travels outside these body fields.
  EXPECT_EQ(bodyKeys(exchangesOf("finalize_onboarding")[0]["request"]),
            (std::vector<std::string>{"request_type", "id", "session_id", "finger_print"}));

  // A pushless pairing stores this word where a push pairing stores its token.
  expectPaired("no_push");
  const auto flow = ZLMCommunicationManager::sharedInstance().onboardingFlow();
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->sessionID(), verifyAnswer["session_id"].get<std::string>());
  // 3 is the pushless type; the table of pairings further down shows 2 for push and 1 for another
  // pair type.
  EXPECT_EQ(flow->pairType(), 3);
  EXPECT_TRUE(flow->isPrimary());
  EXPECT_EQ(flow->flowType(), verifyAnswer["onboarding_form_type"].get<std::string>());
  EXPECT_EQ(ZLMCommunicationManager::sharedInstance().sessionId(),
            verifyAnswer["session_id"].get<std::string>());
  // A count of exactly one shows that no step was started twice, which the final state alone would
  // not reveal.
  for (const char* line : {"Started verifyActivationCode", "Started provision", "Started testOTP",
                           "Started finalizeOnboarding", "Device active saved"}) {
    EXPECT_EQ(logged(line), 1u) << line;
  }
  EXPECT_EQ(logged(*test::textOf(Store::getPsid())), 0u) << "the psid is a secret";
  EXPECT_EQ(logged(code), 0u) << "the activation code is a secret";
}

// The onboard push may come while the provision answer is still on its way, or after it.
TEST_F(PairingFlow, APushPairingJoinsThePushWithTheProvisionAnswerInEitherOrder) {
  for (const bool pushFirst : {true, false}) {
    SCOPED_TRACE(pushFirst ? "push before the provision answer" : "push after it");
    forgetPairing();
    const std::string code = issueCode("push");
    keepPayload();
    // Holds the provision answer back for 1.5 s, which leaves time to deliver the push first.
    if (pushFirst) script({{"match", "provision"}, {"delayMs", 1500}});
    Completions completions;
    start(code, std::string(kToken), completions);
    const std::string session = sessionOfVerifyAnswer();
    const Json push = onboardPush(session);
    if (pushFirst) {
      // Proves that the case tests the order it names. On a slow run the answer could already be
      // there, and both cases would then cover the same order.
      ASSERT_TRUE(exchangesOf("provision")[0]["answer"].is_null());
    } else {
      awaitProvisionHandled();
      EXPECT_TRUE(exchangesOf("test_otp").empty()) << "test_otp waits for the push";
    }
    deliverPush(push);
    ASSERT_TRUE(completions.waitFor(1));
    const auto error = completions.error(0);
    ASSERT_FALSE(error) << error->description();
    EXPECT_EQ(sequence(), kWholePairing);
    const Json provision = exchangesOf("provision")[0]["request"];
    // A push pairing leaves the field out altogether; it does not send "false".
    EXPECT_FALSE(provision.contains("pushless"));
    EXPECT_EQ(exchangesOf("test_otp")[0]["answer"]["claims"]["response_status"], 0)
        << "the passcode derived from the pushed psid";
    EXPECT_EQ(serviceDevice()["extra"]["registrationId"], kToken)
        << "enc_count_reg_id carries the counter followed by the registration id";
    expectPaired(kToken);
    EXPECT_EQ(logged(push["sid"].get<std::string>()), 0u) << "the psid is a secret";
  }
}

// Which pairings are pushless: the service's "pair_type", the push token and the MFA mode.
TEST_F(PairingFlow, APairingWithoutAUsableTokenOrWithPushDisabledIsPushless) {
  struct Case {
    const char* what;
    const char* activation;
    std::optional<std::string> pairTypeClaim;  // replaces the service's "pair_type"
    bool token;
    uint64_t mfa;
    bool pushless;
    int64_t pairType;
  };
  // A pairing is pushless if the service says so, if there is no token, or if push is disabled. So
  // "other" with a token keeps type 1 and gets a registration id, while "other" without one
  // becomes type 3.
  const Case cases[] = {
      {"push with a token", "push", std::nullopt, true, ZLMMfaTypeAutomatic, false, 2},
      {"push without a token", "push", std::nullopt, false, ZLMMfaTypeAutomatic, true, 3},
      {"pushless with a token", "pushless", std::nullopt, true, ZLMMfaTypeAutomatic, true, 3},
      {"push disabled", "push", std::nullopt, true, ZLMMfaTypeDisablePush, true, 3},
      {"other pair type, token", "push", "other", true, ZLMMfaTypeAutomatic, false, 1},
      {"other pair type, no token", "push", "other", false, ZLMMfaTypeAutomatic, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    forgetPairing();
    // Set for each case, since the disabled mode of one row would otherwise carry over into the
    // next.
    ZLMPushManager::sharedInstance().setMfaType(c.mfa);
    const std::string code = issueCode(c.activation);
    keepPayload();
    if (c.pairTypeClaim) {
      // Replaces this one claim; the others stay as the service made them, so the pairing can go
      // on with a real session and device id.
      script({{"match", "verify_activation_code"}, {"claims", {{"pair_type", *c.pairTypeClaim}}}});
    }
    Completions completions;
    start(code, c.token ? std::optional<std::string>(kToken) : std::nullopt, completions);
    const Json provision = answered("provision");
    EXPECT_EQ(provision["answer"]["claims"]["response_status"], 0)
        << provision["answer"]["claims"].dump();
    EXPECT_EQ(provision["request"].contains("pushless"), c.pushless);
    // A pushless device registers nothing, so the service holds null instead of a token.
    EXPECT_EQ(serviceDevice()["extra"]["registrationId"], c.pushless ? Json() : Json(kToken));
    awaitProvisionHandled();
    const auto flow = ZLMCommunicationManager::sharedInstance().onboardingFlow();
    ASSERT_TRUE(flow);
    EXPECT_EQ(flow->pairType(), c.pairType);
    // Only the pushless cases finish by themselves. The push cases get no push and are left
    // waiting; the next start() replaces them.
    if (c.pushless) {
      ASSERT_TRUE(completions.waitFor(1));
      EXPECT_FALSE(completions.error(0));
    }
  }
}

// An already paired device signs its verify request and goes straight to "finalize_onboarding",
// with no time-out armed.
TEST_F(PairingFlowOnManualClock, APairedDevicePairsAgainWithoutProvisionOrTimeOut) {
  pairDevice();
  // Remembered to show below that pairing again keeps the psid; no push and no "provision"
  // supplies a new one.
  const std::string psid = *test::textOf(Store::getPsid());
  const std::string code = issueCode("push");
  keepPayload();
  // Keeps the verify answer back so that the clock can pass the 20 s limit while the request is
  // still open.
  script({{"match", "verify_activation_code"}, {"delayMs", 1500}});
  Completions completions;
  start(code, std::string(kToken), completions, true);
  // The clock may move only once the request is out; a jump before that would not test the wait
  // for its answer.
  ASSERT_TRUE(waitFor([&] { return !exchangesOf("verify_activation_code").empty(); }));
  advance(25s);
  EXPECT_EQ(completions.count(), 0u) << "no time-out for a paired device";
  ASSERT_TRUE(completions.waitFor(1));
  const auto error = completions.error(0);
  ASSERT_FALSE(error) << error->description();
  EXPECT_EQ(sequence(), (std::vector<std::string>{"heartbeat", "verify_activation_code",
                                                  "finalize_onboarding"}));
  for (const char* type : {"verify_activation_code", "finalize_onboarding"}) {
    const Json e = exchangesOf(type)[0];
    EXPECT_EQ(e["envelope"], "signed") << type;
    EXPECT_EQ(e["signatureVerified"], true) << type;
    EXPECT_EQ(e["answer"]["claims"]["response_status"], 0) << type;
  }
  // The id the device has had since pairDevice(). A fresh device sends an empty string here.
  EXPECT_EQ(exchangesOf("verify_activation_code")[0]["request"]["id"], "device-42");
  EXPECT_EQ(Store::getPsid(), psid);
  expectPaired(kToken);
}

// No signal within 20 s: the host hears -10004, and a push that comes later still pairs the
// device and completes a second time, never a third.
TEST_F(PairingFlowOnManualClock, ATimeOutIsReportedAndALatePushStillPairs) {
  const std::string code = issueCode("push");
  keepPayload();
  Completions completions;
  start(code, std::string(kToken), completions);
  // Fetched now but held back, so the flow is left waiting for its signal.
  const Json push = onboardPush(sessionOfVerifyAnswer());
  awaitProvisionHandled();
  // The clock has stood still so far, so the 20 s are measured exactly wherever in the flow the
  // timer was armed: 19,999 ms is just short of the limit, and 1 ms more reaches it.
  advance(19'999ms);
  EXPECT_EQ(completions.count(), 0u) << "not before 20 s";
  advance(1ms);
  ASSERT_TRUE(completions.waitFor(1));
  expectError(completions.error(0), -10004, -20015, std::nullopt);
  EXPECT_FALSE(completions.error(0)->underlying->userInfo.contains("requestType"));
  EXPECT_FALSE(completions.answer(0));
  expectNothingStoredAsPaired("after the time-out");

  // The flow must go on listening after it has reported the time-out, and the completion must stay
  // callable for this second result.
  deliverPush(push);
  ASSERT_TRUE(completions.waitFor(2));
  const auto error = completions.error(1);
  ASSERT_FALSE(error) << error->description();
  EXPECT_TRUE(completions.answer(1));
  expectPaired(kToken);
  // Far beyond another 20 s, so a timer armed again by the late push would show up as a third
  // completion.
  advance(60s);
  drain();
  EXPECT_EQ(completions.count(), 2u);
}

// The heartbeat precedes the flow itself: without its timestamp the pairing ends before a flow
// object exists or the activation code leaves the device.
TEST_F(PairingFlow, AFailedHeartbeatSendsNothingAndCreatesNoFlow) {
  const std::string code = issueCode("pushless");
  keepPayload();
  script({{"match", "heartbeat"}, {"fault", "noTimestamp"}});
  Completions completions;
  start(code, std::nullopt, completions);
  ASSERT_TRUE(completions.waitFor(1));
  expectError(completions.error(0), -10009, -20003, -23);
  // The same number as for a failed verify request, although that request was never sent: the
  // error names the step the heartbeat was meant for.
  EXPECT_EQ(completions.error(0)->underlying->userInfo.value("requestType", Json()), 4001);
  EXPECT_EQ(sequence(), (std::vector<std::string>{"heartbeat"}));
  EXPECT_FALSE(ZLMCommunicationManager::sharedInstance().onboardingFlow());
}

// Only an onboard push for the flow's own session counts, and only once: "test_otp" goes out
// exactly once however many signals come, and from however many threads.
TEST_F(PairingFlow, TestOtpGoesOutOnceForTheFlowsOwnSignal) {
  struct Case {
    const char* what;
    bool pushless;
  };
  for (const Case& c : {Case{"push pairing, pushes from eight threads", false},
                        Case{"pushless pairing, a push while test_otp is on its way", true}}) {
    SCOPED_TRACE(c.what);
    forgetPairing();
    const std::string code = issueCode(c.pushless ? "pushless" : "push");
    keepPayload();
    // Keeps the "test_otp" answer back for a second, so the push arrives after the request was
    // sent and before the step is over.
    if (c.pushless) script({{"match", "test_otp"}, {"delayMs", 1000}});
    Completions completions;
    start(code, std::string(kToken), completions);
    const std::string session = sessionOfVerifyAnswer();
    if (c.pushless) {
      ASSERT_TRUE(waitFor([&] { return !exchangesOf("test_otp").empty(); }));
      // The session is right, so only the once-only rule can stop a second "test_otp". The push
      // has no "sid", and false keeps the psid already in use from being overwritten.
      deliverPush({{"msg_type", "onboard"}, {"session_id", session}}, false);
    } else {
      const Json push = onboardPush(session);
      awaitProvisionHandled();
      // Two signals that must not count: one for another session and one that names no session at
      // all.
      deliverPush({{"msg_type", "onboard"}, {"session_id", "pair-someone-else"}, {"sid", "x"}},
                  false);
      deliverPush({{"msg_type", "onboard"}}, false);
      drain();
      EXPECT_TRUE(exchangesOf("test_otp").empty()) << "another session's push counts for nothing";
      // Stored once before the threads start, so they race only in announcing the push, not in
      // writing the psid.
      Store::setPsid(push["sid"].get<std::string>());
      std::vector<std::thread> posters;
      for (int i = 0; i < 8; ++i) posters.emplace_back([&push] { deliverPush(push, false); });
      // The threads use `push` by reference, so they have to end before it goes out of scope.
      for (auto& t : posters) t.join();
    }
    ASSERT_TRUE(completions.waitFor(1));
    EXPECT_FALSE(completions.error(0));
    // Gives a surplus request or completion the chance to appear before the counts are taken.
    drain();
    EXPECT_EQ(completions.count(), 1u);
    EXPECT_EQ(exchangesOf("test_otp").size(), 1u);
    EXPECT_EQ(exchangesOf("finalize_onboarding").size(), 1u);
  }
}

// Covers a refusal by the service itself and a scripted status. Both must stop the flow right
// after the verify request.
TEST_F(PairingFlow, ARefusedVerifyEndsThePairing) {
  struct Case {
    const char* what;
    bool issued;  // a code the backend handed out
    Json script;  // null: none
    int64_t generalCode;
    // The code of the underlying error, which tells where the pairing failed; generalCode is the
    // one on the outer error.
    int64_t location;
    int64_t status;
    bool appDisabled;
  };
  const Case cases[] = {
      {"unknown code", false, nullptr, -10010, -20011, -3, false},
      {"app disabled",
       true,
       {{"match", "verify_activation_code"}, {"status", -27}},
       -10002,
       -20009,
       -27,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    forgetPairing();
    const std::string code = c.issued ? issueCode("pushless") : "UNKNOWNCODE1";
    keepPayload();
    if (!c.script.is_null()) script(c.script);
    Completions completions;
    start(code, std::nullopt, completions);
    ASSERT_TRUE(completions.waitFor(1));
    expectError(completions.error(0), c.generalCode, c.location, c.status);
    // Only status -27 sets the flag; an unknown code must leave it alone. forgetPairing() clears
    // it again for a later case.
    EXPECT_EQ(ZLMDefaults::isAppDisabled().has_value(), c.appDisabled);
    EXPECT_EQ(sequence(), (std::vector<std::string>{"heartbeat", "verify_activation_code"}));
    expectNothingStoredAsPaired(c.what);
  }
}

// The last answer of a step must say "response_status" 0; an answer that is no token, has no
// status, or unpaired the device (-21) is a failure for the host, and nothing is stored as paired.
TEST_F(PairingFlowOnManualClock, AStepWithoutASuccessStatusFailsThePairing) {
  struct Case {
    const char* what;
    Json script;
    int64_t generalCode;
    int64_t location;
    // The numbers follow the order of the steps: 4001 verify, 4002 provision, 4003 "test_otp",
    // 4004 finalize.
    int64_t requestTypeNumber;
    const char* lastSent;
  };
  // Drops the claims of the service's real answer and leaves one unrelated claim, so the answer is
  // still a token but says nothing about success.
  const Json noStatus = {{"replaceClaims", true}, {"claims", {{"request_type", "x"}}}};
  // Takes the base by value, so noStatus stays unchanged and can be used for several steps.
  auto with = [](Json base, const char* type) {
    base["match"] = type;
    return base;
  };
  const Case cases[] = {
      // The request primitive itself refuses a body that is no token; passed on as it is.
      {"verify answer no token",
       {{"match", "verify_activation_code"}, {"fault", "notToken"}},
       -10010,
       -20010,
       4001,
       "verify_activation_code"},
      {"verify without status", with(noStatus, "verify_activation_code"), -10001, -20101, 4001,
       "verify_activation_code"},
      {"provision without status", with(noStatus, "provision"), -10001, -20101, 4002, "provision"},
      {"test_otp -21", {{"match", "test_otp"}, {"status", -21}}, -10001, -20100, 4003, "test_otp"},
      {"finalize without status", with(noStatus, "finalize_onboarding"), -10001, -20101, 4004,
       "finalize_onboarding"},
      {"finalize -21",
       {{"match", "finalize_onboarding"}, {"status", -21}},
       -10001,
       -20100,
       4004,
       "finalize_onboarding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    forgetPairing();
    const std::string code = issueCode("pushless");
    keepPayload();
    script(c.script);
    Completions completions;
    start(code, std::nullopt, completions);
    ASSERT_TRUE(completions.waitFor(1));
    expectError(completions.error(0), c.generalCode, c.location, std::nullopt);
    EXPECT_EQ(completions.error(0)->underlying->userInfo.value("requestType", Json()),
              c.requestTypeNumber);
    // The flow must stop at the failing step: with "provision" refused, for example, "test_otp"
    // must not follow.
    EXPECT_EQ(sequence().back(), c.lastSent);
    expectNothingStoredAsPaired(c.what);
    advance(25s);
    EXPECT_EQ(completions.count(), 1u) << "a failed pairing does not time out as well";
  }
}

// A request that would lack a mandatory value is not sent: the pairing fails with -10001.
TEST_F(PairingFlowOnManualClock, AMissingMandatoryValueFailsInsteadOfSendingATruncatedBody) {
  struct Case {
    const char* what;
    Json payload;       // null: the usual payload
    Json verifyClaims;  // null: the service's answer
    int64_t location;
    std::vector<std::string> sent;
  };
  // Has what the flow needs except the service's key, so the "no service key" row uses it as it
  // is.
  const Json full = {{"response_status", 0}, {"session_id", "pair-1"}, {"id", "dev-1"}};
  auto without = [&full](const char* key) {
    Json claims = full;
    claims.erase(key);
    return claims;
  };
  // The rows without a session id or device id lack the service key too. Their own codes, -20104
  // and -20103 instead of -20105, show that the ids are checked before the key.
  const Case cases[] = {
      {"empty payload", Json::object(), nullptr, -20102, {"heartbeat"}},
      {"payload without random", Json{{"deviceFp", "fp"}}, nullptr, -20102, {"heartbeat"}},
      {"no session id",
       nullptr,
       without("session_id"),
       -20104,
       {"heartbeat", "verify_activation_code"}},
      {"no device id", nullptr, without("id"), -20103, {"heartbeat", "verify_activation_code"}},
      {"no service key", nullptr, full, -20105, {"heartbeat", "verify_activation_code"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    forgetPairing();
    const std::string code = issueCode("pushless");
    keepPayload();
    // Overwrites the payload that keepPayload() has just set, which start() would otherwise use.
    if (!c.payload.is_null()) {
      ZLMCommunicationManager::sharedInstance().setPayLoadForServer(c.payload);
    }
    if (!c.verifyClaims.is_null()) {
      script({{"match", "verify_activation_code"},
              {"replaceClaims", true},
              {"claims", c.verifyClaims}});
    }
    Completions completions;
    start(code, std::nullopt, completions);
    ASSERT_TRUE(completions.waitFor(1));
    expectError(completions.error(0), -10001, c.location, std::nullopt);
    // Looks at the requests only after pending work is done, so one sent after the failure was
    // reported would be seen.
    drain();
    EXPECT_EQ(sequence(), c.sent);
    expectNothingStoredAsPaired(c.what);
    advance(25s);
    EXPECT_EQ(completions.count(), 1u) << "a failed pairing does not time out as well";
  }
}

// A new pairing cancels the one it replaces: its observer and its timer; the replaced one
// completes once, as replaced.
TEST_F(PairingFlowOnManualClock, AReplacedPairingCompletesOnceAsReplaced) {
  const std::string first = issueCode("push");
  keepPayload();
  Completions replaced;
  start(first, std::string(kToken), replaced);
  const std::string session = sessionOfVerifyAnswer();
  const Json push = onboardPush(session);
  // Leaves the first pairing in the middle of its wait, with both its observer and its timer
  // active; those are what the second start() has to remove.
  awaitProvisionHandled();

  const std::string second = issueCode("pushless");
  Completions current;
  start(second, std::nullopt, current);
  expectReplaced(replaced);
  ASSERT_TRUE(current.waitFor(1));
  const auto error = current.error(0);
  ASSERT_FALSE(error) << error->description();

  // Addressed to the old session. False keeps its psid out of the store, where it would overwrite
  // that of the current pairing.
  deliverPush(push, false);
  // Passes the 20 s limit of both pairings, so a timer left over from either would add a
  // completion.
  advance(25s);
  drain();
  EXPECT_EQ(replaced.count(), 1u);
  EXPECT_EQ(current.count(), 1u);
  const Json tests = requestsOf("test_otp");
  ASSERT_EQ(tests.size(), 1u);
  // The single "test_otp" belongs to the new session, so the old push did not revive the replaced
  // pairing.
  EXPECT_NE(tests[0]["session_id"], session);
  const auto flow = ZLMCommunicationManager::sharedInstance().onboardingFlow();
  ASSERT_TRUE(flow);
  EXPECT_EQ(Json(flow->sessionID().value_or("")), tests[0]["session_id"]);
}

// A start that is replaced while its heartbeat is on its way sends nothing at all, and
// completes once, as replaced.
TEST_F(PairingFlow, AStartReplacedDuringItsHeartbeatSendsNothing) {
  const std::string first = issueCode("pushless");
  // Both codes are issued beforehand so that the two starts follow each other directly, with
  // nothing in between to let the first heartbeat finish.
  const std::string second = issueCode("pushless");
  keepPayload();
  Completions replaced;
  Completions current;
  start(first, std::nullopt, replaced);
  start(second, std::nullopt, current);
  expectReplaced(replaced);
  ASSERT_TRUE(current.waitFor(1));
  EXPECT_FALSE(current.error(0));
  drain();
  EXPECT_EQ(replaced.count(), 1u);
  const Json verify = requestsOf("verify_activation_code");
  ASSERT_EQ(verify.size(), 1u);
  // The one verify request carries the second code, so the first code never left the device.
  EXPECT_EQ(verify[0]["activation_code"], second);
}

// A flow replaced before it starts (its heartbeat came back just as a newer start took over)
// sends nothing and completes once, with the reason it was given.
TEST_F(PairingFlowOnManualClock, AFlowCancelledBeforeItsStartCompletesWithTheReason) {
  keepPayload();
  // Uses a flow directly, without the manager, because the manager's own start() cannot be made to
  // hit this moment reliably.
  const auto flow = ZLMOnboardingFlow::create();
  // There is no completion to call yet, so the flow has to remember the reason until it is
  // started.
  flow->cancel(Error("ZLMErrorDomain", -10001, Json::object()));
  Completions completions;
  flow->startOnboardingFlowWithActivationCode("K7QZ3MWP9TXA", std::nullopt, 0, false, false,
                                              ZLMCommunicationManager::sharedInstance().payLoad(),
                                              completions.callback());
  // Checked without waiting: a cancelled flow must complete before its start method returns.
  ASSERT_EQ(completions.count(), 1u);
  EXPECT_EQ(completions.error(0)->code, -10001);
  // A second cancel with another code comes too late and must neither complete again nor change
  // the reason.
  flow->cancel(Error("ZLMErrorDomain", -10000, Json::object()));
  advance(25s);
  EXPECT_EQ(completions.count(), 1u);
  EXPECT_TRUE(exchanges().empty());
}

}  // namespace
}  // namespace zlm
