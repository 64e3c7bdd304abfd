// Challenges of connections that a host opens itself: the chains the local service's listeners
// present (read with the openssl client), evaluated as a TLS client does, answered through a
// sender a host could write, and compared with openssl's own verdict and with what the library's
// transport does on the same listener.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Communication/ZLMCommunicationManager.h"
#include "Platform/CurlTransport.h"
#include "support/ServiceTest.h"
#include "zelmor/platform/AuthenticationChallenge.h"

namespace zlm {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using platform::ServerTrust;

constexpr const char* kPinningFailed = "SSL PK pinning failed.";

// What a host's connection does with the answer: it keeps it, with the thread it came on.
class RecordingSender final : public platform::AuthenticationChallengeSender {
 public:
  void cancelAuthenticationChallenge(const platform::AuthenticationChallenge& challenge) override {
    note("cancel", challenge);
  }
  void continueWithoutCredentialForAuthenticationChallenge(
      const platform::AuthenticationChallenge& challenge) override {
    note("continue", challenge);
  }

  std::vector<std::string> answers;
  std::vector<std::string> hosts;
  std::vector<std::thread::id> threads;

 private:
  void note(const char* answer, const platform::AuthenticationChallenge& challenge) {
    answers.push_back(answer);
    hosts.push_back(challenge.protectionSpace().host);
    threads.push_back(std::this_thread::get_id());
  }
};

class AuthenticationChallenges : public test::ServiceTest {
 protected:
  static std::string portOf(const std::string& url) { return url.substr(url.rfind(':') + 1); }

  // The certificates a listener presents, as DER, its own first: what the host's TLS client met.
  std::vector<Bytes> presentedChain(const std::string& listener) {
    const std::string hello =
        test::run("openssl s_client -connect 127.0.0.1:" + portOf(service_->endpoint(listener)) +
                  " -servername localhost -showcerts");
    std::vector<Bytes> chain;
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    for (size_t at = hello.find(kBegin); at != std::string::npos; at = hello.find(kBegin, at)) {
      const size_t end = hello.find(kEnd, at) + kEnd.size();
      const std::string der = test::run("openssl x509 -outform DER", hello.substr(at, end - at));
      chain.emplace_back(der.begin(), der.end());
      at = end;
    }
    EXPECT_FALSE(chain.empty()) << hello;
    return chain;
  }

  // openssl's own verdict on the leaf for "localhost" with the test CA.
  bool opensslTrusts(const Bytes& leaf) {
    int status = -1;
    test::runCommand("openssl x509 -inform DER | openssl verify -CAfile " +
                         test::quoted(service_->caFile()) +
                         " -purpose sslserver -verify_hostname localhost >/dev/null 2>&1",
                     std::string(leaf.begin(), leaf.end()), &status);
    return status == 0;
  }

  // Whether the library's transport, deciding with the same manager, reaches the listener.
  bool transportReaches(const std::string& listener) {
    platform::CurlTransport transport(platform::CurlTransport::Options{service_->caFile()});
    platform::HttpRequest request;
    request.url = service_->endpoint(listener) + "/zelmor/apiHeartbeat";
    request.timeout = 6s;
    // Shared with the completion, which may come after this returns.
    auto reached = std::make_shared<std::promise<bool>>();
    auto future = reached->get_future();
    transport.send(request, ZLMCommunicationManager::sharedInstance().trustDecision(),
                   [reached](auto response, auto) { reached->set_value(response.has_value()); });
    if (future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the exchange to " << listener << " never completed";
      return false;
    }
    return future.get();
  }

  static platform::AuthenticationChallenge challengeFor(
      std::optional<ServerTrust> trust, std::shared_ptr<RecordingSender> sender,
      const char* method = platform::ProtectionSpace::kAuthenticationMethodServerTrust) {
    platform::ProtectionSpace space;
    space.host = "localhost";
    space.port = 443;
    space.authenticationMethod = method;
    space.serverTrust = std::move(trust);
    return platform::AuthenticationChallenge(std::move(space), std::move(sender));
  }

  ZLMCommunicationManager& manager() { return ZLMCommunicationManager::sharedInstance(); }
};

TEST_F(AuthenticationChallenges, OnlyATrustedPinnedChainForItsHostContinues) {
  manager().setCurrentDataCenter("US");
  struct Case {
    const char* listener;
    ServerTrust::Result evaluation;
    const char* answer;
    bool pinRefused;  // the leaf's key is no pin of the data center
  };
  const Case cases[] = {
      {"primary", ServerTrust::kProceed, "continue", false},
      {"backup", ServerTrust::kProceed, "continue", false},
      {"unpinned", ServerTrust::kProceed, "cancel", true},
      // The pinned key does not excuse the chain.
      {"wronghost", ServerTrust::kRecoverableTrustFailure, "cancel", false},
      {"untrusted", ServerTrust::kRecoverableTrustFailure, "cancel", false},
      {"expired", ServerTrust::kRecoverableTrustFailure, "cancel", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listener);
    const std::vector<Bytes> chain = presentedChain(c.listener);
    ASSERT_FALSE(chain.empty());
    const ServerTrust trust = platform::evaluateServerTrust(chain, "localhost", service_->caFile());
    EXPECT_EQ(trust.evaluation, c.evaluation);
    EXPECT_EQ(trust.evaluation == ServerTrust::kProceed, opensslTrusts(chain.front()));
    EXPECT_TRUE(trust.leafPublicKey);

    // Both entry points give the one answer, once each, on the caller's thread.
    auto sender = std::make_shared<RecordingSender>();
    const size_t refusalsBefore = logged(kPinningFailed);
    manager().connection(nullptr, challengeFor(trust, sender));
    manager().doAuthenticationChallenge(challengeFor(trust, sender));
    EXPECT_EQ(sender->answers, (std::vector<std::string>{c.answer, c.answer}));
    EXPECT_EQ(sender->hosts, (std::vector<std::string>{"localhost", "localhost"}));
    for (const auto thread : sender->threads) EXPECT_EQ(thread, std::this_thread::get_id());
    EXPECT_EQ(logged(kPinningFailed), refusalsBefore + (c.pinRefused ? 2 : 0));

    // The library's own exchanges decide the same about this server.
    EXPECT_EQ(transportReaches(c.listener), std::string(c.answer) == "continue");
  }
}

TEST_F(AuthenticationChallenges, TheEvaluationJudgesTheHostTheBytesAndTheAuthorities) {
  manager().setCurrentDataCenter("US");
  const std::vector<Bytes> primary = presentedChain("primary");
  const std::vector<Bytes> wrongHost = presentedChain("wronghost");
  ASSERT_FALSE(primary.empty());
  ASSERT_FALSE(wrongHost.empty());
  // The leaf with one bit of its signature (at the very end of the DER) flipped.
  std::vector<Bytes> forged = primary;
  forged.front().back() ^= 0x01;
  std::vector<Bytes> cut = primary;
  cut.front().resize(cut.front().size() / 2);

  struct Case {
    const char* name;
    std::vector<Bytes> chain;
    std::string host;
    std::optional<std::string> caFile;
    ServerTrust::Result evaluation;
    bool leafKey;
  };
  const Case cases[] = {
      {"the address the leaf names", primary, "127.0.0.1", service_->caFile(),
       ServerTrust::kProceed, true},
      {"a name the leaf lacks", primary, "other.localhost", service_->caFile(),
       ServerTrust::kRecoverableTrustFailure, true},
      {"no host", primary, "", service_->caFile(), ServerTrust::kRecoverableTrustFailure, true},
      {"an address the leaf lacks", wrongHost, "127.0.0.1", service_->caFile(),
       ServerTrust::kRecoverableTrustFailure, true},
      {"the other authority", primary, "localhost", service_->untrustedCaFile(),
       ServerTrust::kRecoverableTrustFailure, true},
      {"the system's authorities", primary, "localhost", std::nullopt,
       ServerTrust::kRecoverableTrustFailure, true},
      {"a forged signature", forged, "localhost", service_->caFile(),
       ServerTrust::kFatalTrustFailure, true},
      {"authorities that do not load", primary, "localhost", "/nonexistent/ca.pem",
       ServerTrust::kOtherError, true},
      {"a cut certificate", cut, "localhost", service_->caFile(), ServerTrust::kInvalid, false},
      {"no certificate", {}, "localhost", service_->caFile(), ServerTrust::kInvalid, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ServerTrust trust = platform::evaluateServerTrust(c.chain, c.host, c.caFile);
    EXPECT_EQ(trust.evaluation, c.evaluation);
    EXPECT_EQ(trust.leafPublicKey.has_value(), c.leafKey);
    auto sender = std::make_shared<RecordingSender>();
    manager().doAuthenticationChallenge(challengeFor(trust, sender));
    const char* expected = c.evaluation == ServerTrust::kProceed ? "continue" : "cancel";
    EXPECT_EQ(sender->answers, (std::vector<std::string>{expected}));
  }
}

TEST_F(AuthenticationChallenges, AChallengeOfAnotherKindIsCancelled) {
  manager().setCurrentDataCenter("US");
  const ServerTrust trusted =
      platform::evaluateServerTrust(presentedChain("primary"), "localhost", service_->caFile());
  ASSERT_EQ(trusted.evaluation, ServerTrust::kProceed);

  auto sender = std::make_shared<RecordingSender>();
  // A client-certificate challenge carries no server trust; one given with it is not looked at.
  manager().doAuthenticationChallenge(challengeFor(
      std::nullopt, sender, platform::ProtectionSpace::kAuthenticationMethodClientCertificate));
  manager().doAuthenticationChallenge(challengeFor(
      trusted, sender, platform::ProtectionSpace::kAuthenticationMethodClientCertificate));
  // A server-trust challenge without its trust.
  manager().doAuthenticationChallenge(challengeFor(std::nullopt, sender));
  EXPECT_EQ(sender->answers, (std::vector<std::string>{"cancel", "cancel", "cancel"}));
  // Nothing reached the pins.
  EXPECT_EQ(logged(kPinningFailed), 0u);

  // Nobody to answer: nothing happens.
  manager().doAuthenticationChallenge(challengeFor(trusted, nullptr));
  manager().doAuthenticationChallenge(challengeFor(trusted, sender));
  EXPECT_EQ(sender->answers.back(), "continue");
}

}  // namespace
}  // namespace zlm
