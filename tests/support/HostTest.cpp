/*
 * Drives the library as its host would and checks what comes back. SetUp() wires a delegate whose
 * callbacks write to a shared recorder, and pairAsHost() stores the fingerprint that
 * serviceAccepts() sends. Both pairAsHost() and await() pair a promise with a call counter in
 * completions_, so the wait takes the first completion while TearDown() judges the total.
 */
#include "support/HostTest.h"

#include <algorithm>
#include <chrono>
#include <future>

#include "zelmor/platform/SerialQueue.h"

namespace zlm::test {

using namespace std::chrono_literals;

void HostTest::SetUp() {
  env_.env().setReachability(reachability_);
  ServiceTest::SetUp();
  delegate_ = std::make_shared<ZelmorDelegate>();
  delegate_->didRefreshOneTimePasscode = [recorder = recorder_](const std::string& passcode) {
    // Runs before the mutex is taken, so the action may call passcodes(), which locks it; the
    // passcode at hand is not in that list yet.
    if (recorder->onPasscode) recorder->onPasscode(passcode);
    std::lock_guard lock(recorder->mutex);
    recorder->passcodes.push_back({passcode, platform::currentThreadName()});
  };
  delegate_->authenticationTokenStatus = [recorder = recorder_](std::optional<Json> info,
                                                                std::optional<Error> error) {
    std::lock_guard lock(recorder->mutex);
    recorder->tokenStatuses.push_back(
        {std::move(info), std::move(error), platform::currentThreadName()});
  };
  Zelmor::initWithAppID("zelmor-test-app", ZLMMfaTypeDisablePush);
  Zelmor::setZelmorDelegate(delegate_);
}

void HostTest::TearDown() {
  ServiceTest::TearDown();
  // Checked after the base has torn down, so late completions are counted. A count of 0 fails as
  // well as 2.
  for (const auto& calls : completions_) EXPECT_EQ(calls->load(), 1) << "completions of one call";
}

// A failed ASSERT leaves only this method; the test body goes on unless it checks
// HasFatalFailure().
void HostTest::pairAsHost() {
  ASSERT_TRUE(Zelmor::generatePayload().value);
  const Json issued = issueServerPayload({{"pairingStatus", 1}, {"pairType", "pushless"}});
  auto promise = std::make_shared<std::promise<std::optional<Error>>>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  completions_.push_back(calls);
  Zelmor::setServerPayload(issued["serverPayload"].get<std::string>(),
                           [promise, calls](int64_t result, auto, std::optional<Error> error) {
                             // A second set_value would throw, so later calls are only counted.
                             if (calls->fetch_add(1) != 0) return;
                             // Without an error, a result other than 3 still counts as failure: 1
                             // becomes an Error with code 1, which the assertion below prints.
                             if (!error && result != 3) {
                               error = Error("HostTest", result, {{"result", result}});
                             }
                             promise->set_value(std::move(error));
                           });
  auto future = promise->get_future();
  ASSERT_EQ(future.wait_for(60s), std::future_status::ready) << "the pairing did not complete";
  const std::optional<Error> error = future.get();
  ASSERT_FALSE(error) << error->description();
  ASSERT_TRUE(Zelmor::isDeviceActive());
  const Json finalize = exchangesOf("finalize_onboarding");
  ASSERT_FALSE(finalize.empty());
  fingerprint_ = finalize.back()["fingerprint"].get<std::string>();
}

void HostTest::setOnline(bool online) {
  reachability_->setStatus(online ? platform::Reachability::kReachableViaWiFi
                                  : platform::Reachability::kNotReachable);
}

std::optional<Error> HostTest::await(const std::function<void(Zelmor::ErrorCompletion)>& start) {
  auto promise = std::make_shared<std::promise<std::optional<Error>>>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  completions_.push_back(calls);
  // The lambda shares ownership of promise and counter, so a completion that comes after the
  // timeout still has valid state to write to.
  start([promise, calls](std::optional<Error> error) {
    if (calls->fetch_add(1) == 0) promise->set_value(std::move(error));
  });
  auto future = promise->get_future();
  if (future.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "no completion";
    // ADD_FAILURE does not stop the test, so the caller still needs a value: an error with code
    // -1.
    return Error("HostTest", -1, {{"NSLocalizedDescription", "no completion"}});
  }
  return future.get();
}

void HostTest::onPasscode(std::function<void(const std::string& passcode)> action) {
  recorder_->onPasscode = std::move(action);
}

std::vector<HostTest::Heard> HostTest::passcodes() const {
  std::lock_guard lock(recorder_->mutex);
  return recorder_->passcodes;
}

std::vector<HostTest::TokenStatus> HostTest::tokenStatuses() const {
  std::lock_guard lock(recorder_->mutex);
  return recorder_->tokenStatuses;
}

std::vector<std::string> HostTest::securityHeaderPasscodes(int64_t since) {
  std::vector<std::string> found;
  for (const auto& exchange : exchanges(since)) {
    const Json& request = exchange["request"];
    if (!request.is_object()) continue;
    const Json header = request.value("security_header", Json());
    if (header.is_object() && header.contains("otp")) found.push_back(header["otp"]);
  }
  return found;
}

bool HostTest::serviceAccepts(const std::string& passcode) {
  const Json answer =
      control("POST", "/control/passcode", {{"fingerprint", fingerprint_}, {"otp", passcode}});
  // A refusal fails the test as well as returning false, so call this only with a passcode that
  // should be taken.
  EXPECT_TRUE(answer.value("accepted", false)) << answer.dump();
  return answer.value("accepted", false);
}

size_t HostTest::loggedAt(const std::string& level, const std::string& text) const {
  // The closing quote makes the level match whole: WARN does not match a record whose level is
  // WARNING.
  const std::string levelField = "log_level=\"" + level + "\"";
  const auto records = readLogRecords(env_.logFolder());
  return static_cast<size_t>(std::count_if(records.begin(), records.end(), [&](const auto& r) {
    return r.find(levelField) != std::string::npos && r.find(text) != std::string::npos;
  }));
}

}  // namespace zlm::test
