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
constexpr int64_t kPairingFailedCode = -10001;

// The onboarding start whose heartbeat is on its way; guarded by the manager's mutex_. A newer
// start takes it over and completes it as replaced; its heartbeat then finds it gone. Never
// destroyed: a heartbeat may still answer while the process ends.
struct PendingStart {
  ZLMCommunicationManager::Completion completion;
};
std::shared_ptr<PendingStart>& pendingStart = *new std::shared_ptr<PendingStart>();

Error replacedError() {
  return ZLMErrorBuilder::buildErrorWithGeneralCode(kPairingFailedCode, std::nullopt, std::nullopt,
                                                    ZLMOnboardingFlow::kLocationReplaced);
}

}  // namespace

void ZLMCommunicationManager::startOnboardingFlowWithActivationCode(
    const std::string& activationCode, const std::optional<std::string>& pushToken,
    bool createSecurityHeader, bool isPrimary, Completion completion) {
  auto mine = std::make_shared<PendingStart>(PendingStart{std::move(completion)});
  std::shared_ptr<PendingStart> replacedStart;
  std::shared_ptr<ZLMOnboardingFlow> replacedFlow;
  {
    std::lock_guard lock(mutex_);
    replacedStart = std::exchange(pendingStart, mine);
    replacedFlow = std::move(onboardingFlow_);
    onboardingFlow_.reset();
  }
  // The host asked for a new pairing: the old one must not go on, nor time out, behind it, and
  // its caller hears that it was replaced.
  if (replacedFlow) replacedFlow->cancel(replacedError());
  if (replacedStart && replacedStart->completion) {
    replacedStart->completion(std::nullopt, replacedError());
  }

  pingServerForRequestType(
      kVerify, 0,
      [this, mine, activationCode, pushToken, createSecurityHeader, isPrimary](
          const Json& /*answer*/, bool success) {
        std::shared_ptr<ZLMOnboardingFlow> flow = success ? ZLMOnboardingFlow::create() : nullptr;
        Completion completion;
        {
          std::lock_guard lock(mutex_);
          if (pendingStart != mine) return;  // replaced, and told so, meanwhile
          pendingStart.reset();
          completion = std::move(mine->completion);
          onboardingFlow_ = flow;
        }
        if (!flow) {
          if (completion) {
            completion(std::nullopt, ZLMErrorBuilder::buildErrorWithGeneralCode(
                                         kHeartbeatFailedCode, kVerify, kHeartbeatFailedStatus,
                                         kHeartbeatLocation));
          }
          return;
        }
        // A newer start may replace the flow before it starts; it then completes as replaced.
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
