/*
 * Replays scripted answers through a small queue. An exchange either becomes a task in the due
 * queue at once or has its completion parked in the held map, from which a cancellation, release()
 * or the destructor moves it to the due queue. One thread runs the due tasks in order and outside
 * the lock, so a completion may call back into the transport. That thread shares ownership of the
 * state and cancellation handlers refer to it weakly, so neither depends on the transport object
 * itself.
 */
#include "support/ScriptedTransport.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include "Platform/CurlTransport.h"
#include "zelmor/platform/SerialQueue.h"

namespace zlm::test {

ScriptedTransport::Answer ScriptedTransport::body(std::string body, long status) {
  return {platform::HttpResponse{status, {}, std::move(body)}, std::nullopt, false};
}

ScriptedTransport::Answer ScriptedTransport::failure(CURLcode code, long osErrno) {
  return {std::nullopt, platform::CurlTransport::errorForCurlCode(code, false, osErrno), false};
}

ScriptedTransport::Answer ScriptedTransport::cannotConnect() {
  return failure(CURLE_COULDNT_CONNECT, ECONNREFUSED);
}

ScriptedTransport::Answer ScriptedTransport::held() {
  return {std::nullopt, std::nullopt, true};
}

ScriptedTransport::Answer ScriptedTransport::unstartable() {
  return {std::nullopt, std::nullopt, false, true};
}

ScriptedTransport::ScriptedTransport(Answer standing) : state_(std::make_shared<State>()) {
  state_->standing = std::move(standing);
  // The thread captures the shared state and not `this`, which lets it finish its work after a
  // destructor that could only detach it.
  thread_ = std::thread([state = state_] { run(state); });
}

ScriptedTransport::~ScriptedTransport() {
  {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, done] : state_->held)
      queueAnswer(*state_, std::move(done), failure(CURLE_ABORTED_BY_CALLBACK));
    state_->held.clear();
    // Set under the same lock that empties the held map: a later send() sees it and queues a
    // cancelled answer, so nothing can be parked after this point.
    state_->stopping = true;
  }
  state_->changed.notify_all();
  // A thread cannot join itself, which is what would happen if a completion dropped the last
  // reference to the transport.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // released inside one of its own completions: it ends after the queue
  } else {
    thread_.join();
  }
}

void ScriptedTransport::setStanding(Answer answer) {
  std::lock_guard lock(state_->mutex);
  state_->standing = std::move(answer);
}

void ScriptedTransport::script(Answer answer) {
  std::lock_guard lock(state_->mutex);
  state_->scripted.push_back(std::move(answer));
}

void ScriptedTransport::release(Answer answer) {
  {
    std::lock_guard lock(state_->mutex);
    // Held exchanges are keyed by rising ids, so they are answered in the order in which they were
    // parked, each with its own copy of the answer.
    for (auto& [id, done] : state_->held) queueAnswer(*state_, std::move(done), answer);
    state_->held.clear();
  }
  state_->changed.notify_all();
}

std::vector<platform::HttpRequest> ScriptedTransport::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

bool ScriptedTransport::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // Counts from the transport's construction, not from this call: after two earlier requests,
  // waiting for one more takes a count of 3.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

size_t ScriptedTransport::heldCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->held.size();
}

bool ScriptedTransport::waitUntilAnswered(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // An exchange counts from the moment its answer is queued, so a held one starts to count when it
  // is released or cancelled.
  return state_->changed.wait_for(lock, timeout, [this] { return state_->unanswered == 0; });
}

void ScriptedTransport::send(platform::HttpRequest request, platform::TrustDecision,
                             platform::HttpCompletion done) {
  // Copied out first, because the request is moved into the record before the handler is
  // installed.
  std::shared_ptr<platform::HttpCancellation> cancellation = request.cancellation;
  uint64_t id = 0;
  bool heldNow = false;
  {
    std::lock_guard lock(state_->mutex);
    Answer answer = state_->standing;
    if (!state_->scripted.empty()) {
      answer = std::move(state_->scripted.front());
      state_->scripted.pop_front();
    }
    heldNow = answer.hold && !state_->stopping;
    // A held exchange is recorded once it listens to its cancellation (below), so that a test
    // that waits for the request and then cancels it finds it set up whole.
    if (!heldNow) state_->requests.push_back(std::move(request));
    // Thrown before an id is taken or an answer queued: the completion never runs and the exchange
    // never counts as unanswered, though its scripted answer is used up.
    if (answer.unstartable) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "cannot start a thread");
    }
    id = state_->nextId++;
    if (heldNow) {
      state_->held.emplace(id, std::move(done));
    } else {
      queueAnswer(*state_, std::move(done),
                  answer.hold ? failure(CURLE_ABORTED_BY_CALLBACK) : answer);
    }
  }
  if (!heldNow) {
    state_->changed.notify_all();
    return;
  }
  if (cancellation) {
    // Installed with the mutex released, since the handler locks it itself. The weak pointer keeps
    // a cancellation that outlives the transport from keeping the state alive.
    cancellation->onCancel([weak = std::weak_ptr<State>(state_), id](bool timedOut) {
      const auto state = weak.lock();
      if (!state) return;
      {
        std::lock_guard lock(state->mutex);
        const auto entry = state->held.find(id);
        // Whoever removes the entry first answers the exchange. If release(), the destructor or an
        // earlier cancellation got there before, returning here keeps the completion to a single
        // call.
        if (entry == state->held.end()) return;
        queueAnswer(*state, std::move(entry->second),
                    failure(timedOut ? CURLE_OPERATION_TIMEDOUT : CURLE_ABORTED_BY_CALLBACK));
        state->held.erase(entry);
      }
      state->changed.notify_all();
    });
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->requests.push_back(std::move(request));
  }
  state_->changed.notify_all();
}

void ScriptedTransport::queueAnswer(State& state, platform::HttpCompletion done,
                                    const Answer& answer) {
  ++state.unanswered;
  state.due.push_back([done = std::move(done), answer] {
    // An empty completion is skipped, but its exchange still passes through the count.
    if (done) done(answer.response, answer.error);
  });
}

void ScriptedTransport::run(const std::shared_ptr<State>& state) {
  platform::setCurrentThreadName("URLSession");
  for (;;) {
    std::function<void()> answer;
    {
      std::unique_lock lock(state->mutex);
      state->changed.wait(lock, [&] { return state->stopping || !state->due.empty(); });
      // Reached with an empty queue only when stopping, so answers still due at shutdown run
      // before the thread ends.
      if (state->due.empty()) return;
      answer = std::move(state->due.front());
      state->due.pop_front();
    }
    answer();
    answer = nullptr;  // what the completion held goes before the exchange counts as answered
    {
      std::lock_guard lock(state->mutex);
      --state->unanswered;
    }
    state->changed.notify_all();
  }
}

}  // namespace zlm::test
