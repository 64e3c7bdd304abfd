/*
 * Keeps the app's lifecycle state and a table of background tasks. The lifecycle calls go through
 * report(), which stores the state at once but leaves the notification to the main queue, so an
 * observer may already read a newer state than the one it is told of. The tasks don't depend on
 * that state and are guarded by tasksMutex_.
 */
#include "zelmor/platform/Application.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "zelmor/platform/Environment.h"

namespace zlm::platform {

void Application::didEnterBackground() {
  report(State::kBackground, kDidEnterBackgroundNotification);
}

void Application::willEnterForeground() {
  report(State::kInactive, kWillEnterForegroundNotification);
}

void Application::didBecomeActive() {
  report(State::kActive, kDidBecomeActiveNotification);
}

void Application::willResignActive() {
  report(State::kInactive, kWillResignActiveNotification);
}

void Application::report(State state, const char* notification) {
  state_.store(state);
  // Observers are looked up when the post runs, so ones added meanwhile still hear it.
  Environment::shared().mainQueue()->async([name = std::string(notification)] {
    Environment::shared().notificationCenter()->post(name);
  });
}

Application::BackgroundTaskIdentifier Application::beginBackgroundTask(
    std::function<void()> expirationHandler) {
  std::lock_guard lock(tasksMutex_);
  // Numbers only count up and aren't given back when a task ends, so ending a task twice can't hit
  // a later one.
  const BackgroundTaskIdentifier identifier = nextTask_++;
  tasks_.emplace(identifier, std::move(expirationHandler));
  return identifier;
}

void Application::endBackgroundTask(BackgroundTaskIdentifier identifier) {
  bool ended = false;
  {
    std::lock_guard lock(tasksMutex_);
    ended = tasks_.erase(identifier) > 0;
  }
  if (ended) return;
  Environment::shared().console()->print(
      fmt::format("Can't end BackgroundTask: no background task exists with identifier {} "
                  "(0x{:x}), or it may have already been ended.",
                  identifier, identifier));
}

std::vector<Application::BackgroundTaskIdentifier> Application::backgroundTasks() const {
  std::lock_guard lock(tasksMutex_);
  std::vector<BackgroundTaskIdentifier> running;
  for (const auto& entry : tasks_) running.push_back(entry.first);
  return running;
}

// Expiring doesn't end a task: its entry stays until endBackgroundTask() is called with its
// identifier.
void Application::expireBackgroundTasks() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(tasksMutex_);
    // Copied under the lock and queued after it, because a handler may itself call
    // endBackgroundTask(), which takes the same mutex.
    for (const auto& entry : tasks_) handlers.push_back(entry.second);
  }
  const auto mainQueue = Environment::shared().mainQueue();
  for (auto& handler : handlers) {
    // An empty handler is skipped, since calling it would throw.
    if (handler) mainQueue->async(std::move(handler));
  }
}

}  // namespace zlm::platform
