#include "Communication/ZLMOperation.h"

#include <fmt/format.h>

#include <utility>

#include "Other/ZLMLogger.h"

namespace zlm {

std::shared_ptr<ZLMOperation> ZLMOperation::addTaskNamed(const std::string& name, Block block) {
  ZLM_LOG(ZLMLogLevelInfo, "ZLMOperation", "",
          fmt::format("ZLMOperation {} Added as TaskBlock", name));
  auto operation = std::make_shared<ZLMOperation>(std::move(block));
  operation->setOperationName(name);
  return operation;
}

ZLMOperation::ZLMOperation(Block block) : block_(std::move(block)) {}

void ZLMOperation::start() {
  Block work;
  std::string name;
  {
    std::lock_guard lock(mutex_);
    // An operation completed before its turn never runs its work.
    if (started_ || completed_) return;
    started_ = true;
    work = block_;
    name = name_;
  }
  ZLM_LOG(ZLMLogLevelInfo, "ZLMOperation", "", fmt::format("ZLMOperation {} Started", name));
  executing_.store(true);
  if (work) {
    // An operation that is not owned by a shared pointer (never queued) hands its work nothing.
    work(weak_from_this().lock());
  } else {
    complete();
  }
}

void ZLMOperation::complete() {
  std::function<void()> observer;
  std::string name;
  {
    std::lock_guard lock(mutex_);
    if (completed_) return;
    completed_ = true;
    observer = observer_;
    name = name_;
  }
  executing_.store(false);
  finished_.store(true);
  // From here the queue may start the next operation while this caller carries on.
  if (observer) observer();
  ZLM_LOG(ZLMLogLevelInfo, "ZLMOperation", "", fmt::format("ZLMOperation {} Completed", name));
}

ZLMOperation::Block ZLMOperation::block() const {
  std::lock_guard lock(mutex_);
  return block_;
}

void ZLMOperation::setBlock(Block block) {
  std::lock_guard lock(mutex_);
  block_ = std::move(block);
}

std::string ZLMOperation::operationName() const {
  std::lock_guard lock(mutex_);
  return name_;
}

void ZLMOperation::setOperationName(std::string name) {
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
}

void ZLMOperation::setFinishObserver(std::function<void()> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

}  // namespace zlm
