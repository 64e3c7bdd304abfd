/*
 * Takes two background tasks, one with an expiration handler and one without, through begin, end,
 * refused end and expiry. Refusals are counted from the test console's lines, and each expiry is
 * followed by a drain of the main queue before its effects are checked.
 */
#include "zelmor/platform/Application.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "support/TestEnvironment.h"
#include "zelmor/platform/Environment.h"

namespace zlm::platform {
namespace {

size_t consoleLinesStartingWith(test::TestEnvironment& env, const std::string& start) {
  const auto lines = env.console->lines();
  // With a start position of 0, rfind can match only at the beginning of the line.
  return static_cast<size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const auto& line) { return line.rfind(start, 0) == 0; }));
}

TEST(Application, BackgroundTasksEndOnceAndExpireOnTheMainQueue) {
  test::TestEnvironment env;
  const auto app = env.env().application();
  std::atomic<int> expired{0};
  std::atomic<bool> onMain{false};
  // Declared before the call because the handler captures it by reference and reads the identifier
  // assigned after the lambda is built.
  Application::BackgroundTaskIdentifier first = Application::kInvalidBackgroundTask;
  first = app->beginBackgroundTask([&] {
    ++expired;
    onMain = isMainThread();
    app->endBackgroundTask(first);
  });
  const auto second = app->beginBackgroundTask(nullptr);
  EXPECT_NE(first, Application::kInvalidBackgroundTask);
  EXPECT_NE(second, Application::kInvalidBackgroundTask);
  EXPECT_NE(first, second);
  EXPECT_EQ(app->backgroundTasks(), (std::vector{first, second}));

  app->endBackgroundTask(second);
  EXPECT_EQ(app->backgroundTasks(), std::vector{first});
  const std::string refusal = "Can't end BackgroundTask: no background task exists with identifier";
  EXPECT_EQ(consoleLinesStartingWith(env, refusal), 0u);
  app->endBackgroundTask(second);
  app->endBackgroundTask(Application::kInvalidBackgroundTask);
  EXPECT_EQ(consoleLinesStartingWith(env, refusal), 2u) << "ended before, and the invalid one";
  // Only the invalid identifier prints as 0, so one of the two refusals has this longer prefix.
  EXPECT_EQ(consoleLinesStartingWith(env, refusal + " 0 (0x0)"), 1u);

  app->expireBackgroundTasks();
  env.env().mainQueue()->drain();
  EXPECT_EQ(expired.load(), 1);
  EXPECT_TRUE(onMain.load());
  EXPECT_TRUE(app->backgroundTasks().empty());
  app->expireBackgroundTasks();
  env.env().mainQueue()->drain();
  EXPECT_EQ(expired.load(), 1) << "an ended task does not expire";
  // Still 2: the handler's own end call was accepted, so the task was still open while its handler
  // ran.
  EXPECT_EQ(consoleLinesStartingWith(env, refusal), 2u);
}

}  // namespace
}  // namespace zlm::platform
