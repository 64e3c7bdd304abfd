#include "Other/ZLMLogFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <system_error>

#include "Platform/AtomicFile.h"
#include "zelmor/platform/Environment.h"

namespace zlm {
namespace fs = std::filesystem;
namespace {

// The part of the log folder's counts that counts removed or rewritten files.
constexpr std::string_view kFilesPart = "files";

std::mutex gReaderMutex;
// Guarded by gReaderMutex. Never destroyed: records may still be written while the process ends.
ZLMLogFiles::CreationDateReader& gReader = *new ZLMLogFiles::CreationDateReader();
std::atomic<ZLMLogFiles::RecordWriter> gRecordWriter{nullptr};

bool writeAndFlush(int fd, std::string_view bytes) {
  if (const auto writer = gRecordWriter.load(std::memory_order_relaxed)) return writer(fd, bytes);
  return platform::AtomicFile::writeAll(fd, bytes) && ::fdatasync(fd) == 0;
}

std::optional<platform::WallTime> statCreationDate(const fs::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0) return std::nullopt;
  // Not every file system keeps a birth time; the modification time is the next best order.
  const auto& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
  return platform::WallTime(std::chrono::duration_cast<platform::WallTime::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

platform::WallTime creationDate(const fs::path& path) {
  std::optional<platform::WallTime> date;
  {
    std::lock_guard lock(gReaderMutex);
    if (gReader) date = gReader(path);
  }
  if (!date) date = statCreationDate(path);
  return date.value_or(platform::WallTime{});
}

bool isFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

void removeQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// The older and the newer of the two files; with equal dates the second file counts as newer.
std::pair<fs::path, fs::path> olderAndNewer(const fs::path& a, const fs::path& b) {
  return creationDate(b) >= creationDate(a) ? std::pair{a, b} : std::pair{b, a};
}

// False, with `what` and the reason of `error` in `failure`.
bool failWith(std::string* failure, const char* what, int error) {
  if (failure) *failure = std::string(what) + ": " + std::generic_category().message(error);
  return false;
}

// Whether the file ends with a whole line: it is empty or its last byte is a line feed.
bool endsWithLineFeed(int fd, bool* ends) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  char last = '\n';
  if (st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1) return false;
  *ends = last == '\n';
  return true;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

fs::path ZLMLogFiles::logFolder() {
  const auto folder = platform::Environment::shared().storageRoots().documents() / "LogsE";
  platform::AtomicFile::createFolders(folder, 0700);
  return folder;
}

ZLMLogFiles::~ZLMLogFiles() {
  closeFile();
}

void ZLMLogFiles::setCreationDateReaderForTesting(CreationDateReader reader) {
  std::lock_guard lock(gReaderMutex);
  gReader = std::move(reader);
}

void ZLMLogFiles::setRecordWriterForTesting(RecordWriter writer) {
  gRecordWriter.store(writer);
}

fs::path ZLMLogFiles::logFilePath() {
  const auto folder = logFolder();
  const auto a = folder / kFileA;
  const auto b = folder / kFileB;
  const bool hasA = isFile(a);
  const bool hasB = isFile(b);
  if (hasA && hasB) {
    auto [older, newer] = olderAndNewer(a, b);
    if (!logFileSizeTooBig(newer)) return newer;
    if (lock_ && lock_->held()) lock_->countChange(kFilesPart);
    removeQuietly(older);
    return older;
  }
  if (hasA) return logFileSizeTooBig(a) ? b : a;
  return hasB && !logFileSizeTooBig(b) ? b : a;
}

platform::ChangeLock* ZLMLogFiles::folderLock(const fs::path& folder) {
  if (!lock_ || lockedFolder_ != folder) {
    // Beside the folder, which erasing empties.
    lock_ = std::make_unique<platform::ChangeLock>(folder.parent_path() /
                                                   ("." + folder.filename().string() + ".lock"));
    lockedFolder_ = folder;
  }
  return lock_.get();
}

namespace {

// Holds a folder's lock for a scope, when it can be had.
class FolderTurn {
 public:
  explicit FolderTurn(platform::ChangeLock* lock) : lock_(lock && lock->lock() ? lock : nullptr) {}
  ~FolderTurn() {
    if (lock_) lock_->unlock();
  }
  FolderTurn(const FolderTurn&) = delete;
  FolderTurn& operator=(const FolderTurn&) = delete;
  platform::ChangeLock* held() const { return lock_; }

 private:
  platform::ChangeLock* const lock_;
};

}  // namespace

bool ZLMLogFiles::initTheRightLogFile(std::string* failure) {
  closeFile();
  current_.reset();
  // Another process choosing at the same moment could delete the file chosen here. A folder that
  // cannot be locked cannot be written either: opening the file tells why.
  const FolderTurn turn(folderLock(logFolder()));
  return chooseLocked(turn.held(), failure);
}

bool ZLMLogFiles::chooseLocked(platform::ChangeLock* held, std::string* failure) {
  const auto path = logFilePath();
  // Copies and trims are atomic writes; one that a crash cut short left a whole copy behind.
  platform::AtomicFile::removeStaleTemporaries(path.parent_path());
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return failWith(failure, "cannot open the log file", errno);
  bool ends = true;
  if (!endsWithLineFeed(fd, &ends) || (!ends && !platform::AtomicFile::writeAll(fd, "\n"))) {
    const int error = errno;
    ::close(fd);
    return failWith(failure, "cannot write the log file", error);
  }
  fd_ = fd;
  current_ = path;
  filesSeen_ = held ? held->changes(kFilesPart) : std::nullopt;
  return true;
}

bool ZLMLogFiles::logFileSizeTooBig(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return !ec && size > kMaxFileSize;
}

bool ZLMLogFiles::needsNewFile() const {
  if (!current_) return true;
  const auto size = openFileSize();
  return size && *size > kMaxFileSize;
}

bool ZLMLogFiles::append(std::string_view bytes, std::string* failure) {
  const FolderTurn turn(current_ ? lock_.get() : nullptr);
  return appendAt(bytes, openFileSize(), failure);
}

bool ZLMLogFiles::appendRecord(std::string_view bytes, std::string* failure) {
  // A file chosen for this record is written whatever its size, so a file grows by at most one
  // record past the limit. Choosing and writing hold the folder's lock together: no other process
  // removes the chosen file in between.
  if (!current_) {
    const FolderTurn turn(folderLock(logFolder()));
    if (!chooseLocked(turn.held(), failure)) return false;
    return appendAt(bytes, openFileSize(), failure);
  }
  {
    // Alone: a failed write cuts the file back to the size asked here, which must still be the
    // end of the last whole record. The lock is the one of the current file's folder.
    const FolderTurn turn(lock_.get());
    if (!turn.held() || stillCurrent(*turn.held())) {
      const std::optional<uintmax_t> size = openFileSize();
      if (!size || *size <= kMaxFileSize) return appendAt(bytes, size, failure);
    }
    // Too big, or another process removed or rewrote it: chosen again under the same lock.
    closeFile();
    current_.reset();
    if (turn.held() && logFolder() == lockedFolder_) {
      if (!chooseLocked(turn.held(), failure)) return false;
      return appendAt(bytes, openFileSize(), failure);
    }
  }
  return appendRecord(bytes, failure);  // the storage roots moved: their folder's lock
}

bool ZLMLogFiles::stillCurrent(platform::ChangeLock& lock) {
  // A record that another process cut short by dying ends without its line feed: it gets one,
  // so that it cannot take this record with it.
  bool ends = true;
  if (lock.ownerDied() && endsWithLineFeed(fd_, &ends) && !ends) {
    (void)platform::AtomicFile::writeAll(fd_, "\n");
  }
  // Only a removal or a rewrite by someone (this process included) can have taken the file's
  // name since it was opened, and every one of them is counted.
  const std::optional<uint64_t> files = lock.changes(kFilesPart);
  if (files && files == filesSeen_) return true;
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || st.st_nlink == 0) return false;
  filesSeen_ = files;
  return true;
}

std::optional<uintmax_t> ZLMLogFiles::openFileSize() const {
  if (fd_ < 0) return std::nullopt;
  // The open file is the current one: its end is its size, and asking the descriptor costs the
  // least a record can spend on it (no walk of the path, no attributes copied out).
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) return std::nullopt;
  return static_cast<uintmax_t>(end);
}

bool ZLMLogFiles::appendAt(std::string_view bytes, std::optional<uintmax_t> size,
                           std::string* failure) {
  if (fd_ < 0) return failWith(failure, "cannot write the log file", EBADF);
  if (size && writeAndFlush(fd_, bytes)) return true;
  const int error = errno;
  // Half a record would be one torn line: the file goes back to its last whole record.
  if (size) (void)::ftruncate(fd_, static_cast<off_t>(*size));
  closeFile();
  current_.reset();
  return failWith(failure, "cannot write the log file", error);
}

void ZLMLogFiles::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<std::vector<std::string>> ZLMLogFiles::gather(const std::string& fileName,
                                                            LogGathering* gathering) {
  const auto folder = logFolder();
  // No other process's record is half written while the files are read.
  const FolderTurn turn(folderLock(folder));
  const auto a = folder / kFileA;
  const auto b = folder / kFileB;
  std::vector<fs::path> sources;
  if (isFile(a) && isFile(b)) {
    auto [older, newer] = olderAndNewer(a, b);
    sources = {older, newer};
  } else if (isFile(a)) {
    sources = {a};
  } else if (isFile(b)) {
    sources = {b};
  } else {
    return std::nullopt;
  }

  const fs::path copies[] = {folder / (fileName + ".acl"), folder / (fileName + "_1.acl")};
  std::vector<std::string> lines;
  for (size_t i = 0; i < sources.size(); ++i) {
    const int fd = ::open(sources[i].c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      if (sources.size() == 1) return std::nullopt;
      continue;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    // The copy is what an upload that fails leaves behind for the next erase; a lone file whose
    // copy cannot be made gives nothing, as the upload would have nothing to send.
    const bool copied = platform::AtomicFile::write(copies[i], text);
    if (!copied && sources.size() == 1) return std::nullopt;
    if (gathering) {
      gathering->extents.push_back(
          {sources[i], got, static_cast<uintmax_t>(st.st_dev), static_cast<uintmax_t>(st.st_ino)});
      if (copied) gathering->copies.push_back(copies[i]);
    }
    auto split = splitLines(text);
    lines.insert(lines.end(), split.begin(), split.end());
  }
  return lines;
}

void ZLMLogFiles::deleteOldLogsFolder() {
  removeQuietly(platform::Environment::shared().storageRoots().documents() / "Logs");
}

void ZLMLogFiles::eraseLogs() {
  deleteOldLogsFolder();
  const auto folder = logFolder();
  const FolderTurn turn(folderLock(folder));
  if (turn.held()) turn.held()->countChange(kFilesPart);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    removeQuietly(folder.string() + "/" + entry.path().filename().string());
  }
  closeFile();
  current_.reset();
}

void ZLMLogFiles::eraseGathered(const LogGathering& gathering) {
  deleteOldLogsFolder();
  const auto folder = logFolder();
  // Records that other processes append stay out of the files while they are trimmed.
  const FolderTurn turn(folderLock(folder));
  if (turn.held()) turn.held()->countChange(kFilesPart);
  bool touchedCurrent = false;
  for (const auto& extent : gathering.extents) {
    struct stat st {};
    if (::stat(extent.path.c_str(), &st) != 0) continue;
    // A file recreated since the gathering holds only records that were never gathered.
    if (static_cast<uintmax_t>(st.st_dev) != extent.device ||
        static_cast<uintmax_t>(st.st_ino) != extent.inode) {
      continue;
    }
    if (current_ && *current_ == extent.path) touchedCurrent = true;
    if (static_cast<uintmax_t>(st.st_size) <= extent.bytes) {
      removeQuietly(extent.path);
      continue;
    }
    // Records appended after the gathering stay; only the gathered head goes.
    if (auto text = platform::AtomicFile::read(extent.path); text && text->size() > extent.bytes) {
      platform::AtomicFile::write(extent.path, std::string_view(*text).substr(extent.bytes));
    }
  }
  // Upload copies, this gathering's and those that failed uploads left, are derived data.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const auto name = entry.path().filename().string();
    if (name != kFileA && name != kFileB) removeQuietly(entry.path());
  }
  if (touchedCurrent) {
    closeFile();
    current_.reset();
  }
}

}  // namespace zlm
