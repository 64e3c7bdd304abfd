// Waiting for the final status of an authentication token's session: first for the push whose
// "get_session_info" answer carries it, then by asking the service every 2 s.
//
// Every wait has a number (tokenWait_). A step of a wait (the 10 s step, a poll, a poll answer)
// acts only while its wait is the newest, so an older polling can neither deliver its session's
// result as the newer session's nor end the newer wait. The waiting flag is taken and cleared
// under tokenMutex_: whichever of the push path and the polling path clears it first is the
// only one that delivers.
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Communication/ZLMCommunicationManager.h"
#include "Helpers/ZLMHelperFunctions.h"
#include "Other/ZLMLogger.h"
#include "zelmor/Zelmor.h"
#include "zelmor/platform/Environment.h"
#include "zelmor/platform/SerialQueue.h"

namespace zlm {

namespace {

using Json = nlohmann::ordered_json;

constexpr char kClassName[] = "ZLMCommunicationManager";
constexpr auto kPushWait = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::seconds(2);
constexpr int64_t kMaxPolls = 105;
constexpr char kSuperseded[] = "Last polling was stopped - started a new one";

std::string statusText(const Json& status) {
  return status.is_string() ? status.get<std::string>()
                            : status.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void deliver(const Json& claims) {
  std::optional<Json> information = ZLMCommunicationManager::tokenSessionInformation(claims);
  if (!information) {
    ZLM_LOG(ZLMLogLevelError, kClassName, "", "Error with hosting_app_data");
    return;
  }
  Zelmor::sharedInstance().sendDevAuthTokenStatus(std::move(*information), std::nullopt);
}

}  // namespace

struct ZLMCommunicationManager::TokenPolling {
  // One polling: its body, built once and sent unchanged by every poll, the session it asks
  // about and the wait it serves.
  struct Poll {
    Json body;
    std::string tokenSessionId;
    uint64_t wait;
  };
  using PollPtr = std::shared_ptr<const Poll>;

  static uint64_t beginWait(ZLMCommunicationManager& m, const std::string& tokenSessionId) {
    std::lock_guard lock(m.tokenMutex_);
    m.waitingForTokenStatus_.store(true);
    m.setCurrentTokenSessionID(tokenSessionId);
    return ++m.tokenWait_;
  }

  // The wait that a polling for `tokenSessionId` serves: the newest when it is for that session,
  // else a new newest one.
  static uint64_t waitFor(ZLMCommunicationManager& m, const std::string& tokenSessionId) {
    std::lock_guard lock(m.tokenMutex_);
    if (m.currentTokenSessionID() == tokenSessionId) return m.tokenWait_;
    m.setCurrentTokenSessionID(tokenSessionId);
    return ++m.tokenWait_;
  }

  // Ends the wait when it is still the newest; false (and nothing changes) when it is not.
  static bool endWait(ZLMCommunicationManager& m, uint64_t wait) {
    std::lock_guard lock(m.tokenMutex_);
    if (m.tokenWait_ != wait) return false;
    m.waitingForTokenStatus_.store(false);
    return true;
  }

  static void afterPushWait(ZLMCommunicationManager& m, const std::string& tokenSessionId,
                            uint64_t wait) {
    enum class Step { kPoll, kNotWaiting, kSuperseded } step;
    {
      std::lock_guard lock(m.tokenMutex_);
      if (m.tokenWait_ != wait) {
        step = Step::kSuperseded;
      } else {
        step = m.waitingForTokenStatus_.load() ? Step::kPoll : Step::kNotWaiting;
      }
    }
    switch (step) {
      case Step::kPoll:
        start(m, tokenSessionId, wait);
        return;
      case Step::kNotWaiting:
        ZLM_LOG(ZLMLogLevelError, kClassName, "",
                "WaitingForTokenStatus is NO - Didn't start polling");
        return;
      case Step::kSuperseded:
        ZLM_LOG(ZLMLogLevelInfo, kClassName, "", kSuperseded);
        return;
    }
  }

  static void start(ZLMCommunicationManager& m, const std::string& tokenSessionId, uint64_t wait) {
    bool newest;
    {
      std::lock_guard lock(m.tokenMutex_);
      newest = m.tokenWait_ == wait;
      if (newest) m.pollingCounter_.store(0);
    }
    if (!newest) {
      ZLM_LOG(ZLMLogLevelInfo, kClassName, "", kSuperseded);
      return;
    }
    Json body = Json::object();
    body["request_type"] = "get_authentication_token_info";
    body["session_id"] = tokenSessionId;
    ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "Started Token Info Polling");
    send(m, std::make_shared<const Poll>(Poll{std::move(body), tokenSessionId, wait}));
  }

  static void send(ZLMCommunicationManager& m, const PollPtr& poll) {
    enum class Step { kSend, kFinished, kSuperseded } step;
    {
      std::lock_guard lock(m.tokenMutex_);
      if (m.tokenWait_ != poll->wait) {
        step = Step::kSuperseded;
      } else if (m.pollingCounter_.load() < kMaxPolls && m.waitingForTokenStatus_.load()) {
        step = Step::kSend;
      } else {
        // Reaching the bound ends the wait too: a later answer of some other session must not
        // find the flag still set and be taken for this token's result.
        m.waitingForTokenStatus_.store(false);
        step = Step::kFinished;
      }
    }
    if (step == Step::kSuperseded) {
      ZLM_LOG(ZLMLogLevelInfo, kClassName, "", kSuperseded);
      return;
    }
    if (step == Step::kFinished) {
      ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "Finished Token Info Polling");
      return;
    }
    m.connectServerWithDict(std::make_shared<Json>(poll->body), false, false,
                            [&m, poll](std::optional<Json> claims, std::optional<Error> error) {
                              answer(m, poll, claims, error);
                            });
  }

  static void answer(ZLMCommunicationManager& m, const PollPtr& poll,
                     const std::optional<Json>& claims, const std::optional<Error>& error) {
    if (error) {
      // A failed poll ends the wait as well, for the same reason as the bound.
      endWait(m, poll->wait);
      ZLM_LOG(ZLMLogLevelError, kClassName, "", error->description());
      return;
    }
    const Json* found = nullptr;
    if (claims && claims->is_object()) {
      if (const auto it = claims->find("authentication_token_status"); it != claims->end()) {
        found = &*it;
      }
    }
    if (found == nullptr) {
      if (endWait(m, poll->wait)) {
        ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "Finished Token Info Polling with no status");
      } else {
        ZLM_LOG(ZLMLogLevelInfo, kClassName, "", kSuperseded);
      }
      return;
    }
    const Json& status = *found;

    if (isPendingTokenStatus(status)) {
      bool newest;
      {
        std::lock_guard lock(m.tokenMutex_);
        // Only the newest polling counts, so an older one cannot use up the newer one's polls.
        newest = m.tokenWait_ == poll->wait;
        if (newest) {
          // Scheduled before the count moves: whoever sees the new count finds the next poll
          // already waiting for its 2 s.
          platform::Environment::shared().mainQueue()->after(kPollInterval,
                                                             [&m, poll] { send(m, poll); });
          m.pollingCounter_.fetch_add(1);
        }
      }
      if (!newest) ZLM_LOG(ZLMLogLevelInfo, kClassName, "", kSuperseded);
      return;
    }

    bool newest;
    bool claimed = false;
    {
      std::lock_guard lock(m.tokenMutex_);
      newest = m.tokenWait_ == poll->wait;
      if (newest) claimed = m.waitingForTokenStatus_.exchange(false);
    }
    if (!newest) {
      ZLM_LOG(ZLMLogLevelInfo, kClassName, "", kSuperseded);
      return;
    }
    if (!claimed) return;  // the push answer delivered first
    ZLM_LOG(ZLMLogLevelInfo, kClassName, "",
            fmt::format("Finished Token Info Polling with status:{}", statusText(status)));
    deliver(*claims);
  }
};

bool ZLMCommunicationManager::isPendingTokenStatus(const nlohmann::ordered_json& status) {
  return status.is_string() &&
         (status == "WEB_USER_SELECTION" || status == "PENDING_PUSH_VERIFICATION");
}

std::optional<nlohmann::ordered_json> ZLMCommunicationManager::tokenSessionInformation(
    const nlohmann::ordered_json& claims) {
  const auto found = claims.find("hosting_app_data");
  if (found == claims.end()) return Json::object();
  if (!found->is_object()) return std::nullopt;
  return *found;
}

void ZLMCommunicationManager::authenticationTokenInfoSwitch(const std::string& tokenSessionId) {
  const uint64_t wait = TokenPolling::beginWait(*this, tokenSessionId);
  ZLMHelperFunctions::isPushNotificationEnabled([this, tokenSessionId, wait](bool enabled) {
    if (!enabled) {
      ZLM_LOG(ZLMLogLevelInfo, kClassName, "",
              "Push notification is diabled by the user while trying to authenticate using QR");
      TokenPolling::start(*this, tokenSessionId, wait);
      return;
    }
    platform::Environment::shared().mainQueue()->after(kPushWait, [this, tokenSessionId, wait] {
      TokenPolling::afterPushWait(*this, tokenSessionId, wait);
    });
    // Logged once the wait is scheduled, so the line means the 10 s are running.
    ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "Waiting for authentication token push");
  });
}

void ZLMCommunicationManager::getAuthenticationTokenInfo(const std::string& tokenSessionId) {
  TokenPolling::start(*this, tokenSessionId, TokenPolling::waitFor(*this, tokenSessionId));
}

void ZLMCommunicationManager::getAuthenticationTokenInfoPolling(
    const nlohmann::ordered_json& pollBody, const std::string& tokenSessionId) {
  uint64_t wait;
  bool forNewest;
  {
    std::lock_guard lock(tokenMutex_);
    wait = tokenWait_;
    forNewest = currentTokenSessionID() == tokenSessionId;
  }
  if (!forNewest) {
    ZLM_LOG(ZLMLogLevelInfo, kClassName, "", kSuperseded);
    return;
  }
  TokenPolling::send(*this, std::make_shared<const TokenPolling::Poll>(
                                TokenPolling::Poll{pollBody, tokenSessionId, wait}));
}

void ZLMCommunicationManager::deliverTokenStatusFromPush(const nlohmann::ordered_json& claims) {
  bool claimed;
  {
    std::lock_guard lock(tokenMutex_);
    claimed = waitingForTokenStatus_.exchange(false);
  }
  if (!claimed) return;
  std::optional<Json> information = tokenSessionInformation(claims);
  if (!information) {
    ZLM_LOG(ZLMLogLevelError, kClassName, "", "Error with hosting_app_data");
    return;
  }
  ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "getSessionInfo sent sessionInfo to delegate");
  Zelmor::sharedInstance().sendDevAuthTokenStatus(std::move(*information), std::nullopt);
}

}  // namespace zlm
