// The biometric prompt and the user-presence dummy item.
#include <atomic>
#include <chrono>
#include <utility>

#include "Communication/ZLMInfoCollector/ZLMDeviceInfo.h"
#include "Security/ZLMSecurity.h"
#include "zelmor/platform/Environment.h"

namespace zlm {

namespace {

using platform::Environment;

// The dummy item has no account: its service alone names it.
constexpr char kNoAccount[] = "";

// Adds refused with kKeychainInteractionNotAllowed in this process; never reset.
std::atomic<int32_t> fingerprintTries{0};

Error promptError(int64_t code) {
  return Error(ZLMSecurity::kPromptErrorDomain, code,
               {{"NSLocalizedDescription", ZLMSecurity::kPromptErrorDescription}});
}

SecretBytes dummyValue() {
  return SecretBytes(std::string_view(ZLMSecurity::kFingerprintDummyValue));
}

void addDummyItemNow() {
  const auto keychain = Environment::shared().keychain();
  const platform::AccessControl accessControl{platform::Accessibility::kWhenUnlockedThisDeviceOnly,
                                              /*userPresence=*/true};
  const int32_t status = keychain->addGenericPassword(
      ZLMSecurity::kFingerprintService, kNoAccount, dummyValue(), accessControl,
      {.operationPrompt = "", .noAuthenticationUI = true});
  if (status == platform::kKeychainInteractionNotAllowed) {
    // One retry per process, and only once the refused item is gone.
    if (fingerprintTries.fetch_add(1) + 1 < 2 &&
        keychain->deleteGenericPassword(ZLMSecurity::kFingerprintService, kNoAccount) ==
            platform::kKeychainSuccess) {
      Environment::shared().mainQueue()->after(std::chrono::milliseconds(1000),
                                               [] { ZLMSecurity::addFingerprintDummyItem(); });
    }
  } else if (status == platform::kKeychainParam) {
    // The read may wait for the user; it runs on the default queue, never where providers reply.
    Environment::shared().defaultQueue()->async([keychain] {
      if (keychain->copyGenericPassword(ZLMSecurity::kFingerprintService, kNoAccount, nullptr) ==
          platform::kKeychainSuccess) {
        keychain->deleteGenericPassword(ZLMSecurity::kFingerprintService, kNoAccount);
      }
    });
  }
}

// The prompt's three callbacks, of which the first one asked for runs, once, on the main queue;
// later requests (a provider replying twice) are dropped.
class PromptReply : public std::enable_shared_from_this<PromptReply> {
 public:
  PromptReply(std::function<void()> completion, std::function<void(std::optional<Error>)> fail,
              std::function<void(std::optional<Error>)> cancel)
      : completion_(std::move(completion)), fail_(std::move(fail)), cancel_(std::move(cancel)) {}

  void complete() {
    post([self = shared_from_this()] {
      if (self->completion_) self->completion_();
    });
  }
  void fail(Error error) {
    post([self = shared_from_this(), error = std::move(error)] {
      if (self->fail_) self->fail_(error);
    });
  }
  void cancel(Error error) {
    post([self = shared_from_this(), error = std::move(error)] {
      if (self->cancel_) self->cancel_(error);
    });
  }

 private:
  void post(std::function<void()> call) {
    if (answered_.exchange(true)) return;
    Environment::shared().mainQueue()->async(std::move(call));
  }

  const std::function<void()> completion_;
  const std::function<void(std::optional<Error>)> fail_;
  const std::function<void(std::optional<Error>)> cancel_;
  std::atomic<bool> answered_{false};
};

bool isCancel(int64_t code) {
  return code == platform::kLAErrorUserCancel || code == platform::kLAErrorAuthenticationFailed ||
         code == platform::kLAErrorSystemCancel;
}

}  // namespace

void ZLMSecurity::addFingerprintDummyItem() {
  Environment::shared().mainQueue()->async(
      [] { Environment::shared().defaultQueue()->async(addDummyItemNow); });
}

void ZLMSecurity::generateFingerprintCallWithText(
    const std::string& text, const std::shared_ptr<platform::LocalAuthenticationContext>& context,
    bool shouldUsePasscodeFallback, std::function<void()> completionBlock,
    std::function<void(std::optional<Error> error)> failBlock,
    std::function<void(std::optional<Error> error)> cancelBlock) {
  auto reply = std::make_shared<PromptReply>(std::move(completionBlock), std::move(failBlock),
                                             std::move(cancelBlock));
  auto& env = Environment::shared();

  if (shouldUsePasscodeFallback &&
      ZLMDeviceInfo::leadingFloat(env.device()->platformGeneration()) < 9) {
    // Before local authentication, reading the user-presence item made the platform ask.
    env.defaultQueue()->async([text, reply] {
      const int32_t status = Environment::shared().keychain()->copyGenericPassword(
          kFingerprintService, kNoAccount, nullptr, {.operationPrompt = text});
      if (status == platform::kKeychainSuccess) {
        reply->complete();
      } else {
        reply->fail(promptError(status));
      }
    });
    return;
  }

  if (!context) {
    // Without a context nobody would ever answer.
    reply->fail(promptError(-1));
    return;
  }
  int64_t policy = platform::LAPolicyDeviceOwnerAuthentication;
  if (!shouldUsePasscodeFallback) {
    context->setLocalizedFallbackTitle("");  // hides the fallback button
    policy = platform::LAPolicyDeviceOwnerAuthenticationWithBiometrics;
  }
  context->evaluatePolicy(policy, text, [reply](bool success, std::optional<Error> error) {
    if (success && !error) {
      reply->complete();
    } else if (error && isCancel(error->code)) {
      reply->cancel(std::move(*error));
    } else if (error) {
      reply->fail(std::move(*error));
    } else {
      reply->fail(promptError(-1));
    }
  });
}

}  // namespace zlm
