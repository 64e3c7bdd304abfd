// Time sources. Every wait and time stamp of the library reads one Clock, so tests can run the
// 20 s, 10 s, 2 s and 1 s waits on a manual clock without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "zelmor/ZelmorExport.h"

namespace zlm::platform {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class ZELMOR_EXPORT Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for timers.
  virtual TimePoint now() const = 0;
  // Calendar time, for time stamps.
  virtual WallTime wallNow() const = 0;
  // Blocks on `cv` (with `lock` held on entry and exit) until notified or until this clock reaches
  // `deadline`. A manual clock wakes its waiters when it is advanced.
  virtual void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         TimePoint deadline) = 0;
  // Registers a waiter that `waitUntil` may block; a manual clock notifies it on every advance.
  // The pair must stay valid until `detach`, which returns only once the clock no longer uses it.
  // Neither is called with the waiter's mutex held.
  virtual void attach(std::mutex*, std::condition_variable*) {}
  virtual void detach(std::mutex*, std::condition_variable*) {}
};

// The machine's clocks.
class ZELMOR_EXPORT SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) override;
};

// A clock that moves only when told to. Thread-safe.
class ZELMOR_EXPORT ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime startWall = WallTime(std::chrono::seconds(1'800'000'000)));

  TimePoint now() const override;
  WallTime wallNow() const override;
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) override;
  void attach(std::mutex* m, std::condition_variable* cv) override;
  void detach(std::mutex* m, std::condition_variable* cv) override;

  // Moves both clocks forward and wakes every attached waiter. Returns before the work that
  // became due has run; drain the queues to wait for it.
  void advance(Duration by);

 private:
  // Held while advance() wakes the waiters, so that detach() returns only once no advance uses
  // the pair any more. Taken before mutex_ and before a waiter's mutex.
  std::mutex notifyMutex_;
  mutable std::mutex mutex_;
  Duration elapsed_{};                                                     // guarded by mutex_
  WallTime startWall_;                                                     // immutable
  std::vector<std::pair<std::mutex*, std::condition_variable*>> waiters_;  // guarded by mutex_
};

}  // namespace zlm::platform
