#include "zelmor/platform/Application.h"

#include <string>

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

}  // namespace zlm::platform
