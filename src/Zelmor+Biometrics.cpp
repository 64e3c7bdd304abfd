// The biometric prompt, offered to the host; the communication manager's security instance
// does the work.
#include <utility>

#include "Communication/ZLMCommunicationManager.h"
#include "Security/ZLMSecurity.h"
#include "zelmor/Zelmor.h"

namespace zlm {

void Zelmor::addFingerprintDummyItem() {
  ZLMSecurity::addFingerprintDummyItem();
}

void Zelmor::generateFingerprintCallWithText(
    const std::string& text, const std::shared_ptr<platform::LocalAuthenticationContext>& context,
    bool shouldUsePasscodeFallback, std::function<void()> completionBlock,
    ErrorCompletion failBlock, ErrorCompletion cancelBlock) {
  ZLMCommunicationManager::sharedInstance().security().generateFingerprintCallWithText(
      text, context, shouldUsePasscodeFallback, std::move(completionBlock), std::move(failBlock),
      std::move(cancelBlock));
}

}  // namespace zlm
