#include "support/TrackedTransport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "Communication/ZLMOperationsQueue.h"
#include "zelmor/platform/Environment.h"

namespace zlm::test {

TrackedTransport::TrackedTransport(std::shared_ptr<platform::HttpTransport> inner)
    : inner_(std::move(inner)) {}

void TrackedTransport::send(platform::HttpRequest request, platform::TrustDecision trust,
                            platform::HttpCompletion done) {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->started;
    ++state_->inFlight;
  }
  inner_->send(
      std::move(request), std::move(trust),
      [state = state_, done = std::move(done)](std::optional<platform::HttpResponse> response,
                                               std::optional<Error> error) mutable {
        if (done) done(std::move(response), std::move(error));
        done = nullptr;  // what the completion holds goes before the exchange counts done
        std::lock_guard lock(state->mutex);
        if (--state->inFlight == 0) state->idle.notify_all();
      });
}

bool TrackedTransport::waitUntilIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  const bool idle = state_->idle.wait_for(lock, limit, [this] { return state_->inFlight == 0; });
  EXPECT_TRUE(idle) << state_->inFlight << " exchanges still in flight";
  return idle;
}

uint64_t TrackedTransport::started() const {
  std::lock_guard lock(state_->mutex);
  return state_->started;
}

namespace {

// Runs `wait`; should it not return within a minute, the library is stuck: the test process ends
// at once, naming the wait, rather than hang until ctest's time-out with nothing said.
void bounded(const char* what, std::function<void()> wait) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> returned = done->get_future();
  std::thread([done, wait = std::move(wait)] {
    wait();
    done->set_value();
  }).detach();
  if (returned.wait_for(std::chrono::minutes(1)) == std::future_status::ready) return;
  std::fprintf(stderr, "%s did not return within a minute: the library is stuck\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void drainPlatformQueues() {
  // A drain runs what was queued before it, and that queues its next step before the drain
  // returns, so each round deterministically takes every chain a round further. The longest
  // chain of the library, a push-permission test (main, background, the provider's background)
  // whose answer starts another, fits twice.
  auto& env = platform::Environment::shared();
  const auto main = env.mainQueue();
  const auto background = env.backgroundQueue();
  const auto defaultQueue = env.defaultQueue();
  bounded("draining the main, default and background queues", [&] {
    for (int round = 0; round < 4; ++round) {
      main->drain();
      defaultQueue->drain();  // keychain work, which may wait for the background queue
      background->drain();
      background->drain();
    }
  });
}

void drainLibrary(TrackedTransport& transport) {
  for (;;) {
    const uint64_t before = transport.started();
    bounded("waiting for the operation queue",
            ZLMOperationsQueue::waitUntilAllOperationsAreFinished);
    if (!transport.waitUntilIdle()) return;
    drainPlatformQueues();
    bounded("waiting for the operation queue",
            ZLMOperationsQueue::waitUntilAllOperationsAreFinished);
    if (!transport.waitUntilIdle()) return;
    if (transport.started() == before) return;
  }
}

}  // namespace zlm::test
