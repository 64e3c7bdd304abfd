// No secret reaches a log record, a console line, an error text or the uploaded log, along the
// whole roads against the local service: pairings (pushless with "enc_sid", with the onboard
// push handed in as a host hands in its notifications, and through the host's identity-provider
// step), pushes of every kind and the banner's answers, the host's signed requests, the
// passcodes handed out (the restrictive one included) and those the delegate hears, and an
// authentication token validated, answered and polled. Every secret the roads carried becomes a
// canary, read back from what the service recorded where it can be (its own psid, the passcodes
// it verified) rather than from our own code. Each test ends with the log upload; then one scan
// looks for every canary in every decrypted log record, console line, error description and the
// uploaded log text, and the library's logged copies of requests and answers are among them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Communication/ZLMCommunicationManager.h"
#include "Communication/ZLMOnboardingFlow.h"
#include "Helpers/ZLMPushManager.h"
#include "Security/ZLMSecurity.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "support/PushTest.h"
#include "zelmor/Zelmor.h"
#include "zelmor/ZelmorDelegate.h"
#include "zelmor/platform/Environment.h"
#include "zelmor/platform/Network.h"

namespace zlm {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Store = ZLMSecurityHeaderManagement;

// The claims under which an answer carries a secret.
const char* const kSecretKeys[] = {
    "otp", "sid", "enc_sid", "authentication_token", "activation_code", "activationCode"};

struct Canary {
  std::string name;
  std::string value;
};

struct Place {
  std::string where;
  std::string text;
};

struct PayloadOutcome {
  int64_t result = -99;
  std::optional<Error> error;
};

// The middle part of a compact token: the base64url text of its claims. "" for anything else.
std::string claimsPart(const Json& token) {
  if (!token.is_string()) return "";
  const std::string& text = token.get_ref<const std::string&>();
  const size_t first = text.find('.');
  const size_t second = first == std::string::npos ? first : text.find('.', first + 1);
  if (second == std::string::npos) return "";
  return text.substr(first + 1, second - first - 1);
}

// Whether `text` shows `secret`. A secret of digits only (a passcode) counts where it stands as
// a number of its own: six digits also occur inside timestamps and counters by chance, and a
// passcode that leaks stands apart ("otp":"12345678").
bool shows(std::string_view text, std::string_view secret) {
  const bool digits = std::all_of(secret.begin(), secret.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
  const auto isDigit = [&](size_t i) {
    return std::isdigit(static_cast<unsigned char>(text[i])) != 0;
  };
  for (size_t at = text.find(secret); at != std::string_view::npos;
       at = text.find(secret, at + 1)) {
    if (!digits) return true;
    const size_t end = at + secret.size();
    if ((at == 0 || !isDigit(at - 1)) && (end == text.size() || !isDigit(end))) return true;
  }
  return false;
}

class Secrets : public test::PushTest {
 protected:
  // Pushes are permitted (PushTest) and the device is online, so that the posture validation
  // of the restrictive passcode goes out; a delegate hears passcodes and token statuses.
  void SetUp() override {
    reachability_->setStatus(platform::Reachability::kReachableViaWiFi);
    env_.env().setReachability(reachability_);
    PushTest::SetUp();
    Zelmor::sharedInstance().setAppID(std::string("zelmor-test-app"));
    ZLMPushManager::sharedInstance().setMfaType(ZLMMfaTypeAutomatic);
    delegate_->didRefreshOneTimePasscode = [heard = heard_](const std::string& passcode) {
      std::lock_guard lock(heard->mutex);
      heard->passcodes.push_back(passcode);
    };
    delegate_->authenticationTokenStatus = [heard = heard_](std::optional<Json> info,
                                                            std::optional<Error> error) {
      std::lock_guard lock(heard->mutex);
      heard->tokenStatuses.push_back({std::move(info), std::move(error)});
    };
    Zelmor::setZelmorDelegate(delegate_);
  }

  void plant(const std::string& name, const std::optional<std::string>& value) {
    ASSERT_TRUE(value && !value->empty()) << "no value for the canary " << name;
    canaries_.push_back({name, *value});
  }

  void keep(const std::optional<Error>& error) {
    if (error) errors_.push_back(*error);
  }

  // Starts Zelmor::setServerPayload, or the identity-provider step that fetches one; the future
  // gives the first completion.
  std::future<PayloadOutcome> applyServerPayload(const std::optional<std::string>& token) {
    auto promise = std::make_shared<std::promise<PayloadOutcome>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto future = promise->get_future();
    auto completion = [promise, calls](int64_t result, std::optional<Json>,
                                       std::optional<Error> error) {
      if (calls->fetch_add(1) == 0) promise->set_value({result, std::move(error)});
    };
    if (token) {
      Zelmor::setServerPayload(*token, completion);
    } else {
      Zelmor::postIDPAuthenticationStepWithDataCenter(ZLMDataCenterTypeNA, completion);
    }
    return future;
  }

  PayloadOutcome await(std::future<PayloadOutcome>& future) {
    if (future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the server payload did not complete";
      return {};
    }
    PayloadOutcome outcome = future.get();
    keep(outcome.error);
    return outcome;
  }

  // Runs `start` and waits for its completion; keeps its error.
  void awaitError(const std::function<void(Zelmor::ErrorCompletion)>& start) {
    auto promise = std::make_shared<std::promise<std::optional<Error>>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    start([promise, calls](std::optional<Error> error) {
      if (calls->fetch_add(1) == 0) promise->set_value(std::move(error));
    });
    auto future = promise->get_future();
    if (future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "no completion";
      return;
    }
    keep(future.get());
  }

  // The server payload and the code it carries, both canaries: a logged token shows the code
  // only base64url-encoded. `extra` goes into the request (the identity-provider flag, say).
  std::string issuePairing(const std::string& code, const std::string& pairType,
                           const Json& extra = Json::object()) {
    Json request = {{"pairingStatus", 1}, {"pairType", pairType}, {"activationCode", code}};
    request.update(extra);
    const Json issued = issueServerPayload(request);
    EXPECT_EQ(issued.value("activationCode", Json()), code);
    plant("activation code", code);
    plant("server payload (carries the activation code)", claimsPart(issued["serverPayload"]));
    return issued.value("serverPayload", std::string());
  }

  // Every secret that went over the wire, as the service recorded it: each security header's
  // passcode (the log upload's included), the passcode of "test_otp", every secret claim of an
  // answer, and the encoded claims of each signed request and of each answer that carries a
  // secret.
  void plantFromExchanges() {
    for (const Json& e : exchanges()) {
      if (e.value("kind", Json()) == "heartbeat") continue;
      const std::string type = e.value("requestType", std::string("?"));
      const Json request = e.value("request", Json::object());
      Json header;
      if (request.is_object()) {
        header = request.value("security_header", request.value("sheader", Json()));
      }
      if (header.is_object() && header.contains("otp")) {
        plant("passcode in the security header of " + type, header["otp"].get<std::string>());
        EXPECT_EQ(e["otpVerified"], true) << type << ": " << e["otpReason"];
      }
      if (type == "test_otp") plant("passcode of test_otp", request.value("otp", std::string()));
      if (e.value("envelope", Json()) == "signed") {
        plant("signed body of " + type, claimsPart(e["body"]));
      }
      const Json answer = e.value("answer", Json());
      const Json claims = answer.is_object() ? answer.value("claims", Json()) : Json();
      if (!claims.is_object()) continue;
      for (const char* key : kSecretKeys) {
        const auto found = claims.find(key);
        if (found == claims.end() || !found->is_string()) continue;
        plant(std::string(key) + " of the " + type + " answer", found->get<std::string>());
        plant("answer token of " + type + " (carries " + key + ")", claimsPart(answer["body"]));
      }
    }
  }

  // The device's private key: a stretch of its DER in Base64 (coreutils' encoder) and in hex,
  // taken from its first prime, far behind the modulus that the public key shows.
  // The Base64 stretch lies inside one 64-character line, so a PEM text shows it too.
  void plantPrivateKey() {
    const auto key = ZLMSecurity::getPrivateKeyRef();
    ASSERT_TRUE(key);
    // The pair every pairing of the test provisioned, so no earlier key went unscanned.
    for (const Json& provision : requestsOf("provision")) {
      EXPECT_EQ(Json(ZLMSecurity::publicKeyString().value_or("")), provision["public_key"]);
    }
    ASSERT_GT(key->der.size(), 1100u);
    const std::string base64 =
        test::run("base64 -w0", std::string(key->der.begin(), key->der.end()));
    ASSERT_GT(base64.size(), 880u);
    plant("device private key, Base64 of its DER", base64.substr(832, 48));
    plant("device private key, hex of its DER",
          test::toHex({key->der.begin(), key->der.end()}).substr(1248, 64));
  }

  // The passcode the host shows its user; the service's passcode check (the host backend's)
  // accepts it, so it is the live one.
  void plantNextPasscode() {
    const std::optional<std::string> passcode = Zelmor::getNextOneTimePasscode();
    ASSERT_TRUE(passcode && passcode->size() == 6u) << passcode.value_or("none");
    const Json check = control("POST", "/control/passcode",
                               {{"fingerprint", *Store::getDeviceFP()}, {"otp", *passcode}});
    EXPECT_EQ(check.value("accepted", Json()), true) << check.dump();
    plant("passcode from getNextOneTimePasscode", passcode);
  }

  // The psid that the service gave the device, which the device must hold now.
  void plantServicePsid() {
    const auto devices = service_->devices();
    ASSERT_TRUE(devices.value);
    for (const Json& d : *devices.value) {
      if (d.value("fingerprint", Json()) != *Store::getDeviceFP()) continue;
      EXPECT_EQ(Json(test::textOf(Store::getPsid()).value_or("")), d["psid"]);
      plant("psid", d.value("psid", std::string()));
      return;
    }
    ADD_FAILURE() << "the service does not know the device";
  }

  // Uploads the logs as a host does for support and gives the upload as the service recorded
  // it; the records that went up are erased here.
  Json uploadLogs() {
    const int64_t since = exchangeCount();
    auto promise = std::make_shared<std::promise<std::optional<Error>>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    Zelmor::sendLogs([promise, calls](std::optional<std::string>, std::optional<Error> error) {
      if (calls->fetch_add(1) == 0) promise->set_value(std::move(error));
    });
    auto future = promise->get_future();
    if (future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "sendLogs did not complete";
      return Json::object();
    }
    const std::optional<Error> error = future.get();
    keep(error);
    EXPECT_FALSE(error) << error->description();
    const Json uploads = exchangesOf("send_logs", since);
    EXPECT_EQ(uploads.size(), 1u);
    return uploads.empty() ? Json::object() : uploads[0];
  }

  // Ends every test: uploads the logs, takes in every secret the exchanges and the delegate
  // saw, and scans every place the library writes text to for every canary. The places: the
  // decrypted log records (those that went up, as the service read them from the upload, and
  // those written since), the console, the error descriptions, and the service's own finding on
  // the uploaded text. Among the records are the logged copies of every request and answer.
  void expectNoSecretShown() {
    const std::vector<std::string> before = test::readLogRecords(env_.logFolder());
    const Json upload = uploadLogs();
    ASSERT_EQ(upload.value("zip", Json::object()).value("valid", false), true) << upload.dump();
    const std::string uploaded = upload.value("logText", std::string());
    EXPECT_GE(upload.value("logRecords", 0), static_cast<int64_t>(before.size()));
    for (const Json& problem : upload.value("envelopeProblems", Json::array())) {
      EXPECT_EQ(problem.get<std::string>().find("secret"), std::string::npos)
          << "the service found a secret it knows in the upload: " << problem;
    }
    plantFromExchanges();
    {
      std::lock_guard lock(heard_->mutex);
      for (const std::string& passcode : heard_->passcodes) {
        plant("passcode the delegate heard", passcode);
      }
      for (const auto& status : heard_->tokenStatuses) keep(status.error);
    }

    std::vector<Place> places;
    const std::vector<std::string> records = test::readLogRecords(env_.logFolder());
    for (const auto* list : {&before, &records}) {
      for (size_t i = 0; i < list->size(); ++i) {
        EXPECT_NE((*list)[i], "<undecryptable>") << "log record " << i << " cannot be scanned";
        places.push_back(
            {(list == &before ? "log record " : "log record after the upload ") + std::to_string(i),
             (*list)[i]});
      }
    }
    places.push_back({"the uploaded log text", uploaded});
    const std::vector<std::string> lines = env_.console->lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      places.push_back({"console line " + std::to_string(i), lines[i]});
    }
    for (size_t i = 0; i < errors_.size(); ++i) {
      places.push_back({"error " + std::to_string(i), errors_[i].description()});
    }
    ASSERT_GT(before.size(), 10u);
    expectLoggedCopiesOfEveryExchange(before);
    // The scan sees what the records say: the fingerprint, no secret, is in the request copies.
    EXPECT_TRUE(std::any_of(places.begin(), places.end(),
                            [&](const Place& p) { return shows(p.text, *Store::getDeviceFP()); }));
    for (const Canary& canary : canaries_) {
      for (const Place& place : places) {
        EXPECT_FALSE(shows(place.text, canary.value))
            << canary.name << " (" << canary.value << ") in " << place.where << ": " << place.text;
      }
    }
  }

  // The request log is part of the scan: each request type sent has its logged copy among
  // `records`, and so has each answer it got.
  void expectLoggedCopiesOfEveryExchange(const std::vector<std::string>& records) {
    const auto holds = [&](const std::string& a, const std::string& b) {
      return std::any_of(records.begin(), records.end(), [&](const std::string& r) {
        return r.find(a) != std::string::npos && r.find(b) != std::string::npos;
      });
    };
    for (const Json& e : exchanges()) {
      if (e.value("kind", Json()) != "request") continue;
      const std::string type = e.value("requestType", std::string());
      EXPECT_TRUE(holds("filterred JSON: ", "\"request_type\":\"" + type + "\""))
          << "no logged copy of a " << type << " request";
      const Json answer = e.value("answer", Json());
      if (answer.is_object() && answer.value("claims", Json()).is_object()) {
        EXPECT_TRUE(holds(" response from server URL: ", " for " + type + ": "))
            << "no logged copy of the answer to " << type;
      }
    }
  }

  // A tap on a button of the library's banner; keeps its error.
  void tap(const std::string& identifier, const Json& userInfo) {
    awaitError([&](Zelmor::ErrorCompletion done) {
      Zelmor::handleActionWithIdentifier(identifier, userInfo, std::move(done));
    });
  }

  // Hands in the next push for this host; keeps its error.
  test::PushHost::Handled deliverPush() {
    test::PushHost::Handled handled = host_->deliverNext();
    keep(handled.error);
    return handled;
  }

  std::shared_ptr<platform::FixedReachability> reachability_ =
      std::make_shared<platform::FixedReachability>();
  std::shared_ptr<ZelmorDelegate> delegate_ = std::make_shared<ZelmorDelegate>();
  // Shared with the delegate's members, which run on the library's threads.
  struct Heard {
    std::mutex mutex;
    std::vector<std::string> passcodes;  // guarded by mutex
    struct TokenStatus {
      std::optional<Json> sessionInfo;
      std::optional<Error> error;
    };
    std::vector<TokenStatus> tokenStatuses;  // guarded by mutex
  };
  const std::shared_ptr<Heard> heard_ = std::make_shared<Heard>();
  std::vector<Canary> canaries_;
  std::vector<Error> errors_;
};

// Three rounds with one code: the service refuses the verify, then the test_otp (after the
// device took its psid from "enc_sid"), then the pairing goes through.
TEST_F(Secrets, APushlessPairingThroughTheServerPayloadShowsNoSecret) {
  allowPush(false);
  ASSERT_TRUE(Zelmor::generatePayload().value);
  const std::string payload = issuePairing("QK7CANARY9X2", "pushless");
  struct Round {
    const char* what;
    Json script;  // null: the service's own answers
    int64_t result;
    bool error;
  };
  const Round rounds[] = {
      {"verify refused", {{"match", "verify_activation_code"}, {"status", -36}}, 0, true},
      {"test_otp refused", {{"match", "test_otp"}, {"status", -36}}, 0, true},
      {"paired", nullptr, 3, false},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.what);
    if (!round.script.is_null()) script(round.script);
    auto future = applyServerPayload(payload);
    const PayloadOutcome outcome = await(future);
    EXPECT_EQ(outcome.result, round.result);
    EXPECT_EQ(outcome.error.has_value(), round.error)
        << (outcome.error ? outcome.error->description() : "");
    // The psid of a pairing that failed after "provision" is a secret as well.
    if (const auto psid = test::textOf(Store::getPsid())) {
      plant(std::string("psid after ") + round.what, psid);
    }
  }
  ASSERT_TRUE(Zelmor::isDeviceActive());
  EXPECT_EQ(requestsOf("provision").size(), 2u);
  plantServicePsid();
  plantPrivateKey();
  plantNextPasscode();
  EXPECT_GE(logged("Server Payload: "), 3u);
  EXPECT_EQ(logged("Started testOTP"), 2u);
  EXPECT_EQ(logged("Error: Error Domain="), 2u);
  expectNoSecretShown();
}

// The psid comes in the onboard push; a push for another pairing, with a psid of its own, comes
// first and must be ignored without a trace.
TEST_F(Secrets, APushPairingThroughTheServerPayloadShowsNoSecret) {
  ZLMPushManager::sharedInstance().setPushTokenStr(std::string(kRegistrationId));
  ASSERT_TRUE(Zelmor::generatePayload().value);
  const std::string payload = issuePairing("PW3CANARY5M8", "push");
  auto future = applyServerPayload(payload);

  // The service sends the onboard push to the registration id that "provision" carried.
  const std::optional<Json> userInfo = host_->nextPush();
  ASSERT_TRUE(userInfo);
  const Json push = Json::parse(userInfo->value("zelmorsdk", std::string()), nullptr, false);
  ASSERT_TRUE(push.is_object()) << userInfo->dump();
  const Json verify = exchangesOf("verify_activation_code");
  ASSERT_EQ(verify.size(), 1u);
  EXPECT_EQ(push.value("session_id", Json()), verify[0]["answer"]["claims"]["session_id"]);
  plant("psid in the onboard push", push.value("sid", std::string()));
  const std::string foreignSid = "f0e1d2c3b4a5968778695a4b3c2d1e0f";
  plant("psid in another pairing's push", foreignSid);

  // Both handed in as the host hands in its notifications; each logs what it received.
  const Json foreign = {
      {"aps", Json::object()},
      {"zelmorsdk",
       Json{{"msg_type", "onboard"}, {"session_id", "pair-someone-else"}, {"sid", foreignSid}}
           .dump()}};
  for (const Json& notification : {foreign, *userInfo}) {
    const test::PushHost::Handled handled = host_->handIn(notification);
    keep(handled.error);
    EXPECT_FALSE(handled.error);
  }

  const PayloadOutcome outcome = await(future);
  EXPECT_EQ(outcome.result, 3);
  EXPECT_FALSE(outcome.error) << outcome.error->description();
  ASSERT_TRUE(Zelmor::isDeviceActive());
  EXPECT_EQ(Store::getDeviceToken(), std::optional<std::string>(kRegistrationId));
  plantServicePsid();
  plantPrivateKey();
  plantNextPasscode();
  EXPECT_GE(logged("Server Payload: "), 1u);
  EXPECT_EQ(logged("Started testOTP"), 1u);
  EXPECT_EQ(logged("didReceiveRemoteNotification userInfo: "), 2u);
  expectNoSecretShown();
}

// The host's identity-provider step: the service hands the server payload, and with it the
// activation code, to the device in its answer to "get_payload_response".
TEST_F(Secrets, APairingThroughTheIdentityProviderStepShowsNoSecret) {
  allowPush(false);
  ASSERT_TRUE(Zelmor::generatePayload().value);
  issuePairing("ID4CANARY8K1", "pushless", {{"idp", true}});
  auto future = applyServerPayload(std::nullopt);
  const PayloadOutcome outcome = await(future);
  EXPECT_EQ(outcome.result, 3);
  EXPECT_FALSE(outcome.error) << outcome.error->description();
  ASSERT_TRUE(Zelmor::isDeviceActive());
  EXPECT_EQ(requestsOf("get_payload_response").size(), 1u);
  plantServicePsid();
  plantPrivateKey();
  plantNextPasscode();
  EXPECT_EQ(logged("postIDPAuthenticationStepWithDataCenter"), 1u);
  expectNoSecretShown();
}

// An authentication token that validates once, is refused the second time, and whose session is
// polled to its end; an unknown token and a refused poll give error texts too; the user answers
// a token session that the host validated, and a selection of nothing is refused.
TEST_F(Secrets, AnAuthenticationTokenShowsNeitherInValidationNorInTheAnswerNorInPolling) {
  pairDevice();
  allowPush(false);
  plant("psid", test::textOf(Store::getPsid()));
  const std::string token = "qr-canary-4b1e9d27c6a08f35";
  const std::string unknown = "qr-canary-unknown-93d0c5a1";
  const std::string answered = "qr-canary-answered-61f0b7e2";
  plant("authentication token", token);
  plant("unknown authentication token", unknown);
  plant("authentication token of the answered session", answered);
  ASSERT_FALSE(control("POST", "/control/session",
                       {{"sessionId", "TS-1"},
                        {"authenticationToken", token},
                        {"decideAfterPolls", 1},
                        {"hostingAppData", {{"site", "web"}}}})
                   .is_null());
  ASSERT_FALSE(control("POST", "/control/session",
                       {{"sessionId", "TS-2"}, {"authenticationToken", "qr-other-token"}})
                   .is_null());
  ASSERT_FALSE(control("POST", "/control/session",
                       {{"sessionId", "TS-3"},
                        {"authenticationToken", answered},
                        {"status", "APPROVED"},
                        {"hostingAppData", {{"site", "shop"}}}})
                   .is_null());

  auto& manager = ZLMCommunicationManager::sharedInstance();
  using Answer = std::pair<std::optional<Json>, std::optional<Error>>;
  const auto validate = [&](const std::string& text) -> Answer {
    auto done = std::make_shared<std::promise<Answer>>();
    auto future = done->get_future();
    manager.validateAuthenticationToken(
        text, [done](std::optional<Json> claims, std::optional<Error> error) {
          done->set_value({std::move(claims), std::move(error)});
        });
    if (future.wait_for(45s) != std::future_status::ready) {
      ADD_FAILURE() << "validateAuthenticationToken did not complete";
      return {};
    }
    Answer answer = future.get();
    keep(answer.second);
    return answer;
  };
  const auto first = validate(token);
  ASSERT_TRUE(first.first) << first.second->description();
  EXPECT_EQ(first.first->value("authentication_token_session_id", Json()), "TS-1");
  expectError(validate(token).second, -10020, -20011, -34, "validated before");
  expectError(validate(unknown).second, -10015, -20011, -31, "unknown token");

  const auto statusesHeard = [&] {
    std::lock_guard lock(heard_->mutex);
    return heard_->tokenStatuses.size();
  };
  manager.authenticationTokenInfoSwitch("TS-1");
  drain();
  ASSERT_EQ(statusesHeard(), 1u);
  {
    std::lock_guard lock(heard_->mutex);
    EXPECT_EQ(heard_->tokenStatuses[0].sessionInfo, (Json{{"site", "web"}}));
  }
  // A refused poll: the error builder logs the error's description, and so does the polling
  // once it has ended the wait.
  const size_t refusalsLogged = logged("Code=-10015");
  script({{"match", "get_authentication_token_info"}, {"status", -31}});
  manager.authenticationTokenInfoSwitch("TS-2");
  drain();
  EXPECT_FALSE(manager.waitingForTokenStatus());
  EXPECT_GE(logged("Code=-10015"), refusalsLogged + 2);

  // The host validates a token of a decided session and sends the user's answer to it.
  Zelmor::validateAuthenticationToken(answered);
  drain();
  {
    std::lock_guard lock(heard_->mutex);
    ASSERT_TRUE(
        std::any_of(heard_->tokenStatuses.begin(), heard_->tokenStatuses.end(), [](const auto& s) {
          return s.sessionInfo == Json{{"site", "shop"}};
        }));
  }
  ASSERT_EQ(Zelmor::sharedInstance().sessionId(), "TS-3");
  awaitError([](Zelmor::ErrorCompletion done) {
    Zelmor::setAuthenticationUserSelection(
        ZLMUserSelectionObject(ZLMActionApprove, ZLMUserSelectionObject::kNotSet), std::move(done));
  });
  EXPECT_EQ(requestsOf("validate_user_input").size(), 1u);
  awaitError([](Zelmor::ErrorCompletion done) {
    Zelmor::setAuthenticationUserSelection(
        ZLMUserSelectionObject(ZLMUserSelectionObject::kNotSet, ZLMUserSelectionObject::kNotSet),
        std::move(done));
  });

  plantPrivateKey();
  plantNextPasscode();
  EXPECT_EQ(requestsOf("get_authentication_token_info").size(), 2u);
  EXPECT_EQ(logged("Finished Token Info Polling with status:APPROVED"), 1u);
  EXPECT_EQ(errors_.size(), 3u) << "validated before, unknown token, nothing selected";
  expectNoSecretShown();
}

// Everything a paired device does outside pairing and tokens: pushes of every kind handed in
// (a stray onboard push with a psid of its own among them) and the banner's answers, the
// host's own signed requests (one refused), a new registration id, the restrictive passcode
// granted and refused, and the passcodes the delegate hears meanwhile.
TEST_F(Secrets, PushesBannerAnswersSignedRequestsAndPasscodesShowNoSecret) {
  startLibrary();
  pairDevice();
  // Requests then carry the posture token, which the service judges.
  Zelmor::setRootDetection(true, ZLMDataCenterTypeNA, nullptr);
  plant("psid", test::textOf(Store::getPsid()));
  // As a pairing through a server payload leaves it, for the ignore request.
  const std::string code = "IG5CANARY7Q3";
  Zelmor::sharedInstance().setActivationCode(code);
  plant("activation code", code);
  // Before a stored organisation requires posture validation, which withholds it.
  plantNextPasscode();

  const auto authPush = [&](const std::string& session) {
    sendPush({{"kind", "auth"},
              {"sessionId", session},
              {"fingerprint", fingerprint_},
              {"restriction", "r"},
              {"hostingAppData", {{"site", "bank"}}},
              {"clientContext", "Firefox on Linux"}});
    const std::optional<Json> push = host_->nextPush();
    if (!push) return Json();
    const test::PushHost::Handled handled = host_->handIn(*push);
    keep(handled.error);
    EXPECT_EQ(handled.result, ZLMRemoteNotificationResultAuthenticationRequest);
    return *push;
  };
  const auto restrictive = [&]() -> std::pair<std::string, int64_t> {
    auto promise = std::make_shared<std::promise<std::pair<std::string, int64_t>>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    Zelmor::getNextRestrictiveOneTimePasscode(
        [this, promise, calls](std::string passcode, int64_t result, std::optional<Error> error) {
          if (calls->fetch_add(1) != 0) return;
          keep(error);  // read only after the wait below
          promise->set_value({std::move(passcode), result});
        });
    auto future = promise->get_future();
    if (future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "no completion";
      return {"", -1};
    }
    return future.get();
  };
  const auto posture = [&](const Json& verdict) {
    ASSERT_FALSE(
        control("POST", "/control/devicePosture",
                {{"fingerprint", fingerprint_},
                 {"configuration", {{"account_id", "acct-1"}, {"validate_device_posture", 1}}},
                 {"verdict", verdict}})
            .is_null());
  };

  struct Road {
    const char* what;
    std::function<void()> drive;
  };
  const Road roads[] = {
      {"an authentication push approved from its banner",
       [&] {
         const Json push = authPush("S-approve");
         tap("Authenticate", push);
         EXPECT_EQ(sessionInputs("S-approve").size(), 1u);
       }},
      {"an authentication push denied from its banner",
       [&] {
         const Json push = authPush("S-deny");
         tap("Cancel", push);
         EXPECT_EQ(sessionInputs("S-deny").size(), 1u);
       }},
      {"a silent push",
       [&] {
         sendPush({{"kind", "silent"}, {"sessionId", "S-approve"}});
         EXPECT_EQ(deliverPush().result, ZLMRemoteNotificationResultNone);
       }},
      {"a cancel push",
       [&] {
         sendPush({{"kind", "cancel"}, {"sessionId", "S-deny"}});
         EXPECT_EQ(deliverPush().result, ZLMRemoteNotificationResultAuthenticationCancelled);
       }},
      {"an onboard push no pairing waits for",
       [&] {
         const std::string stray = "9c8b7a6f5e4d3c2b1a0f9e8d7c6b5a49";
         plant("psid of a stray onboard push", stray);
         sendPush({{"kind", "onboard"}, {"sessionId", "P-stray"}, {"sid", stray}});
         EXPECT_EQ(deliverPush().result, ZLMRemoteNotificationResultNone);
       }},
      {"the host's signed requests, one refused",
       [&] {
         Zelmor& zelmor = Zelmor::sharedInstance();
         awaitError([&](Zelmor::ErrorCompletion done) { zelmor.getDeviceInfo(std::move(done)); });
         awaitError([&](Zelmor::ErrorCompletion done) { zelmor.getApiToken(std::move(done)); });
         awaitError([&](Zelmor::ErrorCompletion done) {
           zelmor.ignoreDeviceWithInterval(std::string("2h"), std::move(done));
         });
         script({{"match", "get_device_info"}, {"status", -36}});
         const size_t before = errors_.size();
         awaitError([&](Zelmor::ErrorCompletion done) { zelmor.getDeviceInfo(std::move(done)); });
         EXPECT_EQ(errors_.size(), before + 1) << "the refusal";
       }},
      {"a new registration id",
       [&] {
         const int64_t since = exchangeCount();
         Zelmor::setRemoteNotificationsDeviceToken(test::fromHex(kRegistrationId));
         drain();
         EXPECT_EQ(exchangesOf("update_registration_id", since).size(), 1u);
       }},
      {"the restrictive passcode, granted and refused",
       [&] {
         posture(nullptr);  // the service judges the posture itself, and approves
         awaitError([](Zelmor::ErrorCompletion done) {
           Zelmor::sharedInstance().getDeviceInfo(std::move(done));
         });
         ASSERT_EQ(Zelmor::getValidateDevicePostureStatus(), 0u);
         const auto granted = restrictive();
         EXPECT_EQ(granted.second, ZLMRestrictivePasscodeGranted);
         plant("restrictive passcode", granted.first);
         posture("deny");
         const auto refused = restrictive();
         EXPECT_EQ(refused.second, ZLMRestrictivePasscodeNotApproved);
       }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.what);
    road.drive();
  }
  EXPECT_EQ(host_->extraCompletions(), 0);
  {
    std::lock_guard lock(heard_->mutex);
    EXPECT_GE(heard_->passcodes.size(), 8u) << "the delegate hears the signed requests' passcodes";
  }
  plantPrivateKey();
  expectNoSecretShown();
}

}  // namespace
}  // namespace zlm
