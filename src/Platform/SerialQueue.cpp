#include "zelmor/platform/SerialQueue.h"

#include <future>

namespace zlm::platform {
namespace {

thread_local bool tlIsMain = false;
thread_local std::string tlThreadName;

}  // namespace

bool isMainThread() {
  return tlIsMain;
}
const std::string& currentThreadName() {
  return tlThreadName;
}
void setCurrentThreadName(std::string name) {
  tlThreadName = std::move(name);
}

SerialQueue::SerialQueue(std::string name, std::shared_ptr<Clock> clock, bool markMain)
    : name_(std::move(name)), clock_(std::move(clock)), markMain_(markMain) {
  clock_->attach(&mutex_, &cv_);
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  thread_ = std::thread([this, &started] {
    started.set_value(std::this_thread::get_id());
    run();
  });
  threadId_ = id.get();
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // the last owner let go from inside a block of this queue
    } else {
      thread_.join();
    }
  }
  clock_->detach(&mutex_, &cv_);
}

void SerialQueue::async(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(work));
  }
  cv_.notify_all();
}

std::shared_ptr<TimerHandle> SerialQueue::after(Duration delay, std::function<void()> work) {
  auto handle = std::make_shared<TimerHandle>();
  const TimePoint due = clock_->now() + delay;
  {
    std::lock_guard lock(mutex_);
    timers_.emplace(due, Timed{std::move(work), handle});
  }
  cv_.notify_all();
  return handle;
}

bool SerialQueue::isCurrent() const {
  return std::this_thread::get_id() == threadId_;
}

void SerialQueue::drain() {
  // The worker runs due timers before queued blocks, so this block runs after both.
  std::promise<void> done;
  auto finished = done.get_future();
  async([&done] { done.set_value(); });
  finished.wait();
}

void SerialQueue::run() {
  tlIsMain = markMain_;
  tlThreadName = name_;
  std::unique_lock lock(mutex_);
  for (;;) {
    std::function<void()> work;
    const TimePoint now = clock_->now();
    if (!timers_.empty() && timers_.begin()->first <= now) {
      auto node = timers_.extract(timers_.begin());
      if (node.mapped().handle->isCancelled()) continue;
      auto handle = node.mapped().handle;
      auto timed = std::move(node.mapped().work);
      work = [handle, timed = std::move(timed)] {
        if (!handle->isCancelled()) timed();
      };
    } else if (!ready_.empty()) {
      work = std::move(ready_.front());
      ready_.pop_front();
    } else if (stopping_) {
      return;
    } else {
      clock_->waitUntil(cv_, lock, timers_.empty() ? TimePoint::max() : timers_.begin()->first);
      continue;
    }
    lock.unlock();
    work();
    work = nullptr;  // release what the block captured before taking the lock again
    lock.lock();
  }
}

}  // namespace zlm::platform
