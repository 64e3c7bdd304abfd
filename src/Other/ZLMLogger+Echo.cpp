// The logger's on-screen echo into the host's text view. Every touch of the view runs on the main
// queue, with no lock of the library held.
#include "Other/ZLMLogger.h"
#include "zelmor/platform/Environment.h"

namespace zlm {
namespace {

constexpr platform::Color kCyan{0, 1, 1, 1};

platform::SerialQueue& mainQueue() {
  return *platform::Environment::shared().mainQueue();
}

}  // namespace

void ZLMLogger::setLoggerTextView(std::shared_ptr<platform::TextView> view) {
  setLogsTextView(std::move(view));
}

std::shared_ptr<platform::TextView> ZLMLogger::logsTextView() const {
  std::lock_guard lock(viewMutex_);
  return logsTextView_;
}

void ZLMLogger::setLogsTextView(std::shared_ptr<platform::TextView> view) {
  std::lock_guard lock(viewMutex_);
  logsTextView_ = std::move(view);
}

void ZLMLogger::logMsg(const std::string& msg, bool displayOnScreen) {
  if (displayOnScreen) {
    mainQueue().async([this, msg] {
      const std::shared_ptr<platform::TextView> view = logsTextView();
      if (!view) return;
      platform::AttributedText text = view->attributedText().value_or(platform::AttributedText{});
      text.append("\n");
      text.append(colorText(msg));
      if (platform::Environment::shared().application()->applicationState() !=
          platform::Application::State::kActive) {
        return;
      }
      view->setAttributedText(text);
      scrollToEnd();
    });
  }
  platform::Environment::shared().console()->print(msg);
}

void ZLMLogger::scrollToEnd() {
  mainQueue().async([this] {
    const std::shared_ptr<platform::TextView> view = logsTextView();
    if (!view) return;
    view->setAllowsNonContiguousLayout(false);
    const size_t length = view->attributedText().value_or(platform::AttributedText{}).length();
    // Nothing to show; the range before the first character would be out of bounds.
    if (length == 0) return;
    view->scrollRangeToVisible({length - 1, 1});
  });
}

platform::AttributedText ZLMLogger::colorText(const std::string& text) {
  return platform::AttributedText{{platform::TextRun{text, kCyan}}};
}

}  // namespace zlm
