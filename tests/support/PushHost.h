// A test host's push channel: it takes each push addressed to its registration id from the local
// service's queue (GET /control/pushes) and hands it to the facade the way a host hands in the
// notifications it receives (Zelmor::handleRemoteNotification). It counts every completion, so
// a test can tell that each push completed exactly once.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/LocalService.h"
#include "zelmor/ZLMError.h"

namespace zlm::test {

class PushHost {
 public:
  using Json = nlohmann::ordered_json;

  // What the host's completion heard.
  struct Handled {
    int64_t result = -1;  // -1: no completion came
    std::optional<Json> trustLevels;
    std::optional<Json> sessionInfo;
    std::optional<Error> error;
    std::string thread;  // the library's name of the thread it ran on ("" for the caller's)
  };

  // Takes the pushes addressed to `registrationId`, or every push when none is given, that the
  // service queues from now on.
  PushHost(const LocalService& service, std::optional<std::string> registrationId);

  // The user info of the next push for this host; waits for it up to `timeout` (polling the
  // service's queue), none (and a test failure) when none comes.
  std::optional<Json> nextPush(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Hands `userInfo` in and waits for its completion (a test failure when none comes).
  Handled handIn(const Json& userInfo);
  // nextPush, then handIn.
  Handled deliverNext();
  // Completions beyond the first of any push handed in so far.
  int extraCompletions() const;

 private:
  struct Record {
    std::mutex mutex;
    std::vector<Handled> calls;  // guarded by mutex
  };

  const LocalService& service_;
  const std::optional<std::string> registrationId_;
  int64_t seen_ = 0;  // the sequence number of the last push taken
  std::vector<std::shared_ptr<Record>> records_;
};

}  // namespace zlm::test
