// The pairing entry: server payloads (tokens signed by Python's PyJWT with keys made by the
// openssl CLI), the user's answer to the pairing questions, and the checks that run before a
// pairing reaches the service. The service is a transport that refuses every connection, so a
// pairing that passes the checks ends in the onboarding's own heartbeat failure.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Communication/ZLMCommunicationManager.h"
#include "Helpers/ZLMPushManager.h"
#include "Security/ZLMRootDetectionActivator.h"
#include "Security/ZLMSecKeyWrapper.h"
#include "Security/ZLMSecurity.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "Utilities/ZLMDefaults.h"
#include "support/ScriptedTransport.h"
#include "support/TestEnvironment.h"
#include "support/TrackedTransport.h"
#include "zelmor/Zelmor.h"
#include "zelmor/platform/Environment.h"

namespace zlm {
namespace {

using test::quoted;
using test::run;

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Store = ZLMSecurityHeaderManagement;

// Used wherever a test needs a code that passes the length check: ActivationChecks accepts 12 or
// 13 characters and refuses 0, 11 and 14.
constexpr char kCode12[] = "K7QZ3MWP9TXA";       // 12 characters
// The first 11 characters are also the too-short code in StatusOnePairsAndPassesTheFailureOn, so
// one log search for "0CANARY5Q7Z" finds a leak of either code.
constexpr char kCanaryCode[] = "0CANARY5Q7Z2X";  // 13 characters, data center digit 0

// One completion of a server-payload call: whether it came, on which thread, and what it said.
struct PayloadOutcome {
  bool called = false;
  int calls = 0;
  // Compared with the test's own thread: the same thread means the completion ran inside the call,
  // another one means that a pairing finished in the background.
  std::thread::id thread;
  // A value that no case expects. A completion that never ran therefore cannot pass for the common
  // result 0.
  int64_t result = -99;
  std::optional<Json> levels;
  std::optional<Error> error;
};

// Checks the two layers of a library error: `general` is the outer code, `location` the code of
// the underlying error. A refusal that comes from a local check carries no "responseCode" or
// "requestType", which is what tells it apart from the heartbeat failure below. A failed ASSERT
// leaves only this helper, so the calling test goes on with its next line.
void expectError(const std::optional<Error>& error, int64_t general, int64_t location,
                 const std::string& what) {
  ASSERT_TRUE(error) << what;
  EXPECT_EQ(error->domain, "ZLMErrorDomain") << what;
  EXPECT_EQ(error->code, general) << what;
  ASSERT_TRUE(error->underlying) << what;
  EXPECT_EQ(error->underlying->code, location) << what;
  EXPECT_FALSE(error->underlying->userInfo.contains("responseCode")) << what;
  EXPECT_FALSE(error->underlying->userInfo.contains("requestType")) << what;
}

// The onboarding's heartbeat failure, passed on as it came.
void expectFlowHeartbeatError(const std::optional<Error>& error, const std::string& what) {
  ASSERT_TRUE(error) << what;
  EXPECT_EQ(error->code, -10009) << what;
  ASSERT_TRUE(error->underlying) << what;
  EXPECT_EQ(error->underlying->code, -20003) << what;
  // value() falls back to a null when "responseCode" is missing, so a missing entry fails the
  // comparison with -23 instead of throwing.
  EXPECT_EQ(error->underlying->userInfo.value("responseCode", Json()), -23) << what;
}

// An error completion that may run on any thread and at any time, also after a failed test
// stopped waiting for it. Only the first call is kept; every call is counted.
class ErrorSlot {
 public:
  Zelmor::ErrorCompletion completion() {
    // The lambda owns a share of the state, not a pointer to the slot. A completion that arrives
    // after the test has returned and the slot is gone still finds a live mutex and promise.
    return [state = state_](std::optional<Error> error) {
      std::lock_guard lock(state->mutex);
      // A promise accepts one value and throws on a second set_value, so only the call that brings
      // the counter to 1 sets it. Later calls just raise the count, and calls() can then reveal a
      // duplicate completion.
      if (++state->calls == 1) state->promise.set_value(std::move(error));
    };
  }
  // A zero wait polls without blocking. Tests use it straight after a call to show that the
  // completion already ran, which await() alone could not tell from one that came a moment later.
  bool ready() const { return future_.wait_for(0s) == std::future_status::ready; }
  // The first call's error; a failure and none when nothing came within 10 s.
  std::optional<Error> await() const {
    // The wait is bounded so that a lost completion fails the test instead of hanging the run. The
    // empty return looks like "no error", so the added failure is what marks the timeout.
    if (future_.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the completion never came";
      return std::nullopt;
    }
    // Reading a shared_future leaves the value in place, so await() can be repeated and ready()
    // stays true afterwards.
    return future_.get();
  }
  int calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
  }

 private:
  struct State {
    std::mutex mutex;
    int calls = 0;  // guarded by mutex
    std::promise<std::optional<Error>> promise;
  };
  // Must stay declared before future_, whose initializer reads this pointer; members are
  // initialized in the order of declaration.
  std::shared_ptr<State> state_ = std::make_shared<State>();
  // Taken once, here, because a promise hands out its future a single time and throws on a second
  // get_future().
  std::shared_future<std::optional<Error>> future_ = state_->promise.get_future().share();
};

// Gives each test a fresh environment, a signer script and a transport that fails each connection.
// A typical test makes a key, optionally stores its public half as the service key, signs claims
// with it and hands the token to apply() or directly to Zelmor::setServerPayload. It then looks at
// the completion, the kept state, the requests that reached transport_ and the log.
class ServerPayload : public ::testing::Test {
 protected:
  void SetUp() override {
    // Before anything creates the communication manager, which keeps the monitor it finds.
    env_.env().setReachability(reachability_);
    env_.env().setDeployment(test::exampleDeployment());
    env_.env().setTransport(tracked_);

    // The script takes its request as JSON on standard input, so claims and tokens need no shell
    // quoting. "sign" makes an RS256 token. "tamper" swaps in new claims as unpadded Base64url and
    // keeps the old header and signature, so the signature no longer matches. Both print with
    // end="", since a trailing newline would become part of the token.
    signer_ = env_.dir.path() / "signer.py";
    test::writeFile(env_.dir.path(), "signer.py", R"(import base64, json, sys
import jwt
request = json.loads(sys.stdin.read())
if sys.argv[1] == "sign":
    print(jwt.encode(request["claims"], open(request["key"]).read(), algorithm="RS256"), end="")
else:
    head, _claims, signature = request["token"].split(".")
    claims = base64.urlsafe_b64encode(json.dumps(request["claims"]).encode()).rstrip(b"=")
    print(head + "." + claims.decode() + "." + signature, end="")
)");
  }

  void TearDown() override {
    // Draining comes before the transport is taken away, so that work a test left running ends
    // while the transport it uses is still installed and the fixture's members still exist.
    drainQueues();
    env_.env().setTransport(nullptr);
  }

  // An RSA-2048 key by the openssl CLI; returns its PEM file.
  std::filesystem::path makeKey(const std::string& name) {
    const auto pem = env_.dir.path() / (name + ".pem");
    run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + quoted(pem) +
        " 2>/dev/null");
    return pem;
  }
  // Stores the public half of `pem` as the service key.
  void storeServiceKey(const std::filesystem::path& pem) {
    // The key takes the form in which the service sends it, Base64 of the DER SubjectPublicKeyInfo
    // on one line. iOSPublicKeyWithB64 then strips it to the bits that storeKeyInKeychain takes.
    // The private half stays in the PEM file for sign().
    const std::string spki =
        run("openssl pkey -in " + quoted(pem) + " -pubout -outform DER | base64 -w0");
    const auto bits = ZLMSecurity::iOSPublicKeyWithB64(spki);
    ASSERT_TRUE(bits);
    ZLMSecurity::storeKeyInKeychain(bits, ZLMSecurity::kKCPublicKey);
  }
  std::string sign(const Json& claims, const std::filesystem::path& pem) {
    return run("/usr/bin/python3 " + quoted(signer_) + " sign",
               Json{{"claims", claims}, {"key", pem.string()}}.dump());
  }
  // `token` with its claims part replaced and its signature kept.
  std::string tamper(const std::string& token, const Json& claims) {
    return run("/usr/bin/python3 " + quoted(signer_) + " tamper",
               Json{{"token", token}, {"claims", claims}}.dump());
  }

  // Applies a payload; the outcome is filled in wherever and whenever the completion runs.
  std::shared_ptr<PayloadOutcome> apply(const std::optional<std::string>& payload) {
    // Shared with the completion, so a late call writes into live memory. The fields have no lock:
    // read them only once the completion has run on this thread, or after something else has
    // synchronized the two, as ErrorSlot does in StatusOnePairsAndPassesTheFailureOn.
    auto outcome = std::make_shared<PayloadOutcome>();
    Zelmor::setServerPayload(
        payload, [outcome](int64_t result, std::optional<Json> levels, std::optional<Error> error) {
          outcome->called = true;
          ++outcome->calls;
          outcome->thread = std::this_thread::get_id();
          outcome->result = result;
          outcome->levels = std::move(levels);
          outcome->error = std::move(error);
        });
    return outcome;
  }

  // Lets everything that the push-permission test and the transport started run out.
  void drainQueues() { test::drainLibrary(*tracked_); }

  // A device paired earlier: the paired marks, an identity and a psid.
  void plantPairedDevice() {
    // After these calls Zelmor::isDeviceActive() is expected to be true. An unpair has to undo the
    // marks, the device ID and the psid, and UnpairAndVerdictNeedAVerifiedToken looks at all
    // three.
    ZLMDefaults::setUDActivated(std::string(Store::kActivatedValue));
    Store::setDeviceActiveKc();
    Store::setDeviceID("device-7");
    Store::setPsid("psid-canary-31c9");
  }

  void allowPush(bool allowed) {
    // Registration and authorization are two separate answers of the provider, so both are set to
    // agree and no test meets a half-allowed state.
    env_.push->setRegistered(allowed);
    env_.push->setAuthorizationStatus(allowed ? platform::PushPermissionProvider::kAuthorized
                                              : platform::PushPermissionProvider::kDenied);
  }

  // Counts log records, not occurrences: a record that holds the text twice counts once. Call
  // drainQueues() first when background work may still be writing.
  size_t logged(const std::string& text) const {
    size_t n = 0;
    for (const auto& record : test::readLogRecords(env_.logFolder())) {
      if (record.find(text) != std::string::npos) ++n;
    }
    return n;
  }

  // Declared first and so destroyed last, after the transports and the reachability that the
  // environment was given.
  test::TestEnvironment env_;
  std::shared_ptr<platform::FixedReachability> reachability_ =
      std::make_shared<platform::FixedReachability>();
  // Refuses every connection ("cannot connect").
  std::shared_ptr<test::ScriptedTransport> transport_ = std::make_shared<test::ScriptedTransport>();
  // Wraps transport_ and so must follow it. The library sends through this one, which
  // drainQueues() can wait on, while tests read the requests from the inner transport_.
  std::shared_ptr<test::TrackedTransport> tracked_ =
      std::make_shared<test::TrackedTransport>(transport_);
  std::filesystem::path signer_;
};

TEST_F(ServerPayload, AnEmptyPayloadIsNothingToDoAndChangesNothing) {
  Zelmor& facade = Zelmor::sharedInstance();
  // An absent payload and an empty text must behave alike. The code and the flow state are planted
  // again in each round, with values other than the defaults, so that any reset would show.
  for (const auto& payload : {std::optional<std::string>(), std::optional<std::string>("")}) {
    facade.setActivationCode(std::string(kCode12));
    facade.setCurrentFlowState(3);
    const auto outcome = apply(payload);
    ASSERT_TRUE(outcome->called) << "completes before the call returns";
    EXPECT_EQ(outcome->thread, std::this_thread::get_id());
    EXPECT_EQ(outcome->result, 0);
    EXPECT_FALSE(outcome->levels);
    EXPECT_FALSE(outcome->error);
    EXPECT_EQ(facade.activationCode(), std::string(kCode12));
    EXPECT_EQ(facade.currentFlowState(), 3);
  }
  // One record for each of the two payloads.
  EXPECT_EQ(logged("serverPayload is empty, maybe app is disabled"), 2u);
}

// Without a stored service key the claims are taken as decoded.
TEST_F(ServerPayload, ClaimsDecideTheResultAndTheKeptState) {
  // The key signs the tokens but is never stored, which keeps signature checks out of this test.
  const auto key = makeKey("signer");
  // "IGNORE" becomes level 2 and "IS_PRIMARY" level 0, while the unknown "MAYBE" is dropped, so
  // this list yields [2, 0] in the order given. "IS_TRUSTED", used further down, becomes 1.
  const Json questions = Json::array({"IGNORE", "IS_PRIMARY", "MAYBE"});
  struct Case {
    const char* what;
    Json claims;
    int64_t result;
    std::optional<Json> levels;
    int64_t errorLocation;  // 0: no error
    std::optional<std::string> code;
    int64_t flowState;
  };
  // A missing status counts as 0 and completes without an error. Text is read as a number, so "3"
  // acts like 3, but "3x" gives the flow state -1 and the error for an unknown status. The flow
  // state is kept even when the status is refused, as with 4. Status 1 is left out because it
  // starts a pairing, which has its own test.
  const Case cases[] = {
      {"no pairingStatus, no code", Json::object(), 0, std::nullopt, 0, std::nullopt, 0},
      {"status 0",
       {{"activationCode", kCode12}, {"pairingStatus", 0}},
       0,
       std::nullopt,
       0,
       kCode12,
       0},
      {"status 2",
       {{"activationCode", kCode12}, {"pairingStatus", 2}, {"pairingQuestions", questions}},
       1,
       Json::array({2, 0}),
       0,
       kCode12,
       2},
      {"status 3",
       {{"activationCode", kCode12}, {"pairingStatus", 3}, {"pairingQuestions", questions}},
       2,
       Json::array({2, 0}),
       0,
       kCode12,
       3},
      {"status as text",
       {{"pairingStatus", "3"}, {"pairingQuestions", Json::array({"IS_TRUSTED"})}},
       2,
       Json::array({1}),
       0,
       std::nullopt,
       3},
      {"questions missing", {{"pairingStatus", 2}}, 1, Json::array(), 0, std::nullopt, 2},
      {"questions not a list",
       {{"pairingStatus", 2}, {"pairingQuestions", "IS_PRIMARY"}},
       1,
       Json::array(),
       0,
       std::nullopt,
       2},
      {"status 4",
       {{"activationCode", kCode12}, {"pairingStatus", 4}},
       0,
       std::nullopt,
       -20017,
       kCode12,
       4},
      {"status -1", {{"pairingStatus", -1}}, 0, std::nullopt, -20017, std::nullopt, -1},
      {"status not a number", {{"pairingStatus", "3x"}}, 0, std::nullopt, -20017, std::nullopt, -1},
      {"code not a text", {{"activationCode", 123456789012}}, 0, std::nullopt, 0, std::nullopt, 0},
  };
  Zelmor& facade = Zelmor::sharedInstance();
  for (const Case& c : cases) {
    // Planted before each case so that a payload without a usable code is seen to clear the old
    // one: a missing code and a numeric code both leave none.
    facade.setActivationCode("previous-code");
    const auto outcome = apply(sign(c.claims, key));
    ASSERT_TRUE(outcome->called) << c.what;
    EXPECT_EQ(outcome->calls, 1) << c.what;
    EXPECT_EQ(outcome->thread, std::this_thread::get_id()) << c.what;
    EXPECT_EQ(outcome->result, c.result) << c.what;
    EXPECT_EQ(outcome->levels, c.levels) << c.what;
    if (c.errorLocation == 0) {
      EXPECT_FALSE(outcome->error) << c.what;
    } else {
      expectError(outcome->error, -10000, c.errorLocation, c.what);
    }
    EXPECT_EQ(facade.activationCode(), c.code) << c.what;
    EXPECT_EQ(facade.currentFlowState(), c.flowState) << c.what;
  }
  // None of these statuses may contact the service; they only report what the host should ask the
  // user.
  EXPECT_TRUE(transport_->requests().empty());
}

// With a stored service key only tokens that it signed are applied; a token that fails changes
// nothing.
TEST_F(ServerPayload, AStoredServiceKeyDecidesWhichTokensCount) {
  const auto service = makeKey("service");
  const auto other = makeKey("other");
  storeServiceKey(service);
  const Json claims = {{"activationCode", kCode12},
                       {"pairingStatus", 2},
                       {"pairingQuestions", Json::array({"IS_PRIMARY"})}};
  // One set of claims serves for the accepted token and the one from another signer, so those two
  // differ only in the key behind the signature.
  const std::string good = sign(claims, service);
  std::string flipped = good;
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    std::string token;
    bool accepted;
  };
  const Case cases[] = {
      {"signed by the service", good, true},
      {"claims tampered",
       tamper(good, Json{{"activationCode", "999999999999"},
                         {"pairingStatus", 2},
                         {"pairingQuestions", Json::array({"IS_PRIMARY"})}}),
       false},
      {"signature changed", flipped, false},
      {"another signer", sign(claims, other), false},
      {"two parts", good.substr(0, good.rfind('.')), false},
      {"not a token", "not-a-token", false},
  };
  Zelmor& facade = Zelmor::sharedInstance();
  for (const Case& c : cases) {
    // Reset for each case because the accepted token comes first and leaves its own code and flow
    // state 2. Without this a refused token would seem to have changed them.
    facade.setActivationCode("previous-code");
    facade.setCurrentFlowState(0);
    const auto outcome = apply(c.token);
    ASSERT_TRUE(outcome->called) << c.what;
    if (c.accepted) {
      EXPECT_EQ(outcome->result, 1) << c.what;
      EXPECT_EQ(outcome->levels, Json::array({0})) << c.what;
      EXPECT_FALSE(outcome->error) << c.what;
      EXPECT_EQ(facade.activationCode(), std::string(kCode12)) << c.what;
      EXPECT_EQ(facade.currentFlowState(), 2) << c.what;
    } else {
      EXPECT_EQ(outcome->result, 0) << c.what;
      EXPECT_FALSE(outcome->levels) << c.what;
      expectError(outcome->error, -10012, -20018, c.what);
      EXPECT_EQ(facade.activationCode(), std::string("previous-code")) << c.what;
      EXPECT_EQ(facade.currentFlowState(), 0) << c.what;
    }
  }
  // One record for each refused token: tampered claims, changed signature, another signer, two
  // parts and no token at all.
  EXPECT_EQ(logged("Can't decode JWT Server Payload"), 5u);
}

// The claims are copied on the host's thread before any check: a value nested too deep for that
// is refused like a token that does not decode, with or without a service key.
TEST_F(ServerPayload, ClaimsNestedTooDeepAreATokenThatDoesNotDecode) {
  const std::string header = test::cliBase64Url(R"({"alg":"RS256","typ":"JWT"})");
  // Status 2 and a valid code sit beside the deep value, so a partly applied payload would show up
  // as a changed code or a flow state of 2.
  const std::string token =
      header + "." +
      test::cliBase64Url(R"({"pairingStatus":2,"activationCode":"K7QZ3MWP9TXA","x":)" +
                         test::nestedJson() + "}") +
      ".c2ln";
  Zelmor& facade = Zelmor::sharedInstance();
  // The round without a key comes first and matters most: no signature is checked there, so the
  // refusal can only come from the nesting.
  for (const bool keyStored : {false, true}) {
    if (keyStored) storeServiceKey(makeKey("service"));
    facade.setActivationCode("previous-code");
    facade.setCurrentFlowState(0);
    const auto outcome = apply(token);
    ASSERT_TRUE(outcome->called) << keyStored;
    EXPECT_EQ(outcome->result, 0) << keyStored;
    EXPECT_FALSE(outcome->levels) << keyStored;
    expectError(outcome->error, -10012, -20018, keyStored ? "key stored" : "no key");
    EXPECT_EQ(facade.activationCode(), std::string("previous-code")) << keyStored;
    EXPECT_EQ(facade.currentFlowState(), 0) << keyStored;
  }
}

// An unpair order and a posture verdict act only from a token that the service key vouches for.
TEST_F(ServerPayload, UnpairAndVerdictNeedAVerifiedToken) {
  const auto service = makeKey("service");
  struct Case {
    const char* what;
    bool keyStored;
    Json doUnpair;
    bool unpairs;
  };
  const Case cases[] = {
      {"verified, true", true, true, true},    {"verified, \"true\"", true, "true", true},
      {"verified, 1", true, 1, true},          {"verified, \"YES\"", true, "YES", true},
      {"verified, false", true, false, false}, {"verified, \"0\"", true, "0", false},
      {"verified, \"no\"", true, "no", false}, {"unverifiable, true", false, true, false},
  };
  auto& activator = ZLMRootDetectionActivator::sharedInctance();
  for (const Case& c : cases) {
    // The fixture lives through the whole loop, so the key that an earlier case stored has to go
    // before a case can count as unverifiable.
    ZLMSecKeyWrapper().removePeerPublicKey(ZLMSecurity::kKCPublicKey);
    if (c.keyStored) storeServiceKey(service);
    // Planted again for each case, since a case that unpaired has wiped it. The verdict "deny"
    // below differs from the token's "approve", so a verdict that was withheld reads differently
    // from one that was applied.
    plantPairedDevice();
    activator.setPostureAnalysis("deny");
    const auto outcome = apply(sign({{"activationCode", kCode12},
                                     {"pairingStatus", 2},
                                     {"postureAnalysis", {{"analysis", "approve"}}},
                                     {"doUnpair", c.doUnpair}},
                                    service));
    ASSERT_TRUE(outcome->called) << c.what;
    EXPECT_EQ(outcome->result, 1) << c.what << ": the pairing status is acted on either way";
    EXPECT_FALSE(outcome->error) << c.what;
    EXPECT_EQ(Zelmor::isDeviceActive(), !c.unpairs) << c.what;
    EXPECT_EQ(Store::getDeviceID().has_value(), !c.unpairs) << c.what;
    EXPECT_EQ(Store::getPsid().has_value(), !c.unpairs) << c.what;
    // The verdict is stored first; an unpair that follows wipes it with the rest.
    const std::optional<std::string> verdict =
        !c.keyStored ? std::optional<std::string>("deny")
                     : (c.unpairs ? std::nullopt : std::optional<std::string>("approve"));
    EXPECT_EQ(activator.isDeviceAprroved(), verdict) << c.what;
  }
  // One for each verified order that reads as true: true, "true", 1 and "YES".
  EXPECT_EQ(logged("doUnpair - Unpairing device"), 4u);
}

// Status 1 pairs at once as a trusted device; the pairing's failure comes back unchanged, and the
// activation code reaches no log record.
TEST_F(ServerPayload, StatusOnePairsAndPassesTheFailureOn) {
  const auto key = makeKey("signer");
  struct Case {
    const char* what;
    std::string code;
    bool reachesService;
  };
  const Case cases[] = {
      {"a valid code", kCanaryCode, true},
      {"a code of 11 characters", "0CANARY5Q7Z", false},
  };
  for (const Case& c : cases) {
    // The transport keeps the requests of earlier cases, so each case compares with the count
    // taken before it starts.
    const size_t sent = transport_->requests().size();
    ErrorSlot slot;
    auto outcome = std::make_shared<PayloadOutcome>();
    Zelmor::setServerPayload(
        sign({{"activationCode", c.code}, {"pairingStatus", 1}}, key),
        [outcome, done = slot.completion()](int64_t result, auto levels, auto error) {
          if (outcome->called) return;  // only the first is looked at; slot.calls() counts all
          outcome->called = true;
          outcome->result = result;
          outcome->levels = std::move(levels);
          outcome->thread = std::this_thread::get_id();
          // Runs last, after the fields are written: fulfilling the promise is what lets the
          // waiting test thread read them without a lock.
          done(std::move(error));
        });
    const std::optional<Error> error = slot.await();
    // Stops here after a timeout, before the outcome is read while a late completion might still
    // be writing it.
    ASSERT_TRUE(slot.ready()) << c.what;
    // Status 1 completes on another thread even when the code is refused for its length, unlike
    // the other statuses, which complete inside the call.
    EXPECT_NE(outcome->thread, std::this_thread::get_id()) << c.what;
    EXPECT_EQ(outcome->result, 0) << c.what;
    EXPECT_FALSE(outcome->levels) << c.what;
    if (c.reachesService) {
      expectFlowHeartbeatError(error, c.what);
      EXPECT_EQ(transport_->requests().size(), sent + 1) << c.what << ": the heartbeat";
    } else {
      expectError(error, -10001, -20000, c.what);
      EXPECT_EQ(transport_->requests().size(), sent) << c.what;
    }
    // The flow state stays at 1 after a failed pairing, for both codes.
    EXPECT_EQ(Zelmor::sharedInstance().currentFlowState(), 1) << c.what;
  }
  // Log lines from the pairing may still be on their way; the counts below hold only after the
  // queues have run out.
  drainQueues();
  EXPECT_EQ(logged("Server Payload: "), 2u);
  EXPECT_EQ(logged("<masked>"), 2u);
  EXPECT_EQ(logged("Trying to activate using activation code"), 2u);
  EXPECT_EQ(logged("0CANARY5Q7Z"), 0u);
}

// The no-key path still pairs: only the unpair order and the verdict are withheld.
TEST_F(ServerPayload, AnUnverifiablePayloadMayStillStartAPairing) {
  const auto key = makeKey("signer");
  // Pairing state is planted so that an unpair order wrongly obeyed would show: the device would
  // stop being active and lose its ID.
  plantPairedDevice();
  ErrorSlot slot;
  Zelmor::setServerPayload(
      sign({{"activationCode", kCode12}, {"pairingStatus", 1}, {"doUnpair", true}}, key),
      [done = slot.completion()](int64_t result, auto, std::optional<Error> error) {
        EXPECT_EQ(result, 0);
        done(std::move(error));
      });
  expectFlowHeartbeatError(slot.await(), "pairing of a paired device");
  EXPECT_TRUE(Zelmor::isDeviceActive());
  EXPECT_EQ(Store::getDeviceID(), std::string("device-7")) << "a paired device keeps its identity";
  // The single request is the heartbeat of the pairing; the withheld unpair sends nothing.
  EXPECT_EQ(transport_->requests().size(), 1u);
}

// The steps share state and depend on their order: the refusals must leave the device ID alone,
// the "IGNORE" request must too, and only the pairing at the end clears it.
TEST_F(ServerPayload, UserSelection) {
  Zelmor& facade = Zelmor::sharedInstance();
  facade.setActivationCode(std::string(kCode12));
  ZLMCommunicationManager::sharedInstance().setPayLoadForServer(
      Json{{"deviceFp", "fp-of-this-device"}, {"random", "r-1"}});
  Store::setDeviceID("device-7");  // unpaired: a pairing that starts clears it

  // Without a trust level: refused at once.
  std::optional<Error> refused;
  bool called = false;
  Zelmor::setUserSelection(
      ZLMUserSelectionObject(ZLMActionApprove, ZLMUserSelectionObject::kNotSet),
      [&](std::optional<Error> error) {
        called = true;
        refused = std::move(error);
      });
  ASSERT_TRUE(called);
  expectError(refused, -10013, -20021, "no trust level");

  // A set trust level outside status 3 starts nothing and says so at once.
  for (const int64_t state : {0, 1, 2}) {
    // Status 3 is the only one that waits for the user's answer, so a selection in any of these
    // states has no pairing to continue.
    facade.setCurrentFlowState(state);
    ErrorSlot slot;
    Zelmor::setUserSelection(ZLMUserSelectionObject(ZLMActionNotSet, ZLMTrustLevelTrusted),
                             slot.completion());
    ASSERT_TRUE(slot.ready()) << state;
    expectError(slot.await(), -10001, -20109, "no pairing waits, state " + std::to_string(state));
    EXPECT_EQ(slot.calls(), 1) << state;
  }
  // A request started by mistake could still be queued, so the check for no requests means
  // something only after the drain.
  drainQueues();
  EXPECT_TRUE(transport_->requests().empty());
  EXPECT_EQ(Store::getDeviceID(), std::string("device-7"));

  // "IGNORE" asks the service to ignore the device for the interval and completes with the
  // request's outcome (here the transport's refusal).
  facade.setCurrentFlowState(3);
  ZLMUserSelectionObject ignore(ZLMActionNotSet, ZLMTrustLevelIgnore);
  // Unit 1 stands for hours here: with the interval 2 the request body carries "2h".
  ignore.setIgnoreIntervalUnit(1);
  ignore.setIgnoreInterval(2);
  ErrorSlot ignored;
  Zelmor::setUserSelection(ignore, ignored.completion());
  const std::optional<Error> ignoreError = ignored.await();
  ASSERT_TRUE(ignoreError);
  // The transport's own error arrives unwrapped, in the URL loading domain, where -1004 means that
  // the host could not be connected to. Pairing failures come in the library's domain instead.
  EXPECT_EQ(ignoreError->domain, "NSURLErrorDomain");
  EXPECT_EQ(ignoreError->code, -1004);
  drainQueues();
  // Counted after the drain, so a second completion from the background would be caught.
  EXPECT_EQ(ignored.calls(), 1);
  const auto requests = transport_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("ignore_device"), std::string::npos);
  EXPECT_NE(requests[0].body.find("\"2h\""), std::string::npos);
  EXPECT_EQ(Store::getDeviceID(), std::string("device-7"));

  // Any other trust level under status 3 pairs with it.
  ErrorSlot paired;
  // Relies on the flow state still being 3 after the ignore request. The level is again the only
  // thing set, the action is not, so it is the level that decides between ignoring and pairing.
  Zelmor::setUserSelection(ZLMUserSelectionObject(ZLMActionNotSet, ZLMTrustLevelPrimary),
                           paired.completion());
  expectFlowHeartbeatError(paired.await(), "pairing from the selection");
  EXPECT_FALSE(Store::getDeviceID()) << "an unpaired device starts afresh";
}

// Every check before the onboarding, in order; a failure starts nothing and changes nothing.
TEST_F(ServerPayload, ActivationChecks) {
  struct Case {
    std::optional<std::string> code;
    std::optional<std::string> stored;
    bool online;
    int64_t general;                    // 0: the checks pass
    int64_t location;                   //
    std::optional<std::string> chosen;  // current data center afterwards (initially "initial")
  };
  const std::optional<std::string> none;
  const std::optional<std::string> initial = "initial";
  // The checks run in the order length, data center, network. A 12-character code means "US"; a
  // 13-character code names its center by the first digit: 0 "US", 1 "EU", 2 "AUS". A stored
  // center must agree with it. So "1ABCDEFGHJKLM" with "US" stored fails with -20001 even when
  // offline, and the network error -20002 appears only once the center fits.
  const Case cases[] = {
      {none, none, true, -10001, -20000, initial},
      {"ABCDEFGHJKL", none, true, -10001, -20000, initial},     // 11
      {"ABCDEFGHJKLMNP", none, true, -10001, -20000, initial},  // 14
      {"", none, true, -10001, -20000, initial},
      {"ABCDEFGHJKL", "EU", false, -10001, -20000, initial},  // length before all else
      {kCode12, none, true, 0, 0, "US"},
      {kCode12, "US", true, 0, 0, "US"},
      {kCode12, "EU", true, -10001, -20001, initial},
      {kCode12, "AUS", true, -10001, -20001, initial},
      {"0ABCDEFGHJKLM", none, true, 0, 0, "US"},
      {"0ABCDEFGHJKLM", "US", true, 0, 0, "US"},
      {"0ABCDEFGHJKLM", "EU", true, -10001, -20001, initial},
      {"1ABCDEFGHJKLM", "EU", true, 0, 0, "EU"},
      {"1ABCDEFGHJKLM", "US", true, -10001, -20001, initial},
      {"1ABCDEFGHJKLM", "AUS", true, -10001, -20001, initial},
      {"2ABCDEFGHJKLM", "AUS", true, 0, 0, "AUS"},
      {"2ABCDEFGHJKLM", none, true, 0, 0, "AUS"},
      {"2ABCDEFGHJKLM", "EU", true, -10001, -20001, initial},
      {"5ABCDEFGHJKLM", "EU", true, 0, 0, initial},            // names no data center
      {"XABCDEFGHJKLM", "EU", true, -10001, -20001, initial},  // a non-digit reads as 0
      {"XABCDEFGHJKLM", none, true, 0, 0, "US"},
      {"1ABCDEFGHJKLM", "US", false, -10001, -20001, initial},  // data center before network
      {kCode12, none, false, -10005, -20002, initial},
      {"2ABCDEFGHJKLM", "AUS", false, -10005, -20002, initial},
  };
  Zelmor& facade = Zelmor::sharedInstance();
  ZLMCommunicationManager& manager = ZLMCommunicationManager::sharedInstance();
  for (const Case& c : cases) {
    const std::string what = c.code.value_or("(none)") + " stored " + c.stored.value_or("(none)") +
                             (c.online ? " online" : " offline");
    Store::setDataCenterIdentifier(c.stored);
    // An identity is planted in every case: a refused activation must keep it, while one that
    // passes the checks must clear it, because the device is unpaired.
    Store::setDeviceID("device-7");
    Store::setPsid("psid-canary-31c9");
    // A name that no code can choose, so any change of the current data center is visible.
    manager.setCurrentDataCenter(initial);
    reachability_->setStatus(c.online ? platform::Reachability::kReachableViaWiFi
                                      : platform::Reachability::kNotReachable);
    const size_t sent = transport_->requests().size();

    ErrorSlot slot;
    facade.activateZelmorUsingActivationCode(c.code, false, slot.completion());
    // Read before waiting for the completion: the data center is settled by the time the call
    // returns. A failed check leaves it alone, also when only the network was missing.
    EXPECT_EQ(manager.currentDataCenter(), c.chosen) << what;
    if (c.general != 0) {
      EXPECT_TRUE(slot.ready()) << what << ": completes at once";
      expectError(slot.await(), c.general, c.location, what);
      EXPECT_EQ(transport_->requests().size(), sent) << what;
      EXPECT_EQ(Store::getDeviceID(), std::string("device-7")) << what;
      EXPECT_EQ(Store::getPsid(), std::string("psid-canary-31c9")) << what;
    } else {
      // Reaching the heartbeat is the proof that the checks passed, since the transport lets
      // nothing go further.
      expectFlowHeartbeatError(slot.await(), what);
      EXPECT_EQ(transport_->requests().size(), sent + 1) << what;
      EXPECT_FALSE(Store::getDeviceID()) << what;
      EXPECT_FALSE(Store::getPsid()) << what;
    }
  }
}

TEST_F(ServerPayload, PushChecksBeforeActivation) {
  struct Case {
    const char* what;
    uint64_t mfa;
    bool pushAllowed;
    std::optional<std::string> registrationId;
    bool refused;  // -10014; otherwise the activation's own check of the missing code follows
  };
  // Only enforced push needs both the permission and a real registration id; a missing id, an
  // empty one and "no_push" all count as none. The other two types go on without push.
  const Case cases[] = {
      {"enforce push, push refused, host gave a token", ZLMMfaTypeEnforcePush, false, "a1b2c3",
       true},
      {"enforce push, no registration id", ZLMMfaTypeEnforcePush, true, std::nullopt, true},
      {"enforce push, empty registration id", ZLMMfaTypeEnforcePush, true, "", true},
      {"enforce push, no_push", ZLMMfaTypeEnforcePush, true, "no_push", true},
      {"enforce push with a token", ZLMMfaTypeEnforcePush, true, "a1b2c3", false},
      {"automatic, push refused", ZLMMfaTypeAutomatic, false, "a1b2c3", false},
      {"disable push, no token", ZLMMfaTypeDisablePush, true, std::nullopt, false},
  };
  Zelmor& facade = Zelmor::sharedInstance();
  ZLMPushManager& push = ZLMPushManager::sharedInstance();
  // Without a code, a pairing that gets past the push check stops at the length check with -20000.
  // That tells the two outcomes apart without a request.
  facade.setActivationCode(std::nullopt);
  for (const Case& c : cases) {
    push.setMfaType(c.mfa);
    push.setPushTokenStr(c.registrationId);
    allowPush(c.pushAllowed);
    ErrorSlot slot;
    facade.pairDevice(ZLMTrustLevelTrusted, slot.completion());
    const std::optional<Error> error = slot.await();
    if (c.refused) {
      expectError(error, -10014, -20022, c.what);
    } else {
      expectError(error, -10001, -20000, c.what);
    }
    // When push is refused, the host's token is replaced by "no_push", with the automatic type as
    // well. Otherwise the registration id stays exactly as given, even when empty or absent.
    EXPECT_EQ(push.pushTokenStr(), c.pushAllowed ? c.registrationId : std::string("no_push"))
        << c.what;
  }
  EXPECT_TRUE(transport_->requests().empty());
  // Matches the two cases with push refused; a missing registration id alone does not add a
  // record.
  EXPECT_EQ(logged("Push notification is diabled by the user while trying to pair"), 2u);
}

}  // namespace
}  // namespace zlm
