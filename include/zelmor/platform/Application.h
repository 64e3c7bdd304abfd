// The host application as the library sees it: its state and its lifecycle, both as the host
// reports them. Each report changes the state at once and posts the matching notification on the
// library's main queue, where the platform delivers its lifecycle notifications.
#pragma once

#include <atomic>

namespace zlm::platform {

class Application {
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

 private:
  void report(State state, const char* notification);

  std::atomic<State> state_{State::kActive};
};

}  // namespace zlm::platform
