// A scripted stand-in for the HTTPS transport, for unit tests that need no service. It records
// every request and answers each exchange on a thread of its own, named "URLSession" as the real
// transport's are, with the next scripted answer or else the standing one. An answer may be held:
// the exchange then waits, as at a service that never answers, until its cancellation ends it,
// release() answers it or the transport goes (-999). Errors are the real transport's (its one
// translation of libcurl codes). It asks no trust decision: tests of trust use the real
// transport. Every method is safe from any thread, completions included.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zelmor/ZLMError.h"
#include "zelmor/platform/HttpTransport.h"

namespace zlm::test {

class ScriptedTransport final : public platform::HttpTransport {
 public:
  struct Answer {
    std::optional<platform::HttpResponse> response;
    std::optional<Error> error;
    bool hold = false;
    bool unstartable = false;
  };
  static Answer body(std::string body, long status = 200);
  // The real transport's error for a libcurl result, e.g. -1004 for CURLE_COULDNT_CONNECT.
  static Answer failure(CURLcode code, long osErrno = 0);
  // A refused connection: -1004.
  static Answer cannotConnect();
  static Answer held();
  // An exchange that cannot start: send() throws std::system_error, as the real transport does
  // when it can make no thread for it. The request is still recorded.
  static Answer unstartable();

  explicit ScriptedTransport(Answer standing = cannotConnect());
  // Ends every held exchange with -999, runs every answer still due and joins its thread.
  ~ScriptedTransport() override;
  ScriptedTransport(const ScriptedTransport&) = delete;
  ScriptedTransport& operator=(const ScriptedTransport&) = delete;

  // The answer of every exchange that no scripted answer is left for.
  void setStanding(Answer answer);
  // The answer of the next exchange; several queue up in order.
  void script(Answer answer);
  // Answers every exchange held so far with `answer` (which must not be held itself).
  void release(Answer answer);

  // Every request sent, in order.
  std::vector<platform::HttpRequest> requests() const;
  // Waits until at least `count` requests have been sent; false when that takes longer than
  // `timeout`.
  bool waitForRequests(size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  size_t heldCount() const;
  // Waits until every exchange sent so far, held ones aside, has been answered and its completion
  // has returned; false when that takes longer than `timeout`.
  bool waitUntilAnswered(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  void send(platform::HttpRequest request, platform::TrustDecision trust,
            platform::HttpCompletion done) override;

 private:
  struct State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Answer standing;                                    // guarded by mutex
    std::deque<Answer> scripted;                        // guarded by mutex
    std::vector<platform::HttpRequest> requests;        // guarded by mutex
    std::map<uint64_t, platform::HttpCompletion> held;  // guarded by mutex
    std::deque<std::function<void()>> due;              // guarded by mutex: answers to run
    size_t unanswered = 0;  // guarded by mutex: sent, not held, completion not yet returned
    uint64_t nextId = 0;    // guarded by mutex
    bool stopping = false;  // guarded by mutex
  };
  // Queues the answer of one exchange; `mutex` held.
  static void queueAnswer(State& state, platform::HttpCompletion done, const Answer& answer);
  static void run(const std::shared_ptr<State>& state);

  const std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace zlm::test
