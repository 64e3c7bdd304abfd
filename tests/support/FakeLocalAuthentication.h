// A local-authentication provider whose answers a test sets, and which records what the library
// asked of it. Switches may be flipped at any time; they apply to contexts made afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zelmor/platform/LocalAuthentication.h"

namespace zlm::test {

// Make it with std::make_shared: its contexts hold it.
class FakeLocalAuthentication final : public platform::LocalAuthenticationProvider,
                                      public std::enable_shared_from_this<FakeLocalAuthentication> {
 public:
  struct Evaluation {
    int64_t policy = 0;
    std::string reason;
    std::optional<std::string> fallbackTitle;
  };

  // canEvaluatePolicy's answer: none gives true; a code gives false with an error of that code
  // in kLAErrorDomain (-6 not available, -7 not enrolled, -8 locked out).
  void setCanEvaluateError(std::optional<int64_t> code);
  // evaluatePolicy's reply, on the environment's background queue: none gives success; a code
  // gives failure with that error.
  void setEvaluateError(std::optional<int64_t> code);
  // With no evaluate error set, whether the reply is a success: false replies (false, none), which
  // confirms nothing and names no reason.
  void setSucceedWithoutError(bool succeed);

  std::shared_ptr<platform::LocalAuthenticationContext> makeContext() override;

  int contextsMade() const;
  // The policies of every canEvaluatePolicy call, in order.
  std::vector<int64_t> policiesChecked() const;
  std::vector<Evaluation> evaluations() const;

 private:
  class Context;

  mutable std::mutex mutex_;
  std::optional<int64_t> canEvaluateError_;  // guarded by mutex_
  std::optional<int64_t> evaluateError_;     // guarded by mutex_
  bool succeedWithoutError_ = true;          // guarded by mutex_
  int contexts_ = 0;                         // guarded by mutex_
  std::vector<int64_t> checked_;             // guarded by mutex_
  std::vector<Evaluation> evaluations_;      // guarded by mutex_
};

}  // namespace zlm::test
