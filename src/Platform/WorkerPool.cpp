#include "Platform/WorkerPool.h"

#include <algorithm>
#include <utility>

#include "Platform/ProcessExit.h"
#include "zelmor/platform/SerialQueue.h"

namespace zlm::platform {

WorkerPool::WorkerPool(std::string threadName, size_t threads) : state_(std::make_shared<State>()) {
  threads_.reserve(std::max<size_t>(threads, 1));
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) {
    // Each thread holds the state, so that one left to end on its own never outlives it.
    threads_.emplace_back([state = state_, threadName] { run(state, threadName); });
  }
}

WorkerPool::~WorkerPool() {
  shutdown();
}

void WorkerPool::shutdown() {
  close();
  std::call_once(joined_, [this] {
    // While the process ends the threads take no more blocks and never end.
    const bool ending = ProcessExit::hasBegun();
    for (auto& thread : threads_) {
      if (ending || thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  });
}

bool WorkerPool::post(std::function<void()>&& work) {
  // Once the block is queued, it may let go of the pool's owner, and of the pool, before this
  // call returns: from there on only the state is touched, and held.
  const std::shared_ptr<State> state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (state->closed) return false;
    state->queue.push_back(std::move(work));
  }
  state->wake.notify_one();
  return true;
}

void WorkerPool::close() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->wake.notify_all();
}

void WorkerPool::run(const std::shared_ptr<State>& state, const std::string& threadName) {
  setCurrentThreadName(threadName);
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return state->closed || !state->queue.empty(); });
      if (state->queue.empty()) return;  // closed and nothing left
      work = std::move(state->queue.front());
      state->queue.pop_front();
    }
    const ProcessExit::Turn turn;
    work();
    // `work` and everything it holds go here, on this thread, before the next block starts.
    work = nullptr;
  }
}

}  // namespace zlm::platform
