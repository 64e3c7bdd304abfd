// No secret reaches a log record, a console line or an error text, along the whole roads against
// the local service: pairings through the server payload (pushless with "enc_sid", and with the
// onboard push), the passcodes handed out, and an authentication token validated and polled.
// Every secret the roads carried becomes a canary, read back from what the service recorded
// where it can be (its own psid, the passcodes it verified) rather than from our own code; then
// every decrypted log record, console line and error description is scanned for every canary.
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
#include "support/ServiceTest.h"
#include "zelmor/Zelmor.h"
#include "zelmor/ZelmorDelegate.h"
#include "zelmor/platform/Environment.h"

namespace zlm {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Store = ZLMSecurityHeaderManagement;

constexpr char kRegistrationId[] =
    "5e1f0a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7";
// The claims under which an answer carries a secret.
const char* const kSecretKeys[] = {
    "otp", "sid", "enc_sid", "authentication_token", "activation_code", "activationCode"};

struct Canary {
  std::string name;
  std::string value;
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

class Secrets : public test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    Zelmor::sharedInstance().setAppID(std::string("zelmor-test-app"));
    ZLMPushManager::sharedInstance().setMfaType(ZLMMfaTypeAutomatic);
  }

  void plant(const std::string& name, const std::optional<std::string>& value) {
    ASSERT_TRUE(value && !value->empty()) << "no value for the canary " << name;
    canaries_.push_back({name, *value});
  }

  void keep(const std::optional<Error>& error) {
    if (error) errors_.push_back(*error);
  }

  void permitPush(bool on) {
    env_.push->setRegistered(on);
    env_.push->setAuthorizationStatus(on ? platform::PushPermissionProvider::kAuthorized
                                         : platform::PushPermissionProvider::kDenied);
  }

  // Starts Zelmor::setServerPayload; the future gives its first completion.
  std::future<PayloadOutcome> applyServerPayload(const std::string& token) {
    auto promise = std::make_shared<std::promise<PayloadOutcome>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto future = promise->get_future();
    Zelmor::setServerPayload(
        token, [promise, calls](int64_t result, std::optional<Json>, std::optional<Error> error) {
          if (calls->fetch_add(1) == 0) promise->set_value({result, std::move(error)});
        });
    return future;
  }

  PayloadOutcome await(std::future<PayloadOutcome>& future) {
    if (future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "setServerPayload did not complete";
      return {};
    }
    PayloadOutcome outcome = future.get();
    keep(outcome.error);
    return outcome;
  }

  // The server payload and the code it carries, both canaries: a logged token shows the code
  // only base64url-encoded.
  std::string issuePairing(const std::string& code, const std::string& pairType) {
    const Json issued = issueServerPayload(
        {{"pairingStatus", 1}, {"pairType", pairType}, {"activationCode", code}});
    EXPECT_EQ(issued.value("activationCode", Json()), code);
    plant("activation code", code);
    plant("server payload (carries the activation code)", claimsPart(issued["serverPayload"]));
    return issued.value("serverPayload", std::string());
  }

  // Every secret that went over the wire, as the service recorded it: each security header's
  // passcode, the passcode of "test_otp", every secret claim of an answer, and the encoded
  // claims of each signed request and of each answer that carries a secret.
  void plantFromExchanges() {
    for (const Json& e : exchanges()) {
      if (e.value("kind", Json()) == "heartbeat") continue;
      const std::string type = e.value("requestType", std::string("?"));
      const Json request = e.value("request", Json::object());
      const Json header = request.is_object() ? request.value("security_header", Json()) : Json();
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

  // Scans every decrypted log record, console line and error description for every canary.
  void expectNoSecretShown() {
    struct Place {
      std::string where;
      std::string text;
    };
    std::vector<Place> places;
    const std::vector<std::string> records = test::readLogRecords(env_.logFolder());
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_NE(records[i], "<undecryptable>") << "log record " << i << " cannot be scanned";
      places.push_back({"log record " + std::to_string(i), records[i]});
    }
    const std::vector<std::string> lines = env_.console->lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      places.push_back({"console line " + std::to_string(i), lines[i]});
    }
    for (size_t i = 0; i < errors_.size(); ++i) {
      places.push_back({"error " + std::to_string(i), errors_[i].description()});
    }
    ASSERT_GT(records.size(), 10u);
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

  std::vector<Canary> canaries_;
  std::vector<Error> errors_;
};

// Three rounds with one code: the service refuses the verify, then the test_otp (after the
// device took its psid from "enc_sid"), then the pairing goes through.
TEST_F(Secrets, APushlessPairingThroughTheServerPayloadShowsNoSecret) {
  permitPush(false);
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
  plantFromExchanges();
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
  permitPush(true);
  ZLMPushManager::sharedInstance().setPushTokenStr(std::string(kRegistrationId));
  ASSERT_TRUE(Zelmor::generatePayload().value);
  const std::string payload = issuePairing("PW3CANARY5M8", "push");
  auto future = applyServerPayload(payload);

  std::string session;
  ASSERT_TRUE(waitFor([&] {
    const Json verify = exchangesOf("verify_activation_code");
    if (verify.empty() || !verify[0]["answer"].is_object()) return false;
    session = verify[0]["answer"]["claims"].value("session_id", std::string());
    return true;
  }));
  Json userInfo;
  Json push;
  ASSERT_TRUE(waitFor([&] {
    const auto list = service_->pushes();
    if (!list.value) return false;
    for (const Json& p : (*list.value)["pushes"]) {
      const Json text = p["payload"].value("zelmorsdk", Json());
      if (!text.is_string()) continue;
      const Json parsed = Json::parse(text.get<std::string>(), nullptr, false);
      if (parsed.is_object() && parsed.value("session_id", Json()) == session) {
        userInfo = p["payload"];
        push = parsed;
        return true;
      }
    }
    return false;
  })) << "no onboard push for "
      << session;
  plant("psid in the onboard push", push.value("sid", std::string()));
  const std::string foreignSid = "f0e1d2c3b4a5968778695a4b3c2d1e0f";
  plant("psid in another pairing's push", foreignSid);

  // Both handed in as the host hands in its notifications; each logs what it received.
  const Json foreign = {
      {"aps", Json::object()},
      {"zelmorsdk",
       Json{{"msg_type", "onboard"}, {"session_id", "pair-someone-else"}, {"sid", foreignSid}}
           .dump()}};
  for (const Json& notification : {foreign, userInfo}) {
    std::promise<void> handled;
    Zelmor::handleRemoteNotification(notification, [&handled](int64_t, auto, auto, auto error) {
      EXPECT_FALSE(error);
      handled.set_value();
    });
    ASSERT_EQ(handled.get_future().wait_for(30s), std::future_status::ready);
  }

  const PayloadOutcome outcome = await(future);
  EXPECT_EQ(outcome.result, 3);
  EXPECT_FALSE(outcome.error) << outcome.error->description();
  ASSERT_TRUE(Zelmor::isDeviceActive());
  EXPECT_EQ(Store::getDeviceToken(), std::optional<std::string>(kRegistrationId));
  plantServicePsid();
  plantFromExchanges();
  plantPrivateKey();
  plantNextPasscode();
  EXPECT_GE(logged("Server Payload: "), 1u);
  EXPECT_EQ(logged("Started testOTP"), 1u);
  EXPECT_EQ(logged("didReceiveRemoteNotification userInfo: "), 2u);
  expectNoSecretShown();
}

// An authentication token that validates once, is refused the second time, and whose session is
// polled to its end; an unknown token and a refused poll give error texts too.
TEST_F(Secrets, AnAuthenticationTokenShowsNeitherInValidationNorInPolling) {
  pairDevice();
  permitPush(false);
  plant("psid", test::textOf(Store::getPsid()));
  const std::string token = "qr-canary-4b1e9d27c6a08f35";
  const std::string unknown = "qr-canary-unknown-93d0c5a1";
  plant("authentication token", token);
  plant("unknown authentication token", unknown);
  ASSERT_FALSE(control("POST", "/control/session",
                       {{"sessionId", "TS-1"},
                        {"authenticationToken", token},
                        {"decideAfterPolls", 1},
                        {"hostingAppData", {{"site", "web"}}}})
                   .is_null());
  ASSERT_FALSE(control("POST", "/control/session",
                       {{"sessionId", "TS-2"}, {"authenticationToken", "qr-other-token"}})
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

  std::mutex mutex;
  std::vector<Json> delivered;
  auto delegate = std::make_shared<ZelmorDelegate>();
  delegate->authenticationTokenStatus = [&](std::optional<Json> info, std::optional<Error> error) {
    std::lock_guard lock(mutex);
    delivered.push_back(info.value_or(Json()));
    keep(error);  // read only after the wait below took the lock
  };
  Zelmor::setZelmorDelegate(delegate);
  manager.authenticationTokenInfoSwitch("TS-1");
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(mutex);
    return delivered.size() == 1;
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(delivered[0], (Json{{"site", "web"}}));
  }
  // A refused poll: the error builder logs the error's description, and so does the polling
  // once it has ended the wait.
  const size_t refusalsLogged = logged("Code=-10015");
  script({{"match", "get_authentication_token_info"}, {"status", -31}});
  manager.authenticationTokenInfoSwitch("TS-2");
  ASSERT_TRUE(waitFor([&] {
    return !manager.waitingForTokenStatus() && logged("Code=-10015") >= refusalsLogged + 2;
  }));

  plantFromExchanges();
  plantPrivateKey();
  plantNextPasscode();
  EXPECT_EQ(requestsOf("get_authentication_token_info").size(), 2u);
  EXPECT_EQ(logged("Finished Token Info Polling with status:APPROVED"), 1u);
  expectNoSecretShown();
}

}  // namespace
}  // namespace zlm
