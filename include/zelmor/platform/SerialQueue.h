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

#include "zelmor/platform/Clock.h"

namespace zlm::platform {

// A scheduled block. Cancelling is final and may be called from any thread; a block that has
// already started is not interrupted.
class TimerHandle {
 public:
  void cancel() { cancelled_.store(true); }
  bool isCancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};

class SerialQueue {
 public:
  // `markMain` makes the queue's thread the library's main thread (see isMainThread()).
  SerialQueue(std::string name, std::shared_ptr<Clock> clock, bool markMain = false);
  // Runs what is already queued (timers that are not yet due are dropped), then joins the thread.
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
  // time, has run. Must not be called from the queue's own thread.
  void drain();

  const std::string& name() const { return name_; }

 private:
  struct Timed {
    std::function<void()> work;
    std::shared_ptr<TimerHandle> handle;
  };
  void run();

  const std::string name_;
  const std::shared_ptr<Clock> clock_;
  const bool markMain_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> ready_;  // guarded by mutex_
  std::multimap<TimePoint, Timed> timers_;   // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::thread::id threadId_;                 // written before any work runs
  std::thread thread_;
};

// True on the thread of the library's main queue.
bool isMainThread();
// The name the library gave the calling thread ("" for a thread it did not start).
const std::string& currentThreadName();
// Names the calling thread for log records.
void setCurrentThreadName(std::string name);

}  // namespace zlm::platform
