// The fixture of the push tests against the local service: a host that has push permission,
// takes its pushes from the service's queue (PushHost) and answers banners; helpers to compose
// the service's pushes, to read back the sessions' recorded answers and to prove that nothing
// more was sent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "support/FakeLocalAuthentication.h"
#include "support/PushHost.h"
#include "support/ServiceTest.h"

namespace zlm::test {

class PushTest : public ServiceTest {
 protected:
  // The registration id of the tests' device token.
  static constexpr char kRegistrationId[] = "a1b2c3d4e5f60718293a4b5c6d7e8f90";

  explicit PushTest(bool manualClock = false) : ServiceTest(manualClock) {}

  // Also: push permitted, the fake biometrics installed, a host taking every push addressed to
  // kRegistrationId.
  void SetUp() override;

  // The host's start-up: its app id, automatic MFA mode, the US data center.
  void startLibrary();
  void allowPush(bool allowed);
  // The app's state as the host reports it.
  void enterBackground();
  void becomeActive();

  // POST /control/sendPush, addressed to kRegistrationId unless `fields` names "to" (null: the
  // device's own registration id, as the service knows it); gives
  // the service's answer ({"seq", "to", "sessionId", "push"}).
  Json sendPush(Json fields);
  // The answers recorded for a session ("validate_user_input"), oldest first.
  Json sessionInputs(const std::string& sessionId);
  int64_t exchangeCount() { return static_cast<int64_t>(exchanges().size()); }
  // Waits until every push-permission answer asked for before has been handled.
  static void waitForPermissionAnswers();
  // Proves that nothing else was sent since `since`: one heartbeat of our own goes through the
  // one operation queue, after which exactly `heartbeats` heartbeats (ours included) and nothing
  // but `requests` other requests have been recorded.
  void expectOnlyMarkerSince(int64_t since, size_t heartbeats = 1, size_t requests = 0);

  std::shared_ptr<FakeLocalAuthentication> biometrics_;
  std::unique_ptr<PushHost> host_;
};

}  // namespace zlm::test
