/*
 * Stands in for local authentication with answers fixed per context. makeContext() copies the
 * switches into a new Context, which answers from those copies and writes its calls back into the
 * provider's lists. Provider and contexts share one mutex, held only while switches or lists are
 * touched, not while a reply runs.
 */
#include "support/FakeLocalAuthentication.h"

#include <utility>

#include "zelmor/platform/Environment.h"

namespace zlm::test {

// Holds the provider by shared_ptr, so it can still record after the test has dropped its own
// reference.
class FakeLocalAuthentication::Context final : public platform::LocalAuthenticationContext {
 public:
  Context(std::shared_ptr<FakeLocalAuthentication> owner, std::optional<int64_t> canEvaluateError,
          std::optional<int64_t> evaluateError, bool succeedWithoutError)
      : owner_(std::move(owner)),
        canEvaluateError_(canEvaluateError),
        evaluateError_(evaluateError),
        succeedWithoutError_(succeedWithoutError) {}

  Result<bool> canEvaluatePolicy(int64_t policy) override {
    {
      // Recorded before the answer is chosen, so a check that gets false is listed too.
      std::lock_guard lock(owner_->mutex_);
      owner_->checked_.push_back(policy);
    }
    if (!canEvaluateError_) return Result<bool>::success(true);
    return {false, platform::makeLAError(*canEvaluateError_)};
  }

  void evaluatePolicy(int64_t policy, const std::string& localizedReason, Reply reply) override {
    {
      std::lock_guard lock(owner_->mutex_);
      owner_->evaluations_.push_back({policy, localizedReason, localizedFallbackTitle()});
    }
    // The lambda takes copies and no pointer to the context, so the reply does not depend on the
    // context still being there.
    platform::Environment::shared().backgroundQueue()->async(
        [reply = std::move(reply), error = evaluateError_, succeed = succeedWithoutError_] {
          if (!reply) return;
          // An error outranks the success switch: with -8 set, the reply is false with error -8
          // even while succeed is true.
          if (error) {
            reply(false, platform::makeLAError(*error));
          } else {
            reply(succeed, std::nullopt);
          }
        });
  }

 private:
  const std::shared_ptr<FakeLocalAuthentication> owner_;
  const std::optional<int64_t> canEvaluateError_;
  const std::optional<int64_t> evaluateError_;
  const bool succeedWithoutError_;
};

void FakeLocalAuthentication::setCanEvaluateError(std::optional<int64_t> code) {
  std::lock_guard lock(mutex_);
  canEvaluateError_ = code;
}

void FakeLocalAuthentication::setEvaluateError(std::optional<int64_t> code) {
  std::lock_guard lock(mutex_);
  evaluateError_ = code;
}

void FakeLocalAuthentication::setSucceedWithoutError(bool succeed) {
  std::lock_guard lock(mutex_);
  succeedWithoutError_ = succeed;
}

std::shared_ptr<platform::LocalAuthenticationContext> FakeLocalAuthentication::makeContext() {
  std::optional<int64_t> canEvaluateError;
  std::optional<int64_t> evaluateError;
  bool succeedWithoutError = true;
  {
    std::lock_guard lock(mutex_);
    ++contexts_;
    canEvaluateError = canEvaluateError_;
    evaluateError = evaluateError_;
    succeedWithoutError = succeedWithoutError_;
  }
  // shared_from_this() throws std::bad_weak_ptr unless a shared_ptr already owns the provider.
  return std::make_shared<Context>(shared_from_this(), canEvaluateError, evaluateError,
                                   succeedWithoutError);
}

int FakeLocalAuthentication::contextsMade() const {
  std::lock_guard lock(mutex_);
  return contexts_;
}

std::vector<int64_t> FakeLocalAuthentication::policiesChecked() const {
  std::lock_guard lock(mutex_);
  return checked_;
}

std::vector<FakeLocalAuthentication::Evaluation> FakeLocalAuthentication::evaluations() const {
  std::lock_guard lock(mutex_);
  return evaluations_;
}

}  // namespace zlm::test
