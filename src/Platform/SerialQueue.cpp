#include "zelmor/platform/SerialQueue.h"

#include <future>
#include <set>
#include <utility>

#include "Platform/ProcessExit.h"

namespace zlm::platform {
namespace {

thread_local bool tlIsMain = false;
// One of the names kept below, or none. Nothing thread-local with a destructor: the thread that
// ends the process loses its thread-locals first, and may still log afterwards.
thread_local const std::string* tlThreadName = nullptr;

// Every thread name ever given, each kept once and never destroyed (there are a handful).
const std::string& keptName(std::string name) {
  static std::mutex* const mutex = new std::mutex();
  static std::set<std::string>* const names = new std::set<std::string>();
  std::lock_guard lock(*mutex);
  return *names->insert(std::move(name)).first;
}

}  // namespace

bool isMainThread() {
  return tlIsMain;
}
const std::string& currentThreadName() {
  static const std::string* const none = new std::string();
  return tlThreadName ? *tlThreadName : *none;
}
void setCurrentThreadName(std::string name) {
  tlThreadName = &keptName(std::move(name));
}

struct SerialQueue::State {
  struct Timed {
    std::function<void()> work;
    std::shared_ptr<TimerHandle> handle;
  };

  State(std::string queueName, std::shared_ptr<Clock> queueClock, bool main)
      : name(std::move(queueName)), markMain(main), clock(std::move(queueClock)) {
    clock->attach(&mutex, &cv);
  }
  ~State() { clock->detach(&mutex, &cv); }

  const std::string name;
  const bool markMain;
  std::mutex mutex;
  std::condition_variable cv;
  std::shared_ptr<Clock> clock;             // guarded by mutex
  std::deque<std::function<void()>> ready;  // guarded by mutex
  std::multimap<TimePoint, Timed> timers;   // guarded by mutex
  bool stopping = false;                    // guarded by mutex
};

SerialQueue::SerialQueue(std::string name, std::shared_ptr<Clock> clock, bool markMain)
    : state_(std::make_shared<State>(std::move(name), std::move(clock), markMain)) {
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  thread_ = std::thread([state = state_, &started] {
    started.set_value(std::this_thread::get_id());
    run(*state);
  });
  threadId_ = id.get();
}

SerialQueue::~SerialQueue() {
  // While the process ends the thread takes no more blocks and never ends: nothing to wait for.
  if (ProcessExit::hasBegun()) {
    if (thread_.joinable()) thread_.detach();
    return;
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // the thread keeps the state for the rest of its work
    } else {
      thread_.join();
    }
  }
}

void SerialQueue::async(std::function<void()> work) {
  {
    std::lock_guard lock(state_->mutex);
    state_->ready.push_back(std::move(work));
  }
  state_->cv.notify_all();
}

std::shared_ptr<TimerHandle> SerialQueue::after(Duration delay, std::function<void()> work) {
  auto handle = std::make_shared<TimerHandle>();
  {
    std::lock_guard lock(state_->mutex);
    const TimePoint due = state_->clock->now() + delay;
    state_->timers.emplace(due, State::Timed{std::move(work), handle});
  }
  state_->cv.notify_all();
  return handle;
}

bool SerialQueue::isCurrent() const {
  return std::this_thread::get_id() == threadId_;
}

void SerialQueue::drain() {
  if (ProcessExit::hasBegun()) return;  // no block runs any more
  // The worker runs due timers before queued blocks, so this block runs after both.
  std::promise<void> done;
  auto finished = done.get_future();
  async([&done] { done.set_value(); });
  finished.wait();
}

void SerialQueue::setClock(std::shared_ptr<Clock> clock) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->clock == clock) return;
  }
  // A clock's attach and detach may wait for its own notifications, which take the queue's
  // mutex: so both go outside it.
  clock->attach(&state_->mutex, &state_->cv);
  std::shared_ptr<Clock> old;
  {
    std::lock_guard lock(state_->mutex);
    old = std::exchange(state_->clock, clock);
    const TimePoint oldNow = old->now();
    const TimePoint newNow = state_->clock->now();
    std::multimap<TimePoint, State::Timed> moved;
    for (auto& [due, timed] : state_->timers)
      moved.emplace(newNow + (due - oldNow), std::move(timed));
    state_->timers.swap(moved);
  }
  state_->cv.notify_all();
  old->detach(&state_->mutex, &state_->cv);
}

const std::string& SerialQueue::name() const {
  return state_->name;
}

void SerialQueue::run(State& state) {
  tlIsMain = state.markMain;
  setCurrentThreadName(state.name);
  std::unique_lock lock(state.mutex);
  for (;;) {
    std::function<void()> work;
    // Held for the whole turn: setClock may replace the state's clock while this one waits.
    const std::shared_ptr<Clock> clock = state.clock;
    const TimePoint now = clock->now();
    if (!state.timers.empty() && state.timers.begin()->first <= now) {
      auto node = state.timers.extract(state.timers.begin());
      if (node.mapped().handle->isCancelled()) continue;
      auto handle = node.mapped().handle;
      auto timed = std::move(node.mapped().work);
      work = [handle, timed = std::move(timed)] {
        if (!handle->isCancelled()) timed();
      };
    } else if (!state.ready.empty()) {
      work = std::move(state.ready.front());
      state.ready.pop_front();
    } else if (state.stopping) {
      return;
    } else {
      clock->waitUntil(state.cv, lock,
                       state.timers.empty() ? TimePoint::max() : state.timers.begin()->first);
      continue;
    }
    lock.unlock();
    {
      const ProcessExit::Turn turn;
      work();
      work = nullptr;  // release what the block captured before taking the lock again
    }
    lock.lock();
  }
}

}  // namespace zlm::platform
