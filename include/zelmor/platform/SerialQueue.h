// A serial work queue with its own thread and cancellable timers: the stand-in for the platform's
// main queue and its background queues.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "zelmor/ZelmorExport.h"
#include "zelmor/platform/Clock.h"

namespace zlm::platform {

// A scheduled block. Cancelling is final and may be called from any thread; a block that has
// already started is not interrupted.
class ZELMOR_EXPORT TimerHandle {
 public:
  void cancel() { cancelled_.store(true); }
  bool isCancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};

class ZELMOR_EXPORT SerialQueue {
 public:
  // `markMain` makes the queue's thread the library's main thread (see isMainThread()).
  SerialQueue(std::string name, std::shared_ptr<Clock> clock, bool markMain = false);
  // Runs what is already queued (timers that are not yet due are dropped), then stops the thread.
  // From another thread it waits for that. From a block of this queue (its last owner letting go
  // inside one) it returns at once: the thread finishes the queued blocks after that block, and
  // lets go of the clock when it ends. While the process ends (after the library's exit step,
  // see HttpTransport.h) no block runs any more, and it returns at once.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Runs `work` on the queue's thread after everything queued before it.
  void async(std::function<void()> work);
  // Runs `work` on the queue's thread once the queue's clock has advanced by `delay`.
  std::shared_ptr<TimerHandle> after(Duration delay, std::function<void()> work);
  // True on the queue's own thread.
  bool isCurrent() const;
  // Waits until every block queued before the call, and every timer due by the clock's current
  // time, has run. Must not be called from the queue's own thread. While the process ends it
  // returns at once: nothing runs any more.
  void drain();
  // Moves the queue onto `clock`: each pending timer keeps the time it still had to wait, now
  // measured on `clock`; queued blocks and the thread stay. Any thread, this queue's included.
  void setClock(std::shared_ptr<Clock> clock);

  const std::string& name() const;

 private:
  // What the thread works on. The queue and its thread share it, so that it outlives whichever
  // of the two ends last.
  struct State;
  static void run(State& state);

  const std::shared_ptr<State> state_;
  std::thread::id threadId_;  // written before any work runs
  std::thread thread_;
};

// True on the thread of the library's main queue.
ZELMOR_EXPORT bool isMainThread();
// The name the library gave the calling thread ("" for a thread it did not start).
ZELMOR_EXPORT const std::string& currentThreadName();
// Names the calling thread for log records.
ZELMOR_EXPORT void setCurrentThreadName(std::string name);

}  // namespace zlm::platform
