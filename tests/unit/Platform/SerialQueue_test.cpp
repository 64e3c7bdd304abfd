/*
 * Drives a serial queue that runs blocks and timers on a thread of its own, under the machine's
 * clock and under one moved by hand. Tests post work with async or after, move the manual clock
 * with advance, then call drain before reading what the blocks wrote. Plain locals captured by
 * reference carry no lock, so those reads rely on drain returning only once the work due by then
 * has run. Where the queue goes away inside its own block, futures take the place of drain.
 */
#include "zelmor/platform/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace zlm::platform {
namespace {

using std::chrono::seconds;

// The machine's clock, telling when a queue lets go of it.
class ObservedClock final : public Clock {
 public:
  TimePoint now() const override { return system_.now(); }
  WallTime wallNow() const override { return system_.wallNow(); }
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) override {
    system_.waitUntil(cv, lock, deadline);
  }
  // A promise can be set only once, so a second detach on the same clock would throw
  // std::future_error. One such clock therefore serves one queue.
  void detach(std::mutex*, std::condition_variable*) override { released.set_value(); }

  std::promise<void> released;

 private:
  SystemClock system_;
};

TEST(SerialQueue, RunsBlocksInOrderOnItsOwnThread) {
  SerialQueue queue("worker", std::make_shared<SystemClock>());
  std::vector<int> seen;
  std::thread::id worker;
  // i is captured by value because the loop moves on while blocks still wait; seen and worker can
  // go by reference since drain comes before they are read.
  for (int i = 0; i < 100; ++i) {
    queue.async([&seen, &worker, i, &queue] {
      EXPECT_TRUE(queue.isCurrent());
      // Each block overwrites worker, so the comparison below sees the last block's thread;
      // isCurrent covers the others.
      worker = std::this_thread::get_id();
      seen.push_back(i);
    });
  }
  queue.drain();
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, MainQueueMarksItsThreadAndNamesIt) {
  SerialQueue main("MainThread", std::make_shared<SystemClock>(), /*markMain=*/true);
  SerialQueue other("BackgroundQueue", std::make_shared<SystemClock>());
  // Both flags start as the opposite of the expected answer, so a block that did not run fails the
  // test.
  bool onMain = false, onOther = true;
  std::string otherName;
  main.async([&] { onMain = isMainThread(); });
  other.async([&] {
    onOther = isMainThread();
    otherName = currentThreadName();
  });
  main.drain();
  other.drain();
  EXPECT_TRUE(onMain);
  EXPECT_FALSE(onOther);
  EXPECT_EQ(otherName, "BackgroundQueue");
  // The mark belongs to the main queue's thread, not to the thread that constructed the queue.
  EXPECT_FALSE(isMainThread());
}

TEST(SerialQueue, TimersFireOnlyWhenTheManualClockReachesThem) {
  auto clock = std::make_shared<ManualClock>();
  SerialQueue queue("timers", clock);
  std::vector<std::string> fired;
  // The longest delay goes in first, so the expected order can only come from the deadlines, not
  // from the order of posting.
  queue.after(seconds(20), [&] { fired.push_back("20s"); });
  queue.after(seconds(10), [&] { fired.push_back("10s"); });
  queue.after(seconds(2), [&] { fired.push_back("2s"); });

  queue.drain();
  EXPECT_TRUE(fired.empty());
  // The clock stands at 1999 ms here and at exactly 2000 ms after the next step: a timer is due at
  // its deadline, not a tick later.
  clock->advance(seconds(2) - std::chrono::milliseconds(1));
  queue.drain();
  EXPECT_TRUE(fired.empty());
  clock->advance(std::chrono::milliseconds(1));
  queue.drain();
  EXPECT_EQ(fired, std::vector<std::string>{"2s"});
  // 2 s + 18 s = 20 s, so one jump makes two timers due at once, and they still run earliest
  // deadline first.
  clock->advance(seconds(18));
  queue.drain();
  EXPECT_EQ(fired, (std::vector<std::string>{"2s", "10s", "20s"}));
}

TEST(SerialQueue, CancelledTimerNeverRuns) {
  auto clock = std::make_shared<ManualClock>();
  SerialQueue queue("timers", clock);
  int runs = 0;
  auto timer = queue.after(seconds(1), [&] { ++runs; });
  // The weights tell which timer ran: 10 means only this one, 1 only the cancelled one, 11 both.
  queue.after(seconds(1), [&] { runs += 10; });
  timer->cancel();
  clock->advance(seconds(5));
  queue.drain();
  EXPECT_EQ(runs, 10);
}

TEST(SerialQueue, TimerScheduledFromATimerUsesTheClockAtThatMoment) {
  auto clock = std::make_shared<ManualClock>();
  SerialQueue queue("timers", clock);
  int polls = 0;
  std::function<void()> poll = [&] {
    if (++polls < 3) queue.after(seconds(2), poll);
  };
  queue.after(seconds(10), poll);
  // The deadlines are 10, 12 and 14 s. The second timer is set while the clock reads 10 s, so this
  // drain leaves polls at 1.
  clock->advance(seconds(10));
  queue.drain();
  EXPECT_EQ(polls, 1);
  clock->advance(seconds(2));
  queue.drain();
  EXPECT_EQ(polls, 2);
  clock->advance(seconds(2));
  queue.drain();
  EXPECT_EQ(polls, 3);
}

TEST(SerialQueue, SystemClockTimerFires) {
  SerialQueue queue("timers", std::make_shared<SystemClock>());
  std::promise<void> fired;
  queue.after(std::chrono::milliseconds(20), [&] { fired.set_value(); });
  // The ten seconds only bound a hang; the wait ends as soon as the timer fires.
  EXPECT_EQ(fired.get_future().wait_for(seconds(10)), std::future_status::ready);
}

TEST(SerialQueue, ConcurrentPostersAndCancellersLoseNothing) {
  auto clock = std::make_shared<ManualClock>();
  SerialQueue queue("shared", clock);
  std::atomic<int> asyncRuns{0}, timerRuns{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 8; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        queue.async([&] { asyncRuns.fetch_add(1); });
        // Delays run 1, 2, 3 s in turn, while the advancer moves the clock 50 ms in all. No timer
        // can come due before its cancel, which makes the final count exact.
        auto timer = queue.after(seconds(1 + i % 3), [&] { timerRuns.fetch_add(1); });
        // Even threads cancel even i and odd threads odd i: 100 of each thread's 200 timers.
        if ((i + t) % 2 == 0) timer->cancel();
      }
    });
  }
  std::thread advancer([&] {
    for (int i = 0; i < 50; ++i) clock->advance(std::chrono::milliseconds(1));
  });
  for (auto& p : posters) p.join();
  advancer.join();
  clock->advance(seconds(10));
  queue.drain();
  EXPECT_EQ(asyncRuns.load(), 8 * 200);
  EXPECT_EQ(timerRuns.load(), 8 * 100);
}

TEST(SerialQueue, LastOwnerLettingGoInsideABlockLeavesTheThreadItsWork) {
  auto clock = std::make_shared<ObservedClock>();
  auto released = clock->released.get_future();
  auto queue = std::make_shared<SerialQueue>("self", clock);
  // The gate holds the queue's thread in its first block until everything is posted and the test
  // has dropped its own pointer, so the copy in the second block is the last owner.
  std::promise<void> gate, after;
  queue->async([opened = gate.get_future().share()] { opened.wait(); });
  queue->async([owner = queue]() mutable {
    owner.reset();  // the queue goes inside its own block; the block carries on
  });
  queue->async([&after] { after.set_value(); });
  // This pending timer must neither run nor keep the thread alive: the clock has to be released
  // within the 60 seconds waited below.
  queue->after(std::chrono::hours(1), [] { ADD_FAILURE() << "a timer not due ran"; });
  queue.reset();
  gate.set_value();

  // What was queued behind the block still runs; the thread lets go of the clock when done.
  EXPECT_EQ(after.get_future().wait_for(seconds(60)), std::future_status::ready);
  EXPECT_EQ(released.wait_for(seconds(60)), std::future_status::ready);
}

TEST(SerialQueue, ANewClockKeepsWhatTimersStillHadToWait) {
  auto first = std::make_shared<ManualClock>();
  auto second = std::make_shared<ManualClock>();
  SerialQueue queue("timers", first);
  std::vector<std::string> fired;
  queue.after(seconds(20), [&] { fired.push_back("20s"); });
  queue.after(seconds(2), [&] { fired.push_back("2s"); });
  auto cancelled = queue.after(seconds(10), [&] { fired.push_back("cancelled"); });
  first->advance(seconds(5));
  queue.drain();
  ASSERT_EQ(fired, std::vector<std::string>{"2s"});

  // The first clock reads 5 s, so the 20 s timer has 15 s left and comes due when the second
  // clock, still at its start, has moved 15 s.
  queue.setClock(second);
  // The handle was obtained under the old clock and must still reach its timer after the move.
  cancelled->cancel();
  first->advance(std::chrono::hours(1));  // the old clock moves nothing any more
  queue.drain();
  EXPECT_EQ(fired, std::vector<std::string>{"2s"});
  second->advance(seconds(15) - std::chrono::milliseconds(1));
  queue.drain();
  EXPECT_EQ(fired, std::vector<std::string>{"2s"});
  second->advance(std::chrono::milliseconds(1));
  queue.drain();
  EXPECT_EQ(fired, (std::vector<std::string>{"2s", "20s"}));

  // A timer set now waits on the new clock.
  queue.after(seconds(1), [&] { fired.push_back("1s"); });
  second->advance(seconds(1));
  queue.drain();
  EXPECT_EQ(fired.back(), "1s");
}

}  // namespace
}  // namespace zlm::platform
