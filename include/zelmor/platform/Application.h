// The host application as the library sees it: its state and its lifecycle, both as the host
// reports them, and the background tasks the library begins. Each lifecycle report changes the
// state at once and posts the matching notification on the library's main queue, where the
// platform delivers its lifecycle notifications.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "zelmor/ZelmorExport.h"

namespace zlm::platform {

class ZELMOR_EXPORT Application {
 public:
  enum class State { kActive, kInactive, kBackground };

  // Names of the lifecycle notifications on the environment's notification centre; posted with
  // an empty object.
  static constexpr char kDidEnterBackgroundNotification[] =
      "UIApplicationDidEnterBackgroundNotification";
  static constexpr char kWillEnterForegroundNotification[] =
      "UIApplicationWillEnterForegroundNotification";
  static constexpr char kDidBecomeActiveNotification[] = "UIApplicationDidBecomeActiveNotification";
  static constexpr char kWillResignActiveNotification[] =
      "UIApplicationWillResignActiveNotification";

  // Any thread. A running host starts active.
  State applicationState() const { return state_.load(); }

  // The host's reports; any thread, each returns at once. Background and inactive, inactive
  // (about to become active), active, and inactive (about to leave).
  void didEnterBackground();
  void willEnterForeground();
  void didBecomeActive();
  void willResignActive();

  // --- Background tasks: work that should finish although the host may be suspended ---
  using BackgroundTaskIdentifier = uint64_t;
  static constexpr BackgroundTaskIdentifier kInvalidBackgroundTask = 0;

  // Begins a task and gives its identifier (never the invalid one). `expirationHandler` runs on
  // the main queue if the task is still running when the host's background time runs out
  // (expireBackgroundTasks); it should end the task. Any thread.
  BackgroundTaskIdentifier beginBackgroundTask(std::function<void()> expirationHandler);
  // Ends a running task. An identifier that is not running (ended before, invalid, unknown)
  // changes nothing and prints the platform's console line. Any thread.
  void endBackgroundTask(BackgroundTaskIdentifier identifier);
  // The tasks begun and not yet ended, oldest first. Any thread.
  std::vector<BackgroundTaskIdentifier> backgroundTasks() const;
  // The host's report that its background time runs out: the expiration handler of every task
  // running now is queued on the main queue. Linux suspends no process by itself, so nothing
  // else expires a task. Any thread; returns at once.
  void expireBackgroundTasks();

 private:
  void report(State state, const char* notification);

  std::atomic<State> state_{State::kActive};
  mutable std::mutex tasksMutex_;
  std::map<BackgroundTaskIdentifier, std::function<void()>> tasks_;  // guarded by tasksMutex_
  BackgroundTaskIdentifier nextTask_ = 1;                            // guarded by tasksMutex_
};

}  // namespace zlm::platform
