/*
 * Records one cancellation and passes it to the handler, whichever of cancel() and onCancel()
 * comes first.
 */
#include "zelmor/platform/HttpTransport.h"

#include <utility>

namespace zlm::platform {

void HttpCancellation::cancel(bool timedOut) {
  std::function<void(bool)> handler;
  {
    std::lock_guard lock(mutex_);
    // The first call decides: cancel(true) after cancel(false) leaves isTimedOut() false.
    if (cancelled_) return;
    cancelled_ = true;
    timedOut_ = timedOut;
    handler = std::move(handler_);
    handler_ = nullptr;
  }
  // Called with mutex_ released, so the handler can call back into this object without deadlock.
  if (handler) handler(timedOut);
}

bool HttpCancellation::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool HttpCancellation::isTimedOut() const {
  std::lock_guard lock(mutex_);
  return timedOut_;
}

void HttpCancellation::onCancel(std::function<void(bool timedOut)> handler) {
  bool timedOut = false;
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      handler_ = std::move(handler);
      return;
    }
    timedOut = timedOut_;
  }
  if (handler) handler(timedOut);
}

}  // namespace zlm::platform
