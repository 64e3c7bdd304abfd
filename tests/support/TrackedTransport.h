// Waiting until the library is idle, so that a test can prove that something did not happen
// without waiting for time to pass: an HttpTransport that counts the exchanges still in flight,
// and the drains built on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "zelmor/platform/HttpTransport.h"

namespace zlm::test {

// Hands every exchange to `inner` and counts it as in flight until its completion has returned.
// Thread-safe; completions run where `inner` runs them.
class TrackedTransport final : public platform::HttpTransport {
 public:
  explicit TrackedTransport(std::shared_ptr<platform::HttpTransport> inner);

  void send(platform::HttpRequest request, platform::TrustDecision trust,
            platform::HttpCompletion done) override;

  // Blocks until no exchange is in flight; false (and a test failure) when `limit` passed first.
  // Never call it from a completion.
  bool waitUntilIdle(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // How many exchanges were started so far.
  uint64_t started() const;

  const std::shared_ptr<platform::HttpTransport>& inner() const { return inner_; }

 private:
  // Shared with the completions, which may outlive this object.
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    uint64_t started = 0;   // guarded by mutex
    uint64_t inFlight = 0;  // guarded by mutex
  };

  const std::shared_ptr<platform::HttpTransport> inner_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs the main, default and background queues until each has run every block queued, and every
// timer due by its clock's time, including what they hand each other along the way: enough rounds
// for the library's chains of steps (at most two push-permission tests in a row).
void drainPlatformQueues();

// Waits until the library has nothing left to do: no operation queued or running, no exchange
// of `transport` in flight, and the platform queues drained. Each of these may start work for
// another, so it goes round until a whole round started no exchange. Timers not yet due on a
// manual clock stay pending.
void drainLibrary(TrackedTransport& transport);

}  // namespace zlm::test
