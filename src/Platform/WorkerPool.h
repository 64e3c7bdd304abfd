// A fixed set of named threads that run posted blocks, in the order they were posted (several at
// a time, one per thread).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zlm::platform {

class WorkerPool {
 public:
  // Starts `threads` threads (at least one), each named `threadName` for log records.
  WorkerPool(std::string threadName, size_t threads);
  // shutdown().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Takes `work` into the queue; false once the pool is closed, and `work` is then left to the
  // caller as it was. Each block is released on the thread that ran it, right after it returns.
  // The pool may be gone by the time the call returns (the block let go of its owner).
  bool post(std::function<void()>&& work);
  // Takes no more blocks; the threads end once the queue is empty. Any thread; idempotent.
  void close();
  // Closes the pool, lets its threads run every block still queued and joins them. Called on one
  // of the pool's own threads (a block let go of the pool's owner), it cannot join that thread:
  // it leaves it to run what is left and end on its own, touching nothing of the pool object.
  // While the process ends, the threads run nothing more and are not waited for. Idempotent; any
  // thread.
  void shutdown();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;  // guarded by mutex
    bool closed = false;                      // guarded by mutex
  };
  static void run(const std::shared_ptr<State>& state, const std::string& threadName);

  const std::shared_ptr<State> state_;
  std::once_flag joined_;
  std::vector<std::thread> threads_;  // touched only by the constructor and shutdown()
};

}  // namespace zlm::platform
