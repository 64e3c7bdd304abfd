/*
 * Acts as the receiving host for pushes: polls the local service for them, hands each to
 * Zelmor::handleRemoteNotification() and records the completions. The constructor notes the newest
 * sequence number, so earlier pushes are passed over, and nextPush() moves that mark as it takes
 * one. handIn() returns the first completion, while later ones go into the same record for
 * extraCompletions() to count.
 */
#include "support/PushHost.h"

#include <future>
#include <thread>

#include "zelmor/Zelmor.h"
#include "zelmor/platform/SerialQueue.h"

namespace zlm::test {

namespace {

// Every push from here on: the newest sequence number now.
int64_t lastSequence(const LocalService& service) {
  const auto answer = service.pushes(0);
  EXPECT_TRUE(answer.value) << (answer.error ? answer.error->description() : "");
  return answer.value ? answer.value->value("last", int64_t{0}) : 0;
}

}  // namespace

PushHost::PushHost(const LocalService& service, std::optional<std::string> registrationId)
    : service_(service), registrationId_(std::move(registrationId)), seen_(lastSequence(service)) {}

std::optional<PushHost::Json> PushHost::nextPush(std::chrono::milliseconds timeout) {
  // Can be built once, since `seen_` changes only when the loop is about to return.
  const std::string query = "/control/pushes?since=" + std::to_string(seen_) +
                            (registrationId_ ? "&to=" + *registrationId_ : "");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto answer = service_.control("GET", query);
    if (!answer.value) {
      ADD_FAILURE() << answer.error->description();
      return std::nullopt;
    }
    const Json& pushes = (*answer.value)["pushes"];
    if (!pushes.empty()) {
      // Only the first push is taken. If 5 and 6 are waiting, the mark becomes 5 and the next call
      // still gets 6.
      seen_ = pushes[0]["seq"].get<int64_t>();
      return pushes[0]["payload"];
    }
    // Checked after the query, so even a zero timeout asks the service once.
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "no push came for " << registrationId_.value_or("any host");
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

PushHost::Handled PushHost::handIn(const Json& userInfo) {
  // The callback shares ownership of the record and the promise, so a completion that comes after
  // the 45 second wait still finds both alive.
  auto record = std::make_shared<Record>();
  records_.push_back(record);
  auto first = std::make_shared<std::promise<Handled>>();
  auto future = first->get_future();
  Zelmor::handleRemoteNotification(
      userInfo, [record, first](int64_t result, std::optional<Json> levels,
                                std::optional<Json> info, std::optional<Error> error) {
        Handled handled{result, std::move(levels), std::move(info), std::move(error),
                        platform::currentThreadName()};
        std::lock_guard lock(record->mutex);
        record->calls.push_back(handled);
        // A second set_value() on the promise would throw, so later completions are only recorded.
        if (record->calls.size() == 1) first->set_value(std::move(handled));
      });
  if (future.wait_for(std::chrono::seconds(45)) != std::future_status::ready) {
    ADD_FAILURE() << "handleRemoteNotification never completed for " << userInfo.dump();
    return {};
  }
  return future.get();
}

PushHost::Handled PushHost::deliverNext() {
  const std::optional<Json> push = nextPush();
  if (!push) return {};
  return handIn(*push);
}

int PushHost::extraCompletions() const {
  int extra = 0;
  for (const auto& record : records_) {
    std::lock_guard lock(record->mutex);
    // Three completions of one push count as two extra; none or one adds nothing.
    if (record->calls.size() > 1) extra += static_cast<int>(record->calls.size()) - 1;
  }
  return extra;
}

}  // namespace zlm::test
