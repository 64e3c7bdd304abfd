// The logger's on-screen echo through a text view a host could write over its own widget: what
// the view is asked and told, on which thread, by application state, and with no lock of the
// library held while the view works.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Other/ZLMLogger.h"
#include "support/TestEnvironment.h"
#include "zelmor/platform/TextView.h"

namespace zlm {
namespace {

using platform::AttributedText;
using platform::Color;
using platform::TextRun;

constexpr Color kCyan{0, 1, 1, 1};
constexpr Color kRed{1, 0, 0, 1};

// A host's view: keeps its text and notes every call with the thread it came on. `onSet` runs
// inside setAttributedText, as a widget's change handler would.
class HostTextView final : public platform::TextView {
 public:
  explicit HostTextView(std::optional<AttributedText> text = std::nullopt)
      : text_(std::move(text)) {}

  std::optional<AttributedText> attributedText() override {
    note("get");
    return text_;
  }
  void setAttributedText(const AttributedText& text) override {
    note("set");
    text_ = text;
    if (onSet) onSet();
  }
  void setAllowsNonContiguousLayout(bool allows) override {
    note(allows ? "contiguous off" : "contiguous on");
  }
  void scrollRangeToVisible(platform::TextRange range) override {
    note("scroll " + std::to_string(range.location) + "+" + std::to_string(range.length));
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool allOnMain() {
    std::lock_guard lock(mutex_);
    return allOnMain_;
  }
  const std::optional<AttributedText>& text() const { return text_; }

  std::function<void()> onSet;

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    allOnMain_ = allOnMain_ && platform::isMainThread();
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;      // guarded by mutex_
  bool allOnMain_ = true;               // guarded by mutex_
  std::optional<AttributedText> text_;  // main queue only
};

class LoggerEcho : public ::testing::Test {
 protected:
  ZLMLogger& logger() { return ZLMLogger::sharedInstance(); }
  // The echo, then the scroll it queues from the main queue.
  void drainMain() {
    env_.env().mainQueue()->drain();
    env_.env().mainQueue()->drain();
  }
  size_t printed(const std::string& line) {
    const auto lines = env_.console->lines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }

  test::TestEnvironment env_;
};

TEST_F(LoggerEcho, TheMessageFollowsALineFeedInCyanAndTheEndScrollsIntoView) {
  auto view =
      std::make_shared<HostTextView>(AttributedText{{TextRun{"earlier", kRed}, TextRun{"!", {}}}});
  logger().setLoggerTextView(view);
  EXPECT_EQ(logger().logsTextView(), view);
  // A four-byte character counts two units, as the platform's text does.
  const std::string message = "paired \xF0\x9F\x94\x91";
  logger().logMsg(message, true);
  drainMain();

  ASSERT_TRUE(view->text());
  EXPECT_EQ(*view->text(), (AttributedText{{TextRun{"earlier", kRed}, TextRun{"!", {}},
                                            TextRun{"\n", {}}, TextRun{message, kCyan}}}));
  EXPECT_EQ(view->text()->length(), 18u);
  EXPECT_EQ(view->calls(),
            (std::vector<std::string>{"get", "set", "contiguous on", "get", "scroll 17+1"}));
  EXPECT_TRUE(view->allOnMain());
  EXPECT_EQ(printed(message), 1u);

  // A view without text starts from nothing; each message adds its own line.
  auto empty = std::make_shared<HostTextView>();
  logger().setLoggerTextView(empty);
  logger().logMsg("one", true);
  logger().logMsg("two", true);
  drainMain();
  ASSERT_TRUE(empty->text());
  EXPECT_EQ(empty->text()->string(), "\none\ntwo");
  EXPECT_EQ(empty->text()->runs.back(), (TextRun{"two", kCyan}));
  EXPECT_EQ(empty->calls().back(), "scroll 7+1");
  // The first view heard nothing more.
  EXPECT_EQ(view->calls().size(), 5u);
}

TEST_F(LoggerEcho, OnlyAnActiveApplicationShowsTheEchoButTheConsoleAlwaysHasIt) {
  auto& application = *env_.env().application();
  struct Step {
    const char* name;
    std::function<void()> report;
    bool displayOnScreen;
    std::vector<std::string> calls;  // of the view, for this step
  };
  const Step steps[] = {
      {"in the background", [&] { application.didEnterBackground(); }, true, {"get"}},
      {"inactive on the way to the foreground",
       [&] { application.willEnterForeground(); },
       true,
       {"get"}},
      {"active",
       [&] { application.didBecomeActive(); },
       true,
       {"get", "set", "contiguous on", "get", "scroll 8+1"}},
      {"active, without the flag", [] {}, false, {}},
      {"inactive on the way out", [&] { application.willResignActive(); }, true, {"get"}},
  };
  auto view = std::make_shared<HostTextView>(AttributedText{});
  logger().setLoggerTextView(view);
  size_t seen = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.report();
    const std::string message = std::string("m-") + step.name;
    logger().logMsg(message, step.displayOnScreen);
    drainMain();
    const auto calls = view->calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(seen), calls.end()),
              step.calls);
    seen = calls.size();
    EXPECT_EQ(printed(message), 1u);
  }
  // Only the active step reached the view's text.
  ASSERT_TRUE(view->text());
  EXPECT_EQ(view->text()->string(), "\nm-active");
}

TEST_F(LoggerEcho, WithoutAViewOrTextNothingIsShownOrScrolled) {
  logger().logMsg("nobody watches", true);
  drainMain();
  EXPECT_EQ(printed("nobody watches"), 1u);

  auto view = std::make_shared<HostTextView>(AttributedText{});
  logger().setLoggerTextView(view);
  logger().scrollToEnd();
  drainMain();
  EXPECT_EQ(view->calls(), (std::vector<std::string>{"contiguous on", "get"}));
  logger().setLoggerTextView(nullptr);
  logger().logMsg("let go", true);
  logger().scrollToEnd();
  drainMain();
  EXPECT_EQ(view->calls().size(), 2u);
}

TEST_F(LoggerEcho, TheViewWorksWithNoLockOfTheLibraryHeld) {
  auto view = std::make_shared<HostTextView>(AttributedText{});
  logger().setLoggerTextView(view);
  test::OtherThread other;
  bool swapped = false;
  bool logged = false;
  // The widget's change handler hands work to another of the host's threads and waits for it.
  view->onSet = [&] {
    swapped = other.runs([&] { logger().setLoggerTextView(view); });
    logged = other.runs([] { ZLM_LOG(ZLMLogLevelInfo, "Host", "", "while the view changes"); });
  };
  logger().logMsg("echo", true);
  drainMain();
  EXPECT_TRUE(swapped);
  EXPECT_TRUE(logged);
  EXPECT_EQ(test::countLogRecords(env_.logFolder(), "while the view changes"), 1u);
}

}  // namespace
}  // namespace zlm
