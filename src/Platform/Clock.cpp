#include "zelmor/platform/Clock.h"

#include <algorithm>

namespace zlm::platform {

void SystemClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            TimePoint deadline) {
  if (deadline == TimePoint::max()) {
    cv.wait(lock);
  } else {
    cv.wait_until(lock, deadline);
  }
}

ManualClock::ManualClock(WallTime startWall) : startWall_(startWall) {}

TimePoint ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return TimePoint(elapsed_);
}

WallTime ManualClock::wallNow() const {
  std::lock_guard lock(mutex_);
  return startWall_ + std::chrono::duration_cast<WallTime::duration>(elapsed_);
}

void ManualClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            TimePoint /*deadline*/) {
  // Time moves only in advance(), which notifies every attached waiter; the caller re-checks its
  // deadline against now() after waking.
  cv.wait(lock);
}

void ManualClock::attach(std::mutex* m, std::condition_variable* cv) {
  std::lock_guard lock(mutex_);
  waiters_.emplace_back(m, cv);
}

void ManualClock::detach(std::mutex* m, std::condition_variable* cv) {
  std::lock_guard notifying(notifyMutex_);
  std::lock_guard lock(mutex_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), std::make_pair(m, cv)),
                 waiters_.end());
}

void ManualClock::advance(Duration by) {
  std::lock_guard notifying(notifyMutex_);
  std::vector<std::pair<std::mutex*, std::condition_variable*>> waiters;
  {
    std::lock_guard lock(mutex_);
    elapsed_ += by;
    waiters = waiters_;
  }
  for (auto& [m, cv] : waiters) {
    // Taking the waiter's mutex orders the notification after its check of now(), so a waiter
    // that has just found nothing due cannot miss this advance.
    std::lock_guard lock(*m);
    cv->notify_all();
  }
}

}  // namespace zlm::platform
