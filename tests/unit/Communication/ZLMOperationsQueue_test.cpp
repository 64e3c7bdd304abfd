/*
 * Checks that operations added to the shared queue run one at a time in the order they were added,
 * and that an operation holds the queue until complete() is called on it, not just until its work
 * returns. Recorded operations note their start in a Journal and hand themselves to the test
 * through a promise, and the test completes them when it chooses, often from another thread.
 * Further tests cover missing work, repeated and early completion, waiting for the queue to become
 * empty, and many producers at once.
 */
#include "Communication/ZLMOperationsQueue.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Communication/ZLMOperation.h"
#include "support/TestEnvironment.h"
#include "zelmor/platform/SerialQueue.h"

namespace zlm {
namespace {

using namespace std::chrono_literals;

// What the operations of one test saw: the order in which they started, how many ran at once,
// and which started while the operation it must follow was not finished yet.
class Journal {
 public:
  // The running count is raised inside the max() call, so a lone operation gives 1, and a second
  // start without a finishing() in between gives 2. The caller works out afterFinished, because
  // the journal knows only names.
  void started(const std::string& name, bool afterFinished = true) {
    std::lock_guard lock(mutex_);
    starts_.push_back(name);
    if (!afterFinished) overtaking_.push_back(name);
    maxRunning_ = std::max(maxRunning_, ++running_);
    threads_.push_back(platform::currentThreadName());
    cv_.notify_all();
  }
  void finishing() {
    std::lock_guard lock(mutex_);
    --running_;
  }
  // Counts the starts since the journal was made, not since the last call. It returns false if n
  // is not reached within the limit, so callers have to check the result.
  bool waitForStarts(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return starts_.size() >= n; });
  }
  // This and the other getters return copies made under the lock, so a test can inspect them while
  // operations go on recording.
  std::vector<std::string> starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  std::vector<std::string> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  int maxRunning() {
    std::lock_guard lock(mutex_);
    return maxRunning_;
  }
  std::vector<std::string> overtaking() {
    std::lock_guard lock(mutex_);
    return overtaking_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> starts_;
  std::vector<std::string> threads_;
  std::vector<std::string> overtaking_;
  // Goes down only through finishing(). A test that calls complete() directly leaves it too high,
  // so maxRunning() means something only where each completion goes through
  // completeFromAnotherThread().
  int running_ = 0;
  int maxRunning_ = 0;
};

// An operation whose work records its start (and whether `after` had finished by then) and
// hands itself out, so that the test decides when it completes (as an answer handler would, on
// another thread).
std::shared_ptr<ZLMOperation> recorded(Journal& journal, const std::string& name,
                                       std::promise<std::shared_ptr<ZLMOperation>>* running,
                                       std::shared_ptr<ZLMOperation> after = nullptr) {
  // The journal and the promise are captured by address and must outlive the operation, whereas
  // `after` is held as a shared pointer. A null `running` means that the work hands nothing out.
  return ZLMOperation::addTaskNamed(name, [&journal, name, running, after](const auto& op) {
    // Recorded before the promise is set. As soon as the future is ready the test reads the
    // journal and expects this start to be in it.
    journal.started(name, after == nullptr || after->isFinished());
    if (running != nullptr) running->set_value(op);
  });
}

void completeFromAnotherThread(Journal& journal, const std::shared_ptr<ZLMOperation>& op) {
  // Must come before complete(), which allows the next operation to start. In the other order that
  // start could be counted while this one still is, and maxRunning() would report 2.
  journal.finishing();
  // Joining at once means that complete() has returned when the helper does, so the caller can
  // check isFinished() directly.
  std::thread([op] { op->complete(); }).join();
}

// Counts the log records that contain the text anywhere; a record holding it twice still counts
// once.
size_t countRecords(const test::TestEnvironment& env, const std::string& text) {
  const auto records = test::readLogRecords(env.logFolder());
  return static_cast<size_t>(std::count_if(records.begin(), records.end(), [&](const auto& r) {
    return r.find(text) != std::string::npos;
  }));
}

TEST(ZLMOperationsQueue, RunsOneAtATimeInOrderOnItsOwnThread) {
  test::TestEnvironment env;
  Journal journal;
  constexpr int kCount = 5;
  std::vector<std::promise<std::shared_ptr<ZLMOperation>>> running(kCount);
  std::shared_ptr<ZLMOperation> previous;
  for (int i = 0; i < kCount; ++i) {
    // The old value of `previous` is passed as the operation to follow before the new one replaces
    // it. For op0 it is null, which counts as finished. All five are queued before any is
    // completed.
    previous = recorded(journal, "op" + std::to_string(i), &running[i], previous);
    ZLMOperationsQueue::addOperation(previous);
  }
  for (int i = 0; i < kCount; ++i) {
    auto future = running[i].get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << i;
    const auto op = future.get();
    EXPECT_TRUE(op->isExecuting());
    EXPECT_FALSE(op->isFinished());
    // The work returns, yet the next operation waits for this one's completion: each one
    // records whether the one before had finished when it started.
    EXPECT_EQ(journal.starts().size(), static_cast<size_t>(i + 1));
    completeFromAnotherThread(journal, op);
    EXPECT_FALSE(op->isExecuting());
    EXPECT_TRUE(op->isFinished());
  }
  EXPECT_EQ(journal.starts(), (std::vector<std::string>{"op0", "op1", "op2", "op3", "op4"}));
  EXPECT_EQ(journal.overtaking(), std::vector<std::string>{});
  EXPECT_EQ(journal.maxRunning(), 1);
  for (const auto& name : journal.threads()) EXPECT_EQ(name, "ZLMOperationQueue");

  // One operation stands for the rest: each step of its life must be logged exactly once.
  for (const char* line : {"ZLMOperation op3 Added as TaskBlock", "ZLMOperation op3 added to Queue",
                           "ZLMOperation op3 Started", "ZLMOperation op3 Completed"}) {
    EXPECT_EQ(countRecords(env, line), 1u) << line;
  }
}

TEST(ZLMOperationsQueue, AnOperationWithoutWorkCompletesAsItStarts) {
  test::TestEnvironment env;
  Journal journal;
  auto empty = ZLMOperation::addTaskNamed("empty", nullptr);
  std::promise<std::shared_ptr<ZLMOperation>> next;
  ZLMOperationsQueue::addOperation(empty);
  // Can start only if the operation without work has released the queue by itself, as nobody calls
  // complete() on that one.
  ZLMOperationsQueue::addOperation(recorded(journal, "next", &next));
  auto future = next.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(empty->isFinished());
  EXPECT_FALSE(empty->isExecuting());
  EXPECT_EQ(countRecords(env, "ZLMOperation empty Started"), 1u);
  EXPECT_EQ(countRecords(env, "ZLMOperation empty Completed"), 1u);
  future.get()->complete();
}

TEST(ZLMOperationsQueue, ASecondCompleteDoesNothing) {
  test::TestEnvironment env;
  Journal journal;
  std::promise<std::shared_ptr<ZLMOperation>> first, second;
  ZLMOperationsQueue::addOperation(recorded(journal, "first", &first));
  auto secondOp = recorded(journal, "second", &second);
  ZLMOperationsQueue::addOperation(secondOp);
  // Follows secondOp, so its start is listed as overtaking if it comes while "second" is still
  // unfinished.
  ZLMOperationsQueue::addOperation(recorded(journal, "third", nullptr, secondOp));

  auto a = first.get_future();
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  const auto op = a.get();
  op->complete();
  auto b = second.get_future();
  ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
  // A late second completion of the first must not release the queue while "second" runs.
  op->complete();
  // The same late call again from another thread, as a completion may come from either side.
  std::thread([op] { op->complete(); }).join();
  EXPECT_TRUE(op->isFinished());
  EXPECT_EQ(countRecords(env, "ZLMOperation first Completed"), 1u);

  // Had a late completion released the queue, "third" would have started before "second" was
  // finished; it records that when it starts.
  b.get()->complete();
  ASSERT_TRUE(journal.waitForStarts(3));
  EXPECT_EQ(journal.starts(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(journal.overtaking(), std::vector<std::string>{});
}

TEST(ZLMOperationsQueue, WaitingForAllOperationsReturnsOnceTheLastHasCompleted) {
  test::TestEnvironment env;
  ZLMOperationsQueue::waitUntilAllOperationsAreFinished();  // nothing queued: returns at once
  Journal journal;
  std::promise<std::shared_ptr<ZLMOperation>> running;
  auto first = ZLMOperation::addTaskNamed("first", [](const auto& op) { op->complete(); });
  auto last = recorded(journal, "last", &running);
  ZLMOperationsQueue::addOperation(first);
  ZLMOperationsQueue::addOperation(last);
  // The answer handler completes "last" on a thread of its own, once its work has run.
  std::thread handler([future = running.get_future()]() mutable { future.get()->complete(); });
  // The work of "last" returns right after handing itself out. Waiting for the work alone could
  // end before the handler's complete(), and isFinished() below would then be false.
  ZLMOperationsQueue::waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(first->isFinished());
  EXPECT_TRUE(last->isFinished());
  handler.join();
}

TEST(ZLMOperationsQueue, AnOperationCompletedBeforeItsTurnIsSkipped) {
  test::TestEnvironment env;
  Journal journal;
  std::promise<std::shared_ptr<ZLMOperation>> blocker, last;
  ZLMOperationsQueue::addOperation(recorded(journal, "blocker", &blocker));
  auto skipped = recorded(journal, "skipped", nullptr);
  ZLMOperationsQueue::addOperation(skipped);
  ZLMOperationsQueue::addOperation(recorded(journal, "last", &last));
  auto a = blocker.get_future();
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  // "blocker" still holds the queue here, so "skipped" is finished before its turn comes.
  // Completing "blocker" first would let the work of "skipped" start.
  skipped->complete();
  a.get()->complete();
  auto c = last.get_future();
  ASSERT_EQ(c.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(journal.starts(), (std::vector<std::string>{"blocker", "last"}));
  c.get()->complete();
}

TEST(ZLMOperationsQueue, ConcurrentProducersKeepEachOrderAndOneAtATime) {
  test::TestEnvironment env;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20;
  std::mutex mutex;
  std::map<int, std::vector<int>>
      seen;  // guarded by mutex: per producer, its indices in start order
  std::atomic<int> running{0};
  std::atomic<int> overlap{0};
  std::atomic<int> done{0};
  std::promise<void> all;
  std::vector<std::thread> answerThreads;  // guarded by mutex

  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        ZLMOperationsQueue::addOperation(ZLMOperation::addTaskNamed(
            fmt::format("t{}-{}", t, i), [&, t, i](const std::shared_ptr<ZLMOperation>& op) {
              // fetch_add returns the value from before the addition, so anything but 0 means that
              // another operation had not finished yet.
              if (running.fetch_add(1) != 0) overlap.fetch_add(1);
              {
                std::lock_guard lock(mutex);
                seen[t].push_back(i);
              }
              // `op` is copied because this function may run on an answer thread after the work
              // has returned. The counters and the promise belong to the test and are used by
              // reference.
              const auto finish = [&, op] {
                // Lowered before complete(), since the next operation may start during that call
                // and would otherwise count as an overlap.
                running.fetch_sub(1);
                // The total is 8 * 20 = 160. Only the call that raises the count from 159 to 160
                // sees true, so the promise is set once.
                const bool last = done.fetch_add(1) + 1 == kThreads * kPerThread;
                op->complete();
                if (last) all.set_value();
              };
              // Some complete inside their work, the others from an answer thread.
              if (i % 2 == 0) {
                finish();
              } else {
                std::lock_guard lock(mutex);
                answerThreads.emplace_back(finish);
              }
            }));
      }
    });
  }
  for (auto& p : producers) p.join();
  ASSERT_EQ(all.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(overlap.load(), 0);
  // The last operation is the final one of some producer, with the odd index 19, so it finishes on
  // an answer thread. That may happen while emplace_back is still returning, and taking the mutex
  // waits for it. Joining under the lock cannot block, because finish never takes the mutex.
  std::lock_guard lock(mutex);
  for (auto& thread : answerThreads) thread.join();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads));
  for (const auto& [t, order] : seen) {
    ASSERT_EQ(order.size(), static_cast<size_t>(kPerThread)) << t;
    // Only the order within one producer is fixed; how the producers interleave is left open.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << t;
  }
}

}  // namespace
}  // namespace zlm
