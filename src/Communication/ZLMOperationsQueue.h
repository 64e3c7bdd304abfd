// The process-wide serial queue of every exchange with the service: one worker thread of its own
// ("ZLMOperationQueue") starts the operations one at a time, first in first out, and starts the
// next only once the running one has been completed. So there is never more than one exchange in
// flight, and requests leave in the order in which they were queued.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "Communication/ZLMOperation.h"

namespace zlm {

class ZLMOperationsQueue {
 public:
  // The one queue, created (with its worker thread) on first use, also under concurrent first
  // calls. It belongs to the library and is never destroyed.
  static ZLMOperationsQueue& sharedInstance();

  // Logs at INFO "ZLMOperation <name> added to Queue" and queues `operation` on the shared
  // queue. Returns at once; any thread. An operation must be queued only once.
  static void addOperation(std::shared_ptr<ZLMOperation> operation);

  // Blocks until no operation of the shared queue is waiting or running. Never call it from an
  // operation's work, nor from anything that the running operation waits for (an answer
  // handler): the queue would wait for the caller. Any other thread. While the process ends it
  // returns at once: no operation starts any more.
  static void waitUntilAllOperationsAreFinished();

  // At most this many operations run at a time.
  static constexpr int kMaxConcurrentOperationCount = 1;

  ZLMOperationsQueue(const ZLMOperationsQueue&) = delete;
  ZLMOperationsQueue& operator=(const ZLMOperationsQueue&) = delete;

 private:
  ZLMOperationsQueue();
  void enqueue(std::shared_ptr<ZLMOperation> operation);
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;  // told when the queue has nothing waiting or running
  std::deque<std::shared_ptr<ZLMOperation>> waiting_;  // guarded by mutex_
  const ZLMOperation* running_ = nullptr;              // guarded by mutex_
  bool runningFinished_ = false;                       // guarded by mutex_
  std::thread worker_;
};

}  // namespace zlm
