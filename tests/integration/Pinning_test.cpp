// The trust decision and the base URL against the local service: real handshakes with its
// listeners through the libcurl transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Communication/ZLMCommunicationManager.h"
#include "Platform/CurlTransport.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "support/ServiceTest.h"

namespace zlm {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The tests count log records by these texts. A check for zero hits would also hold if the wording
// here drifted from what is logged, so the tests that expect one or two hits are what keep the
// zero checks meaningful.
constexpr const char* kPinningFailed = "SSL PK pinning failed.";
constexpr const char* kNoDataCenter = "No DATA Center. Device might be unpaired. Default to us";

// What the completion handed over, both parts as given. A test reads `response` for an exchange
// that should pass and `error` for one that should be refused.
struct Outcome {
  std::optional<platform::HttpResponse> response;
  std::optional<Error> error;
};

// Every test starts with a new transport and so without a kept connection, while the heartbeats
// within one test share it and may reuse a connection. The pins are not set here: they come from
// the deployment in the test environment, which a test can swap between two heartbeats.
class Pinning : public test::ServiceTest {
 protected:
  // Its own transport, so that each heartbeat goes to the listener the test names.
  void SetUp() override {
    // The base set-up comes first, because the next statement already reads the CA file from
    // `service_`.
    ServiceTest::SetUp();
    transport_ = std::make_shared<platform::CurlTransport>(
        platform::CurlTransport::Options{service_->caFile()});
  }

  // A heartbeat GET to a listener, decided by the communication manager.
  Outcome heartbeat(const std::string& listener, platform::HttpHeaders headers = {}) {
    platform::HttpRequest request;
    request.url = service_->endpoint(listener) + "/zelmor/apiHeartbeat";
    request.headers = std::move(headers);
    // Well below the 30 seconds waited for the future further down.
    request.timeout = 6s;
    std::promise<Outcome> promise;
    auto future = promise.get_future();
    // The trust decision is asked of the manager anew for each request, and it is the manager's
    // real one: the tests replace its inputs, not the decision.
    transport_->send(request, ZLMCommunicationManager::sharedInstance().trustDecision(),
                     [&promise](auto response, auto error) {
                       promise.set_value({std::move(response), std::move(error)});
                     });
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    return future.get();
  }

  static bool hasTimestamp(const Outcome& outcome) {
    if (!outcome.response) return false;
    // With exceptions turned off, a body that is not JSON gives a discarded value. That is not an
    // object, so the answer is false and the test fails with the body printed instead of ending in
    // a parse exception.
    const Json answer = Json::parse(outcome.response->body, nullptr, false);
    return answer.is_object() && answer.contains("body") && answer["body"].contains("timestamp");
  }

  std::shared_ptr<platform::CurlTransport> transport_;
};

// The two listeners stand for the two pins of a data center; either key alone must be enough for a
// request to go through.
TEST_F(Pinning, ThePrimaryAndTheBackupKeyPass) {
  for (const char* listener : {"primary", "backup"}) {
    SCOPED_TRACE(listener);
    const Outcome outcome = heartbeat(listener);
    // The streamed text is evaluated only when the assertion fails, so `error` is not dereferenced
    // after a success, when it is empty. The other checks that print a description rely on this
    // too.
    ASSERT_TRUE(outcome.response) << outcome.error->description();
    EXPECT_EQ(outcome.response->status, 200);
    EXPECT_TRUE(hasTimestamp(outcome)) << outcome.response->body;
  }
  EXPECT_EQ(logged(kPinningFailed), 0u);
  EXPECT_EQ(logged("PKP Error"), 0u);
  // No data center is known yet, so the US pins decided, and said so.
  EXPECT_EQ(logged(kNoDataCenter), 2u);
}

TEST_F(Pinning, AnUnpinnedLeafIsCancelled) {
  const Outcome outcome = heartbeat("unpinned");
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->domain, "NSURLErrorDomain");
  // The code for a cancelled request, which is how a refusal by the pins shows. A certificate that
  // fails the transport's own checks gives -1202 instead, so the code tells which of the two said
  // no.
  EXPECT_EQ(outcome.error->code, -999);
  EXPECT_EQ(logged(kPinningFailed), 1u);
  EXPECT_EQ(logged("PKP Error"), 1u);
  // The handshake was refused: the service never saw a request.
  const auto exchanges = service_->exchanges();
  // Separates a failed query to the service from an empty list; only the empty list proves that no
  // request arrived.
  ASSERT_TRUE(exchanges.value);
  EXPECT_TRUE(exchanges.value->empty());
}

// Pinning comes on top of the usual certificate checks and does not replace them. The result must
// be the transport's -1202 and not -999, and no pin failure may be logged.
TEST_F(Pinning, ThePinnedKeyDoesNotExcuseAWrongHostOrAnUntrustedChain) {
  for (const char* listener : {"wronghost", "untrusted", "expired"}) {
    SCOPED_TRACE(listener);
    const Outcome outcome = heartbeat(listener);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain, "NSURLErrorDomain");
    EXPECT_EQ(outcome.error->code, -1202) << outcome.error->description();
  }
  // The pin itself passed both times.
  EXPECT_EQ(logged(kPinningFailed), 0u);
}

TEST_F(Pinning, OnlyAProceedingEvaluationReachesThePins) {
  // The primary pin's key in PKCS#1 form, as the transport hands it over, made by openssl.
  test::TempDir dir;
  // The pin is the base64 text of a DER public key with its algorithm header. The first command
  // decodes it from a single line, the second strips the header and leaves the bare RSA key.
  const auto spki = test::writeFile(dir.path(), "pin.b64", service_->deployment().pinsUS.primary);
  const std::string der = test::runCommand("openssl base64 -d -A -in '" + spki.string() +
                                           "' | openssl rsa -pubin -inform DER -RSAPublicKey_out "
                                           "-outform DER 2>/dev/null");
  // The shell pipeline hides openssl's messages, so an empty result is the sign that a step
  // failed. Without this check the rows that expect true would fail with no hint of the cause.
  ASSERT_FALSE(der.empty());
  // A trust object built by hand, with no handshake, so that each evaluation result can be tried
  // with the same matching key.
  platform::ServerTrust trust;
  trust.leafPublicKey = platform::KeyRef{platform::KeyClass::kPublic, {der.begin(), der.end()}};

  auto& manager = ZLMCommunicationManager::sharedInstance();
  // The key was taken from the US pins, so the US set has to be the one that decides.
  manager.setCurrentDataCenter("US");
  // The key matches in every row, so a false can come only from the evaluation. A recoverable
  // failure still goes on to the pins and passes here; that is not yet an accepted connection, as
  // the wrong-host test shows.
  const std::pair<platform::ServerTrust::Result, bool> cases[] = {
      {platform::ServerTrust::kInvalid, false},
      {platform::ServerTrust::kProceed, true},
      {platform::ServerTrust::kDeny, false},
      {platform::ServerTrust::kUnspecified, true},
      {platform::ServerTrust::kRecoverableTrustFailure, true},
      {platform::ServerTrust::kFatalTrustFailure, false},
      {platform::ServerTrust::kOtherError, false},
  };
  for (const auto& [evaluation, passes] : cases) {
    SCOPED_TRACE(evaluation);
    trust.evaluation = evaluation;
    EXPECT_EQ(manager.deepInspectTrust(trust), passes);
  }
  // Back to a result that passes, so that the missing key is the only reason left for the refusal.
  trust.evaluation = platform::ServerTrust::kProceed;
  trust.leafPublicKey.reset();  // a leaf whose key is not RSA
  EXPECT_FALSE(manager.deepInspectTrust(trust));
  // Those refusals happen before the pins are looked at, without a word.
  EXPECT_EQ(logged(kPinningFailed), 0u);
}

// The order is the stored code, then the current one, then US. Codes are matched exactly: the
// lower-case "eu" in the last row counts as unknown, so the US pins decide and the broken EU pins
// do no harm.
TEST_F(Pinning, ThePinsFollowTheStoredThenTheCurrentDataCenter) {
  const Deployment real = service_->deployment();
  const DataCenterPins wrong{"AAAA", "BBBB"};
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> current;
    // Breaking one set at a time shows which set was used. With "XX" stored and EU current, broken
    // US pins still pass and broken EU pins fail, so the EU set decided.
    const char* wrongPinsOf;  // the data center whose pins do not match the service
    bool passes;
  };
  const Case cases[] = {
      {"stored EU beats current US", "EU", "US", "EU", false},
      {"stored EU, its own pins good", "EU", "US", "US", true},
      {"current AUS when nothing is stored", std::nullopt, "AUS", "AUS", false},
      {"unknown stored code falls to current", "XX", "EU", "US", true},
      {"unknown stored code, current EU pins wrong", "XX", "EU", "EU", false},
      {"nothing known: the US pins", std::nullopt, std::nullopt, "US", false},
      {"nothing known: EU pins do not matter", std::nullopt, "eu", "EU", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case, so that pins broken for one case are whole again in the next.
    Deployment deployment = real;
    if (std::string(c.wrongPinsOf) == "US") deployment.pinsUS = wrong;
    if (std::string(c.wrongPinsOf) == "EU") deployment.pinsEU = wrong;
    if (std::string(c.wrongPinsOf) == "AUS") deployment.pinsAUS = wrong;
    env_.env().setDeployment(deployment);
    ZLMSecurityHeaderManagement::setDataCenterIdentifier(c.stored);
    ZLMCommunicationManager::sharedInstance().setCurrentDataCenter(c.current);

    // The log grows over all the cases, so each one compares with the count just before its own
    // heartbeat.
    const size_t failuresBefore = logged(kPinningFailed);
    const Outcome outcome = heartbeat("primary");
    if (c.passes) {
      EXPECT_TRUE(outcome.response) << outcome.error->description();
      EXPECT_EQ(logged(kPinningFailed), failuresBefore);
    } else {
      ASSERT_TRUE(outcome.error);
      EXPECT_EQ(outcome.error->code, -999);
      EXPECT_EQ(logged(kPinningFailed), failuresBefore + 1);
    }
  }
  // Only the two cases without a known data center said so.
  EXPECT_EQ(logged(kNoDataCenter), 2u);
}

TEST_F(Pinning, AGzipAnswerArrivesDecoded) {
  // Scripts the answer to a heartbeat, so it must be in place before the request is sent.
  ASSERT_TRUE(service_->script({{"match", "heartbeat"}, {"gzip", true}}).value);
  const Outcome outcome = heartbeat("primary", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(outcome.response) << outcome.error->description();
  EXPECT_TRUE(hasTimestamp(outcome)) << outcome.response->body;

  const auto exchanges = service_->exchanges();
  ASSERT_TRUE(exchanges.value);
  ASSERT_EQ(exchanges.value->size(), 1u);
  const Json& exchange = (*exchanges.value)[0];
  EXPECT_EQ(test::LocalService::header(exchange, "Accept-Encoding"), "gzip");
  EXPECT_TRUE(exchange["answer"]["gzip"].get<bool>());
  // The wire carried gzip (its magic bytes), not the text we got.
  const std::vector<uint8_t> wire = test::LocalService::body(exchange["answer"]);
  ASSERT_GE(wire.size(), 2u);
  EXPECT_EQ(wire[0], 0x1f);
  EXPECT_EQ(wire[1], 0x8b);
}

// --- Kept connections -----------------------------------------------------------------------

TEST_F(Pinning, KeptConnectionsArePinnedOnEveryExchange) {
  // Only the US pins differ between the two deployments below, so the US set must be the one in
  // use.
  ZLMCommunicationManager::sharedInstance().setCurrentDataCenter("US");
  const Deployment real = service_->deployment();
  Deployment wrong = real;
  wrong.pinsUS = {"AAAA", "BBBB"};
  struct Step {
    const char* name;
    bool pinsRight;
    bool newConnection;  // for the exchanges that pass
  };
  // The refusal in the third step must also cost the kept connection: the fourth step has the
  // right pins again and still needs a new one. The count of exchanges seen goes 1, 2, 2, 3, 4.
  const Step steps[] = {
      {"first: a new connection", true, true},
      {"kept", true, false},
      {"the pins change: refused on the kept connection", false, false},
      {"the pins are right again: a new connection", true, true},
      {"kept again", true, false},
  };
  // Starts as null, which differs from any number, so the first step passes its check for a new
  // connection.
  Json lastConnection;
  size_t seen = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The pins change while the transport and its open connection stay, so the third step fails
    // only if the pins are checked again on a connection that had already passed.
    env_.env().setDeployment(step.pinsRight ? real : wrong);
    const size_t failuresBefore = logged(kPinningFailed);
    const Outcome outcome = heartbeat("primary");
    const Json list = exchanges();
    if (!step.pinsRight) {
      ASSERT_TRUE(outcome.error);
      EXPECT_EQ(outcome.error->code, -999);
      EXPECT_EQ(list.size(), seen) << "the refused request reached the service";
      EXPECT_EQ(logged(kPinningFailed), failuresBefore + 1);
      continue;
    }
    ASSERT_TRUE(outcome.response) << outcome.error->description();
    ASSERT_EQ(list.size(), ++seen);
    const Json& connection = list.back()["connection"];
    // Rules out a null, since two nulls would compare equal and pass for a kept connection.
    ASSERT_TRUE(connection.is_number());
    if (step.newConnection) {
      EXPECT_NE(connection, lastConnection);
    } else {
      EXPECT_EQ(connection, lastConnection);
    }
    // A resumed TLS session skips the server's certificate, and with it the key to compare with
    // the pins. Each new connection must therefore make a full handshake.
    EXPECT_EQ(list.back()["tlsResumed"], false);
    EXPECT_EQ(logged(kPinningFailed), failuresBefore);
    // Not reached in the refused step, so the fourth step compares with the connection of the
    // second.
    lastConnection = connection;
  }
}

TEST_F(Pinning, AHeartbeatAndItsRequestShareOneConnectionAndBothArePinned) {
  // The request is made for a paired device, so pairing comes before the call.
  pairDevice();
  std::promise<std::optional<Error>> promise;
  auto future = promise.get_future();
  // One call to the manager makes two exchanges, the heartbeat and then the request itself. It
  // does not use this fixture's `transport_`.
  ZLMCommunicationManager::sharedInstance().getDeviceInfoAndSync(
      [&promise](auto, auto error) { promise.set_value(std::move(error)); });
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  const auto error = future.get();
  EXPECT_FALSE(error) << error->description();

  const Json list = exchanges();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["kind"], "heartbeat");
  EXPECT_EQ(list[1]["requestType"], "get_device_info");
  EXPECT_EQ(list[0]["connection"], list[1]["connection"]);
  // No data center is known, so each pin decision said so: one per exchange.
  EXPECT_EQ(logged(kNoDataCenter), 2u);
}

// --- Base URL -------------------------------------------------------------------------------

TEST_F(Pinning, TheBaseUrlFollowsStoredCurrentCodeAndOverride) {
  Deployment deployment = service_->deployment();
  // These hosts are not contacted: the test only compares the text that `getDatacenterURL`
  // returns.
  deployment.baseUrlUS = "https://us.example";
  deployment.baseUrlEU = "https://eu.example";
  deployment.baseUrlAUS = "https://aus.example";
  env_.env().setDeployment(deployment);
  auto standard = env_.env().userDefaults()->standard();

  const std::string code12 = "ABCDEFGHIJKL";
  // One chosen character and twelve fixed ones make 13. The cases vary the first, which selects
  // the data center when neither the stored nor the current one is known.
  const auto code13 = [](char first) { return std::string(1, first) + "23456789ABCD"; };
  using Opt = std::optional<std::string>;
  struct Case {
    const char* name;
    Opt stored;
    Opt current;
    Opt code;
    // Both settings are kept as JSON so that a case can store a value of another type: the switch
    // as true, 1 or "YES", the URL as the number 42.
    std::optional<Json> urlSwitch;
    std::optional<Json> urlText;
    std::string url;
    // The lookup has a side effect: a data center worked out from the code becomes the current
    // one. A code of 13 characters starting with 1 leaves "EU", while one starting with 3 falls
    // back to the US URL and leaves nothing. A stored code decides the URL but does not touch the
    // current value.
    Opt currentAfter;
  };
  const Opt none;
  const Case cases[] = {
      {"stored EU beats current US", "EU", "US", code13('2'), {}, {}, "https://eu.example", "US"},
      {"stored US", "US", "EU", none, {}, {}, "https://us.example", "EU"},
      {"stored AUS", "AUS", none, none, {}, {}, "https://aus.example", none},
      {"unknown stored, current AUS", "xx", "AUS", code12, {}, {}, "https://aus.example", "AUS"},
      {"current EU", none, "EU", none, {}, {}, "https://eu.example", "EU"},
      {"12 characters", none, none, code12, {}, {}, "https://us.example", "US"},
      {"13 from 0", none, none, code13('0'), {}, {}, "https://us.example", "US"},
      {"13 from 1", none, none, code13('1'), {}, {}, "https://eu.example", "EU"},
      {"13 from 2", none, none, code13('2'), {}, {}, "https://aus.example", "AUS"},
      {"13 from 3", none, none, code13('3'), {}, {}, "https://us.example", none},
      {"13 from a letter counts as 0", none, none, code13('K'), {}, {}, "https://us.example", "US"},
      {"14 characters", none, none, code13('1') + "X", {}, {}, "https://us.example", none},
      {"11 characters", none, none, "12345678901", {}, {}, "https://us.example", none},
      {"no code", none, none, none, {}, {}, "https://us.example", none},
      {"unknown current goes on to the code",
       none,
       "us",
       code13('1'),
       {},
       {},
       "https://eu.example",
       "EU"},
      // The developer override of the US base.
      {"override on", none, none, none, true, "https://dev.example:8443",
       "https://dev.example:8443", none},
      {"override on, as text", none, none, code12, "YES", "https://dev.example",
       "https://dev.example", "US"},
      {"override on, stored US", "US", none, none, 1, "https://dev.example", "https://dev.example",
       none},
      {"override never replaces EU", "EU", none, none, true, "https://dev.example",
       "https://eu.example", none},
      {"override off", none, none, none, false, "https://dev.example", "https://us.example", none},
      {"override off, as text", none, none, none, "NO", "https://dev.example", "https://us.example",
       none},
      {"override on without text", none, none, none, true, {}, "https://us.example", none},
      {"override not https", none, none, none, true, "http://dev.example", "https://us.example",
       none},
      {"override with a path", none, none, none, true, "https://dev.example/api",
       "https://us.example", none},
      {"override with a trailing slash", none, none, none, true, "https://dev.example/",
       "https://us.example", none},
      {"override with user info", none, none, none, true, "https://me@dev.example",
       "https://us.example", none},
      {"override with a query", none, none, none, true, "https://dev.example?x=1",
       "https://us.example", none},
      {"override with blanks", none, none, none, true, " https://dev.example", "https://us.example",
       none},
      {"override with a bad port", none, none, none, true, "https://dev.example:99999",
       "https://us.example", none},
      {"override not a text", none, none, none, true, 42, "https://us.example", none},
      {"override as an IPv6 origin", none, none, none, true, "https://[::1]:9443",
       "https://[::1]:9443", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZLMSecurityHeaderManagement::setDataCenterIdentifier(c.stored);
    ZLMCommunicationManager::sharedInstance().setCurrentDataCenter(c.current);
    // Removes the override of the previous case, since a case without a switch or URL sets nothing
    // itself.
    standard->removeAll();
    if (c.urlSwitch) standard->setObject("zelmorUrlSwitch", *c.urlSwitch);
    if (c.urlText) standard->setObject("zelmorUrl", *c.urlText);

    EXPECT_EQ(ZLMCommunicationManager::getDatacenterURL(c.code), c.url);
    // Read after the lookup, because the lookup is what may change it. With the override on and a
    // code of 12 characters, the URL is the developer's but the current data center still becomes
    // "US".
    EXPECT_EQ(ZLMCommunicationManager::sharedInstance().currentDataCenter(), c.currentAfter);
  }
}

}  // namespace
}  // namespace zlm
