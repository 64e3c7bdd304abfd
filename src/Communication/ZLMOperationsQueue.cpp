#include "Communication/ZLMOperationsQueue.h"

#include <fmt/format.h>

#include <utility>

#include "Other/ZLMLogger.h"
#include "Platform/ProcessExit.h"
#include "zelmor/platform/SerialQueue.h"

namespace zlm {

namespace {
constexpr char kWorkerName[] = "ZLMOperationQueue";
}  // namespace

ZLMOperationsQueue& ZLMOperationsQueue::sharedInstance() {
  // Never destroyed: its worker may be waiting on an exchange when the process ends.
  static ZLMOperationsQueue* const queue = new ZLMOperationsQueue();
  return *queue;
}

ZLMOperationsQueue::ZLMOperationsQueue() {
  // Holds the new worker at its first lock until worker_ has been assigned.
  std::lock_guard lock(mutex_);
  worker_ = std::thread([this] { run(); });
}

void ZLMOperationsQueue::addOperation(std::shared_ptr<ZLMOperation> operation) {
  if (!operation) return;
  ZLM_LOG(ZLMLogLevelInfo, "ZLMOperationsQueue", "",
          fmt::format("ZLMOperation {} added to Queue", operation->operationName()));
  sharedInstance().enqueue(std::move(operation));
}

void ZLMOperationsQueue::waitUntilAllOperationsAreFinished() {
  if (platform::ProcessExit::hasBegun()) return;  // no operation starts any more
  ZLMOperationsQueue& queue = sharedInstance();
  std::unique_lock lock(queue.mutex_);
  queue.idle_.wait(lock, [&queue] { return queue.waiting_.empty() && queue.running_ == nullptr; });
}

void ZLMOperationsQueue::enqueue(std::shared_ptr<ZLMOperation> operation) {
  // A raw pointer, since a shared one stored in the operation's own observer would keep the
  // operation alive forever.
  const ZLMOperation* const identity = operation.get();
  operation->setFinishObserver([this, identity] {
    std::lock_guard lock(mutex_);
    if (running_ == identity) {
      runningFinished_ = true;
      wake_.notify_all();
    }
  });
  std::lock_guard lock(mutex_);
  waiting_.push_back(std::move(operation));
  wake_.notify_all();
}

void ZLMOperationsQueue::run() {
  platform::setCurrentThreadName(kWorkerName);
  for (;;) {
    std::shared_ptr<ZLMOperation> operation;
    bool finishedEarly = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return !waiting_.empty(); });
      operation = std::move(waiting_.front());
      waiting_.pop_front();
      running_ = operation.get();
      // One completed before its turn is not started; its finish came before it was running.
      runningFinished_ = finishedEarly = operation->isFinished();
    }
    if (!finishedEarly) {
      const platform::ProcessExit::Turn turn;
      operation->start();
    }
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return runningFinished_; });
      running_ = nullptr;
      if (waiting_.empty()) idle_.notify_all();
    }
  }
}

}  // namespace zlm
