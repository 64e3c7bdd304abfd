// One exchange with the service as a unit of work of the operation queue. An operation counts as
// running from its start until `complete`: its work only starts the exchange, and whoever ends
// the exchange (the answer handler) completes it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zlm {

class ZLMOperationsQueue;

class ZLMOperation : public std::enable_shared_from_this<ZLMOperation> {
 public:
  // The work; it is handed the operation itself so that it can give it to whoever completes it.
  using Block = std::function<void(const std::shared_ptr<ZLMOperation>&)>;

  // A new operation named `name` (used only in log lines), not yet queued. Logs at INFO
  // "ZLMOperation <name> Added as TaskBlock".
  static std::shared_ptr<ZLMOperation> addTaskNamed(const std::string& name, Block block);

  // `block` may be empty: such an operation completes as soon as it starts.
  explicit ZLMOperation(Block block);
  ZLMOperation(const ZLMOperation&) = delete;
  ZLMOperation& operator=(const ZLMOperation&) = delete;

  // Called by the queue on its worker thread when the operation's turn has come: marks it
  // executing and runs the work on that thread (or completes at once without work). The
  // operation stays executing after the work has returned, until `complete`. Runs at most once.
  void start();
  // Marks the operation finished and lets the queue start the next one; then logs
  // "ZLMOperation <name> Completed". Any thread. Only the first call counts: later calls do
  // nothing. An operation completed before its turn is skipped by the queue.
  void complete();

  Block block() const;
  void setBlock(Block block);
  bool isExecuting() const { return executing_.load(); }
  void setIsExecuting(bool executing) { executing_.store(executing); }
  bool isFinished() const { return finished_.load(); }
  void setIsFinished(bool finished) { finished_.store(finished); }
  std::string operationName() const;
  void setOperationName(std::string name);

 private:
  friend class ZLMOperationsQueue;
  // The queue's hook, told once when the operation finishes.
  void setFinishObserver(std::function<void()> observer);

  mutable std::mutex mutex_;
  Block block_;                     // guarded by mutex_
  std::string name_;                // guarded by mutex_
  std::function<void()> observer_;  // guarded by mutex_
  bool started_ = false;            // guarded by mutex_
  bool completed_ = false;          // guarded by mutex_
  std::atomic<bool> executing_{false};
  std::atomic<bool> finished_{false};
};

}  // namespace zlm
