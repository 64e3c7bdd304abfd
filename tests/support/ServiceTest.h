// The fixture of the tests that talk to the local service: a fresh private platform, the
// service reset and its deployment, CA file and transport installed, and helpers to plant a
// paired device, script answers, read back exchanges and log records, and wait for callbacks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/LocalService.h"
#include "support/TestEnvironment.h"
#include "support/TrackedTransport.h"
#include "zelmor/ZLMError.h"

namespace zlm::test {

class ServiceTest : public ::testing::Test {
 protected:
  using Json = nlohmann::ordered_json;

  // `manualClock` puts the main and background queues on a clock that moves only when told
  // (env().clock); transfers still take real time.
  explicit ServiceTest(bool manualClock = false) : env_(manualClock) {}

  void SetUp() override;
  // Lets go of the transport, which joins its exchange threads while the platform still exists.
  void TearDown() override;

  // The service's key stored as the device's service key, as after a pairing.
  void storeServiceKey();
  // A paired device known to the service: fresh key pair, fingerprint, psid, device id and
  // counter on both sides, the service key stored and the user defaults saying "paired".
  void pairDevice(const std::string& psid = "psid-canary-7f3a9c41d2e8b65",
                  const std::string& deviceId = "device-42");

  void script(const Json& entry);
  // A control call that LocalService has no method for ("POST", "/control/session", ...), made
  // with the curl program; the answer's JSON, or null (and a test failure) when the call fails.
  Json control(const std::string& method, const std::string& path, const Json& body = nullptr);
  // What the host's backend receives from the service for a server-payload request
  // ({"pairingStatus", "pairType", ...}): {"serverPayload", "activationCode"}.
  Json issueServerPayload(const Json& request);
  // Every exchange recorded since `since`, or only those of one request type ("heartbeat" for
  // heartbeats).
  Json exchanges(int64_t since = 0);
  Json exchangesOf(const std::string& requestTypeOrKind, int64_t since = 0);
  // The decoded requests of one type, in order.
  Json requestsOf(const std::string& requestType, int64_t since = 0);
  // How many decrypted log records contain `text`.
  size_t logged(const std::string& text) const;

  // Waits until the library has nothing left to do (drainLibrary): proves that something did
  // not happen, or waits for everything a step set off, without waiting for time to pass.
  void drain() { drainLibrary(*tracked_); }

  // Polls `condition` every 10 ms until it holds or `timeout` passes; false on time-out. For
  // what only the local service shows (its records); the library's own work is waited for with
  // drain().
  static bool waitFor(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Asserts the two levels of a library error.
  static void expectError(const std::optional<Error>& error, int64_t generalCode, int64_t location,
                          std::optional<int64_t> responseCode, const std::string& what = "");

  TestEnvironment env_;
  std::unique_ptr<LocalService> service_;
  std::shared_ptr<TrackedTransport> tracked_;  // the library's transport, to the service
  std::string fingerprint_;
};

}  // namespace zlm::test
