// The library's one logging facility: every record at INFO or above is formatted, encrypted with
// the log-text cipher and appended as one Base64 line to the current log file. Records never go
// to the console, nor to the host's text view, which only logMsg writes to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Other/ZLMLogFiles.h"
#include "zelmor/ZLMTypes.h"
#include "zelmor/platform/TextView.h"

namespace zlm {

// Who logs: the calling thread, the source line and the calling class. The texts are views:
// a sender is made for one call and its texts outlive that call.
struct LogSender {
  bool mainThread = false;
  std::string_view threadName;
  int64_t line = 0;
  std::string_view className;

  // The sender for a call made on this thread.
  static LogSender current(int64_t line, std::string_view className);
};

class ZLMLogger {
 public:
  // The process-wide logger; created on first use, never destroyed.
  static ZLMLogger& sharedInstance();

  // Writes one record unless `level` is VERBOSE or DEBUG. Safe from any thread; records are
  // written one at a time. A record logged on a thread that is already writing one (a failing
  // cipher logging its error, say) is dropped rather than recursing. A record that cannot be
  // written (the folder or file does not open, the write fails) is lost with one console line,
  // "Zelmor Exception: " and the reason, printed with no lock held; the next record tries again.
  void logType(int32_t level, std::string_view args, const LogSender& sender, std::string_view msg);

  // "method=%s Line=%d description=%@".
  static std::string message(const std::string& method, int64_t line,
                             const std::string& description);
  // What the ZLM_LOG macro calls.
  static void write(int32_t level, const char* className, const char* function, int64_t line,
                    const std::string& args, const std::string& description);

  std::string lastLogId() const;
  void setLastLogId(std::string logId);
  std::optional<std::filesystem::path> currentFilePath() const;

  // Log files: the folder, the gathering for upload and the erasing.
  static std::filesystem::path logFolder();
  static std::string generateFileName();
  // Gathers the upload text and calls `completion` once, synchronously, with it (none when there
  // is no log file). Remembers what it gathered for eraseGatheredLogs(), and hands it to
  // `gathering` too when given (for an erase that a later gathering cannot redirect).
  static void getLogsDataWithCompletion(
      const std::function<void(std::optional<std::vector<uint8_t>>)>& completion,
      LogGathering* gathering = nullptr);
  static std::string decryptArrayOfLogs(const std::vector<std::string>& lines);
  // Removes every log file, the upload copies and the legacy folder.
  void eraseLogs();
  // Removes what the last gathering copied and no more: records written since then stay.
  void eraseGatheredLogs();
  // The same for one gathering: what it took from a log file that was erased or rewritten since
  // is left alone, so an erase never removes records that only a later gathering took.
  void eraseGatheredLogs(const LogGathering& gathering);

  // --- On-screen echo (ZLMLogger+Echo.cpp); no operation of the library calls logMsg ---
  // Holds the host's view (strongly), through setLogsTextView; none lets go of it.
  void setLoggerTextView(std::shared_ptr<platform::TextView> view);
  std::shared_ptr<platform::TextView> logsTextView() const;
  void setLogsTextView(std::shared_ptr<platform::TextView> view);
  // Prints `msg` to the console at once, whatever `displayOnScreen` says. With it, also queues the
  // echo on the main queue, where, with a view held and the application active, the view's text
  // (or none) followed by a plain line feed and `msg` in cyan (colorText) becomes the view's text,
  // and scrollToEnd follows. While the application is not active the view is left as it was.
  void logMsg(const std::string& msg, bool displayOnScreen);
  // Queues on the main queue: the held view's layout is made contiguous and its last character
  // (the range of length 1 that starts at the text's length - 1) scrolled into view. A view with
  // no text is not scrolled.
  void scrollToEnd();
  // `text` as one run in cyan (red 0, green 1, blue 1, alpha 1).
  static platform::AttributedText colorText(const std::string& text);
  void stashLogs(const std::vector<std::string>& logs);
  void deleteWaitingLogs();
  void sendWaitingLogs();
  std::vector<std::string> logsWaitingForServer() const;

 private:
  ZLMLogger();

  mutable std::mutex mutex_;  // serialises records, file choice, gathering and erasing
  ZLMLogFiles files_;         // guarded by mutex_
  std::string lastLogId_;     // guarded by mutex_
  std::vector<std::string> logsWaitingForServer_;  // guarded by mutex_
  std::optional<LogGathering> lastGathering_;      // guarded by mutex_
  // Apart from the records' lock, which the echo never needs.
  mutable std::mutex viewMutex_;
  std::shared_ptr<platform::TextView> logsTextView_;  // guarded by viewMutex_
};

}  // namespace zlm

// Logs `description` from class `className` at `level` with argument text `args`. VERBOSE and
// DEBUG calls evaluate nothing.
#define ZLM_LOG(level, className, args, description)                                            \
  do {                                                                                          \
    if ((level) >= ::zlm::ZLMLogLevelInfo)                                                      \
      ::zlm::ZLMLogger::write((level), (className), __func__, __LINE__, (args), (description)); \
  } while (0)
