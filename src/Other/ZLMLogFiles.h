// The two rotating log files in Documents/LogsE, their choice before each record, the gathering
// of their records for upload, and erasing. Not thread-safe: the logger serialises every call.
//
// Several processes of one host may log into the same folder: each record goes in under the
// folder's lock (a lock file beside the folder, ".LogsE.lock", whose taking costs no system call
// when no one else holds it), into a file that is still the one of its name, and so do choosing
// a file (and deleting the older one), gathering and erasing, which count every file they remove
// or rewrite. A process therefore never writes into a file that another one has removed or
// replaced, no record is cut by another process's gathering, a failed write cuts back only its
// own bytes, and a record that a process killed in its middle left is ended before the next.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ChangeLock.h"
#include "zelmor/platform/Clock.h"

namespace zlm {

// What one gathering took from each log file, so that erasing afterwards removes exactly that.
struct LogGathering {
  struct Extent {
    std::filesystem::path path;
    uintmax_t bytes = 0;   // the file's size when it was copied
    uintmax_t device = 0;  // identifies the file, so a file recreated since is left alone
    uintmax_t inode = 0;
  };
  std::vector<Extent> extents;
  std::vector<std::filesystem::path> copies;  // the upload copies it made
};

class ZLMLogFiles {
 public:
  static constexpr uintmax_t kMaxFileSize = 1'048'576;
  static constexpr const char* kFileA = "application.acl";
  static constexpr const char* kFileB = "application1.acl";

  // Documents/LogsE, created with its missing parents (mode 0700) when it does not exist. A
  // folder that cannot be made shows only when a file in it cannot be opened.
  static std::filesystem::path logFolder();

  ZLMLogFiles() = default;
  ~ZLMLogFiles();
  ZLMLogFiles(const ZLMLogFiles&) = delete;
  ZLMLogFiles& operator=(const ZLMLogFiles&) = delete;

  // The file to write now; deletes the older file where the rotation rule says so.
  std::filesystem::path logFilePath();
  // Chooses the file, creates it when missing and opens it for appending. A file whose last byte
  // is not a line feed (a record torn by a crash) gets one first, so that the torn record cannot
  // take the next one with it. The file becomes current only once it is open; on failure there
  // is no current file (so the next record chooses again), false comes back and `failure`, when
  // given, receives the reason.
  bool initTheRightLogFile(std::string* failure = nullptr);
  // Larger than 1,048,576 bytes; a size that cannot be read counts as 0.
  static bool logFileSizeTooBig(const std::filesystem::path& path);
  // No current file, or the current one is too big.
  bool needsNewFile() const;
  // Appends and flushes to storage. On failure (no open file, a short or failed write, a failed
  // flush) whatever part of `bytes` reached the file is cut off again, there is no current file
  // any more, false comes back and `failure`, when given, receives the reason.
  bool append(std::string_view bytes, std::string* failure = nullptr);
  // One record's file work, as the logger does it before each record: chooses and opens the file
  // again when there is no current file, the current one is too big, or another process has
  // removed or replaced it, then appends as above. The file is asked once for its size and
  // whether it is still there.
  bool appendRecord(std::string_view bytes, std::string* failure = nullptr);
  const std::optional<std::filesystem::path>& currentFilePath() const { return current_; }

  // Copies the files to the upload copies named after `fileName` and returns their lines, older
  // file first; none when there is nothing to gather.
  std::optional<std::vector<std::string>> gather(const std::string& fileName,
                                                 LogGathering* gathering);
  void deleteOldLogsFolder();
  void eraseLogs();
  void eraseGathered(const LogGathering& gathering);

  // Replaces how creation dates are read (statx birth time, else modification time); for tests
  // of the rotation rule on file systems that keep no birth time. Pass an empty function to undo.
  using CreationDateReader =
      std::function<std::optional<platform::WallTime>(const std::filesystem::path&)>;
  static void setCreationDateReaderForTesting(CreationDateReader reader);

  // Replaces how an append puts a record's bytes into the open file and flushes them (true when
  // both succeeded); for the benchmark that prices a record apart from its storage, never for a
  // host. Pass nullptr to restore the write and the flush.
  using RecordWriter = bool (*)(int fd, std::string_view bytes);
  static void setRecordWriterForTesting(RecordWriter writer);

 private:
  void closeFile();
  // The open file's size as the file system reports it; none without a file or an answer.
  std::optional<uintmax_t> openFileSize() const;
  bool appendAt(std::string_view bytes, std::optional<uintmax_t> size, std::string* failure);
  // The lock of `folder`, made at its first use.
  platform::ChangeLock* folderLock(const std::filesystem::path& folder);
  // Chooses the file, creates it when missing and opens it for appending (initTheRightLogFile),
  // holding `held`, the folder's lock (null when it cannot be had).
  bool chooseLocked(platform::ChangeLock* held, std::string* failure);
  // Whether the open file still has its name; mends a record that a dead holder of `lock` left
  // torn. REQUIRES: `lock` held.
  bool stillCurrent(platform::ChangeLock& lock);

  std::optional<std::filesystem::path> current_;
  int fd_ = -1;
  std::unique_ptr<platform::ChangeLock> lock_;  // of the folder of the current file
  std::filesystem::path lockedFolder_;          // the folder lock_ belongs to
  std::optional<uint64_t> filesSeen_;  // the folder's count of removed files when fd_ was checked
};

}  // namespace zlm
