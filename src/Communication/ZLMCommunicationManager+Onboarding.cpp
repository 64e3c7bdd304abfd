// The onboarding start: a heartbeat, then a fresh pairing flow that replaces the one in progress.
#include <cstdint>
#include <utility>

#include "Communication/ZLMCommunicationManager.h"
#include "Communication/ZLMOnboardingFlow.h"
#include "Other/ZLMErrorBuilder.h"

namespace zlm {

namespace {

using Json = nlohmann::ordered_json;

constexpr char kVerify[] = "verify_activation_code";
constexpr int64_t kHeartbeatFailedCode = -10009;
constexpr int64_t kHeartbeatFailedStatus = -23;
constexpr int64_t kHeartbeatLocation = -20003;

// The number of the newest onboarding start; guarded by the manager's mutex_. A start whose
// heartbeat comes back after a newer start began has been replaced: it creates no flow and
// never completes.
uint64_t newestStart = 0;

}  // namespace

void ZLMCommunicationManager::startOnboardingFlowWithActivationCode(
    const std::string& activationCode, const std::optional<std::string>& pushToken,
    bool createSecurityHeader, bool isPrimary, Completion completion) {
  uint64_t start = 0;
  std::shared_ptr<ZLMOnboardingFlow> replaced;
  {
    std::lock_guard lock(mutex_);
    start = ++newestStart;
    replaced = std::move(onboardingFlow_);
    onboardingFlow_.reset();
  }
  // The host asked for a new pairing: the old one must not finish, nor time out, behind it.
  if (replaced) replaced->cancel();

  pingServerForRequestType(
      kVerify, 0,
      [this, start, activationCode, pushToken, createSecurityHeader, isPrimary,
       completion = std::move(completion)](const Json& /*answer*/, bool success) mutable {
        if (!success) {
          bool newest = false;
          {
            std::lock_guard lock(mutex_);
            newest = start == newestStart;
          }
          if (newest && completion) {
            completion(std::nullopt, ZLMErrorBuilder::buildErrorWithGeneralCode(
                                         kHeartbeatFailedCode, kVerify, kHeartbeatFailedStatus,
                                         kHeartbeatLocation));
          }
          return;
        }
        std::shared_ptr<ZLMOnboardingFlow> flow = ZLMOnboardingFlow::create();
        {
          std::lock_guard lock(mutex_);
          if (start != newestStart) return;
          onboardingFlow_ = flow;
        }
        flow->startOnboardingFlowWithActivationCode(
            activationCode, pushToken, 0, createSecurityHeader, isPrimary, payLoad(),
            [completion = std::move(completion)](std::optional<Json> answer,
                                                 std::optional<Error> error) {
              if (completion) completion(std::move(answer), std::move(error));
            });
      });
}

std::shared_ptr<ZLMOnboardingFlow> ZLMCommunicationManager::onboardingFlow() const {
  std::lock_guard lock(mutex_);
  return onboardingFlow_;
}

}  // namespace zlm
