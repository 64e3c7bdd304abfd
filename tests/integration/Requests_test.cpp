// The request operations against the local service: every body as the service decodes it, which
// answers are checked, the heartbeat in front of four of them, and what the operations make of
// the service's answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Communication/ZLMCommunicationManager.h"
#include "Helpers/ZLMHelperFunctions.h"
#include "Other/ZLMErrorBuilder.h"
#include "Security/ZLMRootDetectionActivator.h"
#include "Security/ZLMSecKeyWrapper.h"
#include "Security/ZLMSecurity.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "Utilities/ZLMDefaults.h"
#include "support/LocalService.h"
#include "support/ServiceTest.h"
#include "zelmor/Zelmor.h"
#include "zelmor/ZelmorDelegate.h"
#include "zelmor/platform/SerialQueue.h"

namespace zlm {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Store = ZLMSecurityHeaderManagement;

// The common shape for the three completion signatures used here, so one runner and one table type
// can serve them all. The name of the thread is taken inside the completion, so it tells where the
// operation completed and not where the test waits.
struct Outcome {
  std::optional<Json> claims;
  std::optional<Error> error;
  // Filled by validatePosture alone; the other two wrappers leave it empty.
  std::string echo;
  std::string thread;
};
using Done = std::function<void(Outcome)>;
using Call = std::function<void(Done)>;

ZLMCommunicationManager& manager() {
  return ZLMCommunicationManager::sharedInstance();
}

// For failure messages: it may be streamed whether or not there is an error, where a plain
// dereference of the empty optional would be undefined.
std::string why(const Outcome& outcome) {
  return outcome.error ? outcome.error->description() : "no error";
}

// An operation whose completion takes (claims, error).
Call op(std::function<void(ZLMCommunicationManager::Completion)> start) {
  // The start function is captured by value, so a Call can sit in a table and be run again, as the
  // signing test does with each of its rows.
  return [start](Done done) {
    start([done](std::optional<Json> claims, std::optional<Error> error) {
      done({std::move(claims), std::move(error), "", platform::currentThreadName()});
    });
  };
}

// This completion brings nothing but an error, so the claims stay nullopt even on success and a
// test can judge the call by the error or by the service's records.
Call ignoreDevice(std::optional<std::string> interval, std::optional<std::string> code) {
  return [interval, code](Done done) {
    manager().ignoreDeviceWithInterval(interval, code, [done](std::optional<Error> error) {
      done({std::nullopt, std::move(error), "", platform::currentThreadName()});
    });
  };
}

// The string handed in is expected back beside the claims; it is kept in echo so that a test can
// compare the two.
Call validatePosture(const std::string& echo) {
  return [echo](Done done) {
    manager().validateDevicePostureAndSync(echo, [done](std::optional<Json> claims,
                                                        std::string back,
                                                        std::optional<Error> error) {
      done({std::move(claims), std::move(error), std::move(back), platform::currentThreadName()});
    });
  };
}

// Fixture for the tests below. It registers a delegate that records each token status the facade
// delivers, and runs the callback-style operations as blocking calls that return an Outcome.
class Requests : public test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    delegate_ = std::make_shared<ZelmorDelegate>();
    // A delivery without info is stored as the string "none", so it still raises the count and
    // can't be mistaken for an empty map. The lock keeps the list whole if the delivery comes on a
    // thread other than the test's. An error delivered here fails whichever test is running.
    delegate_->authenticationTokenStatus = [this](std::optional<Json> info,
                                                  std::optional<Error> error) {
      std::lock_guard lock(mutex_);
      delivered_.push_back(info.value_or(Json("none")));
      EXPECT_FALSE(error);
    };
    Zelmor::setZelmorDelegate(delegate_);
  }

  // Runs one operation and waits for its one completion.
  Outcome run(const Call& call) {
    // Shared with the completion and not a local captured by reference: after a timeout run()
    // returns, and a late completion must still find a live promise.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    // A second set_value on one promise throws. Counting lets the first completion through and
    // leaves later ones to the check at the end of run().
    auto calls = std::make_shared<std::atomic<int>>(0);
    call([promise, calls](Outcome outcome) {
      if (calls->fetch_add(1) == 0) promise->set_value(std::move(outcome));
    });
    // An ASSERT macro can't be used in a function that returns a value, so the timeout is recorded
    // by hand. The empty Outcome returned has no error, but the test has already been marked as
    // failed.
    if (future.wait_for(45s) != std::future_status::ready) {
      ADD_FAILURE() << "no completion";
      return {};
    }
    Outcome outcome = future.get();
    EXPECT_EQ(calls->load(), 1);
    return outcome;
  }

  // The ASSERT leaves this helper and not the calling test, which goes on with the failure
  // recorded.
  void session(const Json& fields) {
    ASSERT_FALSE(control("POST", "/control/session", fields).is_null());
  }
  // An answer without "records" gives an empty object, so callers can go on with contains() and
  // value().
  Json records(const std::string& table) {
    return control("GET", "/control/records?table=" + table).value("records", Json::object());
  }

  // Returns a copy made under the lock, so callers can inspect it without holding the mutex.
  std::vector<Json> delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
  }

  // The service key as the device stores it; empty without one.
  static std::vector<uint8_t> storedServiceKey() {
    return ZLMSecKeyWrapper().getPeerPublicKeyBits(ZLMSecurity::kKCPublicKey);
  }

  // Takes the request by value, so the caller's copy keeps its headers for its own checks. Erasing
  // an absent key does nothing, so unsigned requests without a security header pass through as
  // well.
  static Json withoutHeaders(Json request) {
    request.erase("meta_header");
    request.erase("security_header");
    return request;
  }

  std::shared_ptr<ZelmorDelegate> delegate_;
  std::mutex mutex_;
  std::vector<Json> delivered_;  // guarded by mutex_
};

// Goes through one table twice. The first pass compares what the service received with the row:
// exchanges, envelope, signature, passcode and body text. The second pass repeats the calls
// against a wrongly signed answer. A new operation needs a row with its body keys in the order
// they are sent.
TEST_F(Requests, EveryBodyInItsKeyOrderSignedAndCheckedAsTheServiceTableSays) {
  pairDevice();
  // The rows marked posture depend on this: without root detection no posture token is sent, as
  // the posture test below shows.
  Store::setRDActivated(true);
  // S-auth serves the session info and user input rows; the next session supplies the token that
  // the authentication token row validates.
  session({{"sessionId", "S-auth"}, {"pairingQuestions", {"IS_PRIMARY"}}});
  session({{"sessionId", "S-token"}, {"authenticationToken", "qr-token-1"}});
  const std::string model = ZLMHelperFunctions::platformNiceString();
  const Json payload = {{"deviceFp", fingerprint_}, {"random", "r-77"}, {"appId", "app-1"}};
  // This map returns as a whole under "payload" in the payload response row, and its "random"
  // value r-77 is also expected in the ignore_device body.
  manager().setPayLoadForServer(payload);
  const auto serviceKey = ZLMSecurity::iOSPublicKeyWithB64(service_->serviceKey());
  ASSERT_TRUE(serviceKey);
  // Encrypted once and kept, because the expected body must hold the very text that was sent.
  const std::string encRegId =
      ZLMSecurity::encryptString("reg-token-abc", *serviceKey).value_or("");
  // A failed encryption has become an empty string by now. Stopping here keeps the registration
  // row from comparing one empty id with another.
  ASSERT_FALSE(encRegId.empty());

  // One operation and what the service must see of it. The flags are independent of each other:
  // the API token row, for example, is unsigned, yet its answer is checked and a heartbeat goes
  // first.
  struct Row {
    const char* name;
    Call call;
    const char* type;
    Json body;  // after "request_type", without the two headers and the posture keys
    // The body ends with a posture token and its nonce, which are checked apart from the expected
    // body because the token's text isn't known beforehand.
    bool posture;
    // Signed envelope and a security header with a passcode that the service verifies; otherwise
    // neither may appear.
    bool isSigned;
    // The operation verifies who signed the answer; this decides the expected result in the second
    // pass.
    bool checked;
    bool heartbeat;
    int64_t generalCode;  // of the service's own answer; 0: success
  };
  // Some calls capture locals of this test by reference, so the table must not outlive them.
  const Row rows[] = {
      {"registration id",
       op([&](auto done) {
         manager().updateDeviceTokenWithEncCountRegId(encRegId, "iPhone", done);
       }),
       "update_registration_id",
       {{"finger_print", fingerprint_},
        {"id", "device-42"},
        {"enc_count_reg_id", encRegId},
        {"device_type", "iPhone"}},
       false,
       true,
       true,
       true,
       0},
      {"session info for an auth push",
       op([](auto done) { manager().getSessionInfo("S-auth", "rand-1", false, done); }),
       "get_session_info",
       {{"random", "rand-1"}, {"session_id", "S-auth"}, {"push_type", ""}},
       true,
       true,
       true,
       false,
       0},
      {"session info for a silent push",
       op([](auto done) { manager().getSessionInfo("S-auth", "rand-1", true, done); }),
       "get_session_info",
       {{"random", "rand-1"}, {"session_id", "S-auth"}, {"push_type", "silent_push"}},
       false,
       true,
       true,
       false,
       0},
      {"session info without random: the body ends at once, the posture keys still follow",
       op([](auto done) { manager().getSessionInfo("S-auth", std::nullopt, false, done); }),
       "get_session_info", Json::object(), true, true, true, false, -10010},
      {"user input with interval and name",
       op([](auto done) {
         // Flags travel as the words "true" and "false", not as JSON booleans. The three passed
         // here, true, false, true, are all inverted in the next row, so a flag stuck at one value
         // would show in one of the two.
         manager().validateUserInput("S-auth", true, false, true, "deny", "alice", "2h", done);
       }),
       "validate_user_input",
       {{"session_id", "S-auth"},
        {"action_type", "deny"},
        {"is_primary", "false"},
        {"is_trusted", "true"},
        {"is_ignore", "true"},
        {"ignore_interval", "2h"},
        {"from_banner", "true"},
        {"username", "alice"}},
       true,
       true,
       true,
       false,
       0},
      {"user input without interval, empty name",
       op([](auto done) {
         // The missing interval still sends its key, with an empty value, while the empty user
         // name drops the "username" key altogether.
         manager().validateUserInput("S-auth", false, true, false, "approve", "", std::nullopt,
                                     done);
       }),
       "validate_user_input",
       {{"session_id", "S-auth"},
        {"action_type", "approve"},
        {"is_primary", "true"},
        {"is_trusted", "false"},
        {"is_ignore", "false"},
        {"ignore_interval", ""},
        {"from_banner", "false"}},
       true,
       true,
       true,
       false,
       0},
      {"authentication token",
       op([](auto done) { manager().validateAuthenticationToken("qr-token-1", done); }),
       "validate_authentication_token",
       {{"authentication_token", "qr-token-1"}},
       true,
       true,
       true,
       false,
       0},
      {"payload response, paired",
       op([](auto done) { manager().getPayloadFromServerCompletionBlock(done); }),
       "get_payload_response",
       {{"payload", payload}, {"random", "r-77"}, {"finger_print", fingerprint_}},
       false,
       true,
       true,
       false,
       0},
      {"device info", op([](auto done) { manager().getDeviceInfoAndSync(done); }),
       "get_device_info", Json::object(), false, true, true, true, 0},
      {"API token",
       op([](auto done) { manager().getApiTokenAndSync(done); }),
       "get_api_token",
       {{"finger_print", fingerprint_}},
       false,
       false,
       true,
       true,
       0},
      {"device posture", validatePosture("echo-1"), "validate_device_posture", Json::object(), true,
       true, true, true, 0},
      {"ignore device",
       ignoreDevice("1d", "123456789012"),
       "ignore_device",
       {{"activation_code", "123456789012"},
        {"email", ""},
        {"finger_print", fingerprint_},
        {"random", "r-77"},
        {"ignore_interval", "1d"},
        {"device_type", "iPhone"},
        {"model", model}},
       false,
       false,
       false,
       false,
       0},
      {"ignore device without activation code: nothing after the type",
       ignoreDevice("1d", std::nullopt), "ignore_device", Json::object(), false, false, false,
       false, -10010},
  };

  // Read once before the loop: each body with posture keys must carry this same nonce.
  const std::string nonce = ZLMRootDetectionActivator::sharedInctance().nonce();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The number of exchanges so far marks where this row begins, so the list fetched below holds
    // this row's traffic and nothing from earlier rows.
    const int64_t since = static_cast<int64_t>(exchanges().size());
    const Outcome outcome = run(row.call);
    if (row.generalCode == 0) {
      EXPECT_FALSE(outcome.error) << why(outcome);
    } else {
      // Refused requests report the service's own status, -36, as the response code beneath the
      // general code. The two rows whose body ends after the type take this path.
      expectError(outcome.error, row.generalCode, -20011, -36);
    }
    EXPECT_EQ(outcome.thread, "URLSession");

    const Json list = exchanges(since);
    // Must stop the test on a mismatch, since back() on an empty list is undefined.
    ASSERT_EQ(list.size(), row.heartbeat ? 2u : 1u);
    if (row.heartbeat) {
      EXPECT_EQ(list[0]["kind"], "heartbeat");
    }
    // The heartbeat, where there is one, goes first, so the operation's own exchange is the last.
    const Json& exchange = list.back();
    EXPECT_EQ(exchange["requestType"], row.type);
    EXPECT_EQ(exchange["envelope"], row.isSigned ? "signed" : "unsigned");
    EXPECT_EQ(exchange["envelopeProblems"], Json::array());
    // A mutable copy is needed: looking up a missing key in it yields null and fails the check
    // below, while the same lookup in a const object is undefined.
    Json request = exchange["request"];
    EXPECT_TRUE(request["meta_header"].is_object());
    EXPECT_EQ(request.contains("security_header"), row.isSigned);
    if (row.isSigned) {
      EXPECT_EQ(exchange["signatureVerified"], true) << exchange["signatureReason"];
      EXPECT_EQ(exchange["otpVerified"], true) << exchange["otpReason"];
    }

    Json body = withoutHeaders(request);
    if (row.posture) {
      std::vector<std::string> keys;
      for (const auto& item : body.items()) keys.push_back(item.key());
      // The request type and the two posture keys make three. The check also keeps size() - 2
      // below from wrapping around.
      ASSERT_GE(keys.size(), 3u);
      // The two posture keys come last, the token (a five-part JWE) before its nonce.
      EXPECT_EQ(keys[keys.size() - 2], "posture");
      EXPECT_EQ(keys.back(), "nonce");
      const std::string token = body.value("posture", "");
      EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 4);
      EXPECT_EQ(body["nonce"], nonce);
      // Both keys have been checked, so they are removed and the rest can be compared as exact
      // text.
      body.erase("posture");
      body.erase("nonce");
    } else {
      EXPECT_FALSE(body.contains("posture"));
      EXPECT_FALSE(body.contains("nonce"));
    }
    // Ordered JSON keeps insertion order: the type goes first and update() appends the row's keys
    // after it. For get_device_info, whose row is an empty object, the whole text is
    // {"request_type":"get_device_info"}.
    Json expected = {{"request_type", row.type}};
    expected.update(row.body);
    EXPECT_EQ(body.dump(), expected.dump());  // the text, so the key order counts
  }

  // Which answers are checked: another signer's answer, with a success status, fails exactly the
  // checked ones.
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("other signer: ") + row.name);
    // The match names the operation's own type, so a heartbeat in front of it is answered as
    // usual. Status 0 makes the signer the one thing to object to: ignore_device without an
    // activation code, refused with -10010 in the first pass, must now succeed.
    script({{"match", row.type}, {"fault", "otherSigner"}, {"status", 0}});
    const Outcome outcome = run(row.call);
    if (row.checked) {
      expectError(outcome.error, -10006, -20012, std::nullopt);
    } else {
      EXPECT_FALSE(outcome.error) << why(outcome);
    }
  }
}

// Each of the four operations gets a heartbeat answer without a timestamp. The registration id
// reports location -20004, the other three -20014.
TEST_F(Requests, AFailedHeartbeatFailsWithItsLocationAndSendsNothing) {
  pairDevice();
  struct Row {
    const char* type;
    Call call;
    int64_t location;
  };
  // The id "x" needn't be a real encrypted one, because the request that would carry it is never
  // sent.
  const Row rows[] = {
      {"update_registration_id",
       op([](auto done) { manager().updateDeviceTokenWithEncCountRegId("x", "iPhone", done); }),
       -20004},
      {"get_device_info", op([](auto done) { manager().getDeviceInfoAndSync(done); }), -20014},
      {"get_api_token", op([](auto done) { manager().getApiTokenAndSync(done); }), -20014},
      {"validate_device_posture", validatePosture("echo-2"), -20014},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    const int64_t since = static_cast<int64_t>(exchanges().size());
    // A scripted fault is used up by one answer, so it is set again for each row.
    script({{"match", "heartbeat"}, {"fault", "noTimestamp"}});
    const Outcome outcome = run(row.call);
    EXPECT_FALSE(outcome.claims);
    EXPECT_EQ(outcome.echo, "");
    expectError(outcome.error, -10009, row.location, -23);
    // The underlying error names the operation that was abandoned and not the heartbeat. A missing
    // entry reads as null and so fails the comparison.
    EXPECT_EQ(outcome.error->underlying->userInfo.value("requestType", Json()),
              ZLMErrorBuilder::getRequestTypeNumberForName(row.type));
    drain();  // a request sent after the failure would show by now
    const Json list = exchanges(since);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["kind"], "heartbeat");
  }
  EXPECT_EQ(logged("Heartbeat FAILED for request type: validate_device_posture"), 1u);
}

// A status in the answer sets ignore_auth to 1 whether or not one is awaited. The delegate is told
// only if the waiting flag was set, and the flag is then cleared; an answer without a status
// leaves it set.
TEST_F(Requests, SessionInfoDeliversATokenStatusOnlyWhileOneIsAwaited) {
  pairDevice();
  session({{"sessionId", "S-plain"}, {"hostingAppData", {{"user", "u0"}}}});
  session({{"sessionId", "S-decided"},
           {"authenticationToken", "qr-2"},
           {"status", "APPROVED"},
           {"hostingAppData", {{"user", "u1"}, {"n", 2}}}});
  struct Case {
    const char* name;
    const char* sessionId;
    Json script;  // null: the service's own answer
    bool waiting;
    bool ignoreAuth;
    Json delivered;  // null: the facade is not told
    bool waitingAfter;
    const char* logLine;
  };
  // The two scripts work differently. With replaceClaims the service's own claims are dropped, so
  // the status DENIED comes without app data and an empty map is delivered. Without it the
  // scripted claim is laid over the service's own, so the status remains and just hosting_app_data
  // turns into a string: nothing is delivered, yet the wait still ends.
  const Case cases[] = {
      {"status while nothing is awaited", "S-decided", nullptr, false, true, nullptr, false, ""},
      {"status while awaited",
       "S-decided",
       nullptr,
       true,
       true,
       {{"user", "u1"}, {"n", 2}},
       false,
       "getSessionInfo sent sessionInfo to delegate"},
      {"status without hosting_app_data",
       "S-decided",
       {{"replaceClaims", true}, {"claims", {{"authentication_token_status", "DENIED"}}}},
       true,
       true,
       Json::object(),
       false,
       "getSessionInfo sent sessionInfo to delegate"},
      {"hosting_app_data that is no map",
       "S-decided",
       {{"claims", {{"hosting_app_data", "text"}}}},
       true,
       true,
       nullptr,
       false,
       "Error with hosting_app_data"},
      {"no status while awaited", "S-plain", nullptr, true, false, nullptr, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = delivered().size();
    // Two cases expect the same log line, so the check is for one more than before: the first
    // takes the count from 0 to 1, the second from 1 to 2.
    const size_t linesBefore = *c.logLine ? logged(c.logLine) : 0;
    if (!c.script.is_null()) {
      Json entry = c.script;
      entry["match"] = "get_session_info";
      script(entry);
    }
    // The flag lives in the shared manager and carries over from case to case, so it is set each
    // time, to false as well.
    manager().setWaitingForTokenStatus(c.waiting);
    const Outcome outcome =
        run(op([&](auto done) { manager().getSessionInfo(c.sessionId, "rand-2", false, done); }));
    ASSERT_TRUE(outcome.claims);
    EXPECT_FALSE(outcome.error);
    // An absent ignore_auth reads as null, which is what the case without a status expects.
    EXPECT_EQ(outcome.claims->value("ignore_auth", Json()), c.ignoreAuth ? Json(1) : Json());
    const auto now = delivered();
    if (c.delivered.is_null()) {
      EXPECT_EQ(now.size(), before);
    } else {
      ASSERT_EQ(now.size(), before + 1);
      EXPECT_EQ(now.back(), c.delivered);
    }
    EXPECT_EQ(manager().waitingForTokenStatus(), c.waitingAfter);
    if (*c.logLine) {
      EXPECT_EQ(logged(c.logLine), linesBefore + 1);
    }
  }
  // The last case leaves the flag set, and the manager is a shared instance that outlives this
  // test.
  manager().setWaitingForTokenStatus(false);

  // An error still completes with a map (the empty one) beside the error.
  script({{"match", "get_session_info"}, {"status", -36}});
  const Outcome failed =
      run(op([](auto done) { manager().getSessionInfo("S-plain", "r", false, done); }));
  EXPECT_EQ(failed.claims, Json::object());
  expectError(failed.error, -10010, -20011, -36);
}

// The device is paired first and then only its activation flag is switched, so the keys and the
// fingerprint are the same in both rounds and any difference comes from the flag.
TEST_F(Requests, PayloadResponseIsSignedAndCheckedOnlyForAPairedDevice) {
  pairDevice();
  manager().setPayLoadForServer(Json{{"deviceFp", fingerprint_}, {"random", "r-1"}});
  for (const bool paired : {true, false}) {
    SCOPED_TRACE(paired ? "paired" : "unpaired");
    if (paired) {
      ZLMDefaults::setUDActivated(std::string(Store::kActivatedValue));
    } else {
      ZLMDefaults::removeUDActivated();
    }
    // Makes sure the switch took effect; otherwise the round would test the wrong state.
    ASSERT_EQ(Zelmor::isDeviceActive(), paired);
    const Call call = op([](auto done) { manager().getPayloadFromServerCompletionBlock(done); });
    const Outcome outcome = run(call);
    EXPECT_FALSE(outcome.error);
    const Json sent = exchangesOf("get_payload_response").back();
    EXPECT_EQ(sent["envelope"], paired ? "signed" : "unsigned");
    EXPECT_EQ(sent["request"].contains("security_header"), paired);

    // No status is scripted, so the answer keeps the service's own content and just its signer is
    // wrong.
    script({{"match", "get_payload_response"}, {"fault", "otherSigner"}});
    const Outcome forged = run(call);
    if (paired) {
      expectError(forged.error, -10006, -20012, std::nullopt);
    } else {
      EXPECT_FALSE(forged.error);
      // The claims of the wrongly signed answer reach the caller, which shows that it was read and
      // not merely dropped without an error.
      EXPECT_EQ(forged.claims->value("response_status", Json()), 0);
    }
  }
}

// Runs the operation through a fixed sequence of answers. An answer without any status counts as
// success, and so does -21, by which the service unpairs the device.
TEST_F(Requests, IgnoreDeviceFailsOnlyWithAnError) {
  pairDevice();
  manager().setPayLoadForServer(Json{{"deviceFp", fingerprint_}, {"random", "r-9"}});
  struct Case {
    const char* name;
    Json script;  // null: the service's own answer
    std::optional<std::string> interval;
    int64_t generalCode;  // 0: no error
    int64_t location;
    std::optional<int64_t> responseCode;
  };
  // The order matters. The plain success must follow -27, because the check after the loop expects
  // the disabled mark to be gone, and -21 comes last because it deactivates the device.
  const Case cases[] = {
      {"app disabled", {{"status", -27}}, "2h", -10002, -20009, -27},
      {"the service's answer", nullptr, "2h", 0, 0, std::nullopt},
      {"no status at all", {{"replaceClaims", true}}, "2h", 0, 0, std::nullopt},
      {"the service refuses the interval", nullptr, "soon", -10010, -20011, -36},
      {"another status", {{"status", -38}}, "2h", -10019, -20011, -38},
      {"unpaired by the service", {{"status", -21}}, "-1", 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.script.is_null()) {
      Json entry = c.script;
      entry["match"] = "ignore_device";
      script(entry);
    }
    const Outcome outcome = run(ignoreDevice(c.interval, "123456789012"));
    if (c.generalCode == 0) {
      EXPECT_FALSE(outcome.error) << why(outcome);
    } else {
      expectError(outcome.error, c.generalCode, c.location, c.responseCode);
    }
  }
  EXPECT_EQ(ZLMDefaults::isAppDisabled(), std::nullopt);  // the success after -27 cleared it
  EXPECT_FALSE(Zelmor::isDeviceActive());                 // -21 deactivated the device
  // The service kept the last ignore it accepted.
  const Json ignores = records("ignores");
  ASSERT_TRUE(ignores.contains(fingerprint_));
  // The interval "soon" was refused and "-1" met the scripted -21, so neither may have replaced
  // the accepted "2h".
  EXPECT_EQ(ignores[fingerprint_]["ignore_interval"], "2h");
  EXPECT_EQ(ignores[fingerprint_]["random"], "r-9");
}

TEST_F(Requests, TheServiceAnswersTokensSessionsAndTheDeviceAsItsRecordsSay) {
  pairDevice();
  session({{"sessionId", "S-qr"},
           {"authenticationToken", "qr-3"},
           {"status", "PENDING_PUSH_VERIFICATION"},
           {"hostingAppData", {{"site", "web"}}}});

  // A token validates once.
  const Call validate = op([](auto done) { manager().validateAuthenticationToken("qr-3", done); });
  const Outcome first = run(validate);
  ASSERT_TRUE(first.claims) << why(first);
  EXPECT_EQ(first.claims->value("authentication_token_session_id", Json()), "S-qr");
  EXPECT_EQ(first.claims->value("authentication_token_status", Json()),
            "PENDING_PUSH_VERIFICATION");
  expectError(run(validate).error, -10020, -20011, -34);
  expectError(
      run(op([](auto done) { manager().validateAuthenticationToken("qr-unknown", done); })).error,
      -10015, -20011, -31);

  // The user's answer to the token session's push decides it.
  const Outcome answered = run(op([](auto done) {
    // The first flag is the one that arrives as from_banner; the service's record of this input is
    // checked for it below.
    manager().validateUserInput("S-qr", true, false, false, "approve", std::nullopt, std::nullopt,
                                done);
  }));
  ASSERT_TRUE(answered.claims);
  // The same session was PENDING_PUSH_VERIFICATION when its token was validated above, so the
  // change comes from this answer.
  EXPECT_EQ(answered.claims->value("authentication_token_status", Json()), "APPROVED");
  EXPECT_EQ(answered.claims->value("hosting_app_data", Json()), (Json{{"site", "web"}}));
  EXPECT_EQ(records("sessions")["S-qr"]["inputs"][0]["from_banner"], "true");

  // The registration id reaches the service readable.
  const auto serviceKey = ZLMSecurity::iOSPublicKeyWithB64(service_->serviceKey());
  // Encrypted for the service's key, so the plain id in its records proves that the service could
  // decrypt what the device sent.
  const auto encrypted = ZLMSecurity::encryptString("reg-token-xyz", *serviceKey);
  ASSERT_TRUE(encrypted);
  EXPECT_FALSE(run(op([&](auto done) {
                 manager().updateDeviceTokenWithEncCountRegId(*encrypted, "iPhone", done);
               })).error);
  EXPECT_EQ(records("registrations")[fingerprint_]["registrationId"], "reg-token-xyz");

  // The device's posture configuration and verdict, as the service keeps them, are stored.
  ASSERT_FALSE(
      control("POST", "/control/devicePosture",
              {{"fingerprint", fingerprint_},
               {"configuration", {{"account_id", "acc-1"}, {"validate_device_posture", 1}}},
               {"verdict", "deny"}})
          .is_null());
  EXPECT_FALSE(run(op([](auto done) { manager().getDeviceInfoAndSync(done); })).error);
  auto& activator = ZLMRootDetectionActivator::sharedInctance();
  // The verdict was given to the service alone, so the activator can have it only from the device
  // info answer.
  EXPECT_EQ(activator.isDeviceAprroved(), "deny");
  EXPECT_EQ(Zelmor::getValidateDevicePostureStatus(), 0u);
}

// Each case compares the service's analysis, its reason, the verdict the device then holds, and
// whether the service got as far as reading the token's content.
TEST_F(Requests, PostureValidationIsJudgedByTheServiceFromTheDecryptedToken) {
  pairDevice();
  auto& activator = ZLMRootDetectionActivator::sharedInctance();
  // A posture request of our own making, to show that the service reads what it judges.
  const auto forged = [](const std::string& posture, const std::string& nonce) -> Call {
    return op([posture, nonce](auto done) {
      // Sent directly through connectServerWithDict, so token and nonce can be paired in ways the
      // normal operation wouldn't produce.
      auto body = std::make_shared<Json>(Json{
          {"request_type", "validate_device_posture"}, {"posture", posture}, {"nonce", nonce}});
      manager().connectServerWithDict(body, true, false, done);
    });
  };
  struct Case {
    const char* name;
    bool rootDetection;
    Json verdict;  // what the service keeps for the device
    Call call;     // null: the operation
    const char* analysis;
    const char* reason;  // a part of the service's reason
    // Decryption and judgement are separate: the token sent with a wrong nonce is read and still
    // denied, while one that can't be decrypted leaves no document.
    bool readDocument;
  };
  // The fourth case joins a genuine token, fetched while this table is built, with a nonce of 32 x
  // characters, so it decrypts but doesn't match. The fifth does the reverse: the genuine nonce
  // with a token that has the five parts but no valid content.
  const Case cases[] = {
      {"a clean device", true, nullptr, nullptr, "approve", "", true},
      {"the service's verdict on the device", true, "deny", nullptr, "deny", "", true},
      {"no posture token without root detection", false, nullptr, nullptr, "deny",
       "no posture token", false},
      {"an analysis with another nonce", true, nullptr,
       forged(activator.posture(), std::string(32, 'x')), "deny", "nonce", true},
      {"a token that does not decrypt", true, nullptr, forged("a.b.c.d.e", activator.nonce()),
       "deny", "does not decrypt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each case, because the third switches it off and the later ones need it on again.
    Store::setRDActivated(c.rootDetection);
    // Posting the verdict each time, null included, keeps the "deny" of the second case from
    // deciding the later ones.
    ASSERT_FALSE(control("POST", "/control/devicePosture",
                         {{"fingerprint", fingerprint_}, {"verdict", c.verdict}})
                     .is_null());
    const Outcome outcome = run(c.call ? c.call : validatePosture("echo-3"));
    ASSERT_TRUE(outcome.claims) << why(outcome);
    // The forged requests don't go through validatePosture, so they have no echo to compare.
    if (!c.call) {
      EXPECT_EQ(outcome.echo, "echo-3");
    }
    EXPECT_EQ(outcome.claims->value("posture_analysis", Json()).value("analysis", Json()),
              c.analysis)
        << outcome.claims->dump();
    EXPECT_NE(outcome.claims->value("posture_reason", "").find(c.reason), std::string::npos)
        << outcome.claims->value("posture_reason", "");
    // The verdict of the answer is the device's stored one.
    EXPECT_EQ(activator.isDeviceAprroved(), c.analysis);
    const Json check = records("devicePosture").value(fingerprint_, Json::object());
    // Stays null when the service could not read the token, and the type below then falls back to
    // an empty string.
    const Json document = check.value("lastCheck", Json::object()).value("document", Json());
    EXPECT_EQ(document.is_object() ? document.value("type", "") : "", c.readDocument ? "ios" : "");
  }
}

// The one test here that doesn't pair first, since pairing would already have stored a key.
TEST_F(Requests, TheApiTokenAnswerBringsTheFirstServiceKey) {
  // No pairing: the device holds no service key yet.
  ASSERT_TRUE(storedServiceKey().empty());
  const Outcome outcome = run(op([](auto done) { manager().getApiTokenAndSync(done); }));
  ASSERT_TRUE(outcome.claims) << why(outcome);
  EXPECT_EQ(outcome.claims->value("public_key", ""), service_->serviceKey());
  // Compares the stored bytes with the decoded key. If decoding failed, the optional is empty and
  // equals no vector, so the check can't pass by accident.
  EXPECT_EQ(storedServiceKey(), ZLMSecurity::iOSPublicKeyWithB64(service_->serviceKey()));
  EXPECT_EQ(exchangesOf("get_api_token").back()["envelope"], "unsigned");
}

}  // namespace
}  // namespace zlm
