#include "DurableCalls.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace zlm::bench {
namespace {

enum class Call { kSync, kDataSync, kRename, kWrite };

struct Counting {
  std::atomic<bool> on{false};
  std::mutex mutex;
  std::vector<std::filesystem::path> folders;  // guarded by mutex
  std::vector<DurableTally> tallies;           // guarded by mutex; one more for elsewhere
};

Counting& counting() {
  static Counting* const c = new Counting();  // never destroyed: calls may come at exit
  return *c;
}

template <class Function>
Function* next(const char* name) {
  void* symbol = ::dlsym(RTLD_NEXT, name);
  if (symbol == nullptr) {
    std::fprintf(stderr, "no %s after the bench's own\n", name);
    std::abort();
  }
  return reinterpret_cast<Function*>(symbol);
}

// The tally of the folder that `path` lies in (or is), the last one for none of them.
DurableTally& tallyFor(Counting& c, const std::filesystem::path& path) {
  const std::filesystem::path normal = path.lexically_normal();
  for (size_t i = 0; i < c.folders.size(); ++i) {
    const auto& folder = c.folders[i];
    const auto [end, at] =
        std::mismatch(folder.begin(), folder.end(), normal.begin(), normal.end());
    if (end == folder.end()) return c.tallies[i];
  }
  return c.tallies.back();
}

// `bytes`: what a write wrote.
void note(Call call, int fd, const char* renamedTo, ssize_t bytes = 0) {
  Counting& c = counting();
  std::filesystem::path path;
  bool folder = false, file = false;
  if (renamedTo != nullptr) {
    path = renamedTo;
  } else {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::error_code ec;
    path = std::filesystem::read_symlink(link, ec);
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    folder = known && S_ISDIR(st.st_mode);
    file = known && S_ISREG(st.st_mode);
  }
  std::lock_guard lock(c.mutex);
  if (!c.on.load()) return;
  DurableTally& tally = tallyFor(c, path);
  if (call == Call::kWrite) {
    // Sockets, pipes and terminals are no storage.
    if (file && bytes > 0) tally.bytes += bytes;
  } else if (call == Call::kRename) {
    ++tally.renames;
  } else if (folder) {
    ++tally.folderSyncs;
  } else if (call == Call::kSync) {
    ++tally.fileSyncs;
  } else {
    ++tally.dataSyncs;
  }
}

}  // namespace

size_t DurableTally::bytesPerWrite() const {
  return writes() > 0 ? static_cast<size_t>(bytes / writes()) : 0;
}

bool DurableTally::alike(const DurableTally& other) const {
  // Each count per write, compared across the two numbers of writes.
  auto same = [&](int64_t mine, int64_t theirs) {
    return mine * other.writes() == theirs * writes();
  };
  return same(fileSyncs, other.fileSyncs) && same(dataSyncs, other.dataSyncs) &&
         same(folderSyncs, other.folderSyncs) && same(renames, other.renames) &&
         same(bytes, other.bytes);
}

std::string DurableTally::describe() const {
  std::string text;
  auto add = [&text](int64_t count, const char* what) {
    if (count == 0) return;
    if (!text.empty()) text += ", ";
    text += std::to_string(count) + " " + what;
  };
  add(fileSyncs, "fsync");
  add(dataSyncs, "fdatasync");
  add(renames, "rename");
  add(folderSyncs, "folder fsync");
  add(bytes, "bytes");
  return text.empty() ? "none" : text;
}

void DurableCalls::start(std::vector<std::filesystem::path> folders) {
  Counting& c = counting();
  std::lock_guard lock(c.mutex);
  for (auto& folder : folders) folder = folder.lexically_normal();
  c.folders = std::move(folders);
  c.tallies.assign(c.folders.size() + 1, DurableTally{});
  c.on.store(true);
}

std::vector<DurableTally> DurableCalls::stop() {
  Counting& c = counting();
  std::lock_guard lock(c.mutex);
  c.on.store(false);
  return c.tallies;
}

BareDurableWrite::BareDurableWrite(const std::filesystem::path& folder, const DurableTally& tally,
                                   size_t bytes)
    : folder_(folder),
      path_(folder / "bare-durable"),
      temp_(folder / ".bare-durable.tmp"),
      renamed_(tally.writes() > 0 && tally.renames >= tally.writes()),
      fullSync_(tally.fileSyncs > 0),
      folderSync_(tally.writes() > 0 && tally.folderSyncs >= tally.writes()),
      record_(bytes, 'r') {
  std::filesystem::create_directories(folder_);
  if (!renamed_) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0 && ::write(fd_, record_.data(), record_.size()) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
}

BareDurableWrite::~BareDurableWrite() {
  if (fd_ >= 0) ::close(fd_);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

bool BareDurableWrite::run() {
  bool ok = true;
  if (renamed_) {
    const int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ok = fd >= 0 &&
         ::write(fd, record_.data(), record_.size()) == static_cast<ssize_t>(record_.size());
    ok = ok && (fullSync_ ? ::fsync(fd) : ::fdatasync(fd)) == 0;
    if (fd >= 0) ::close(fd);
    ok = ok && ::rename(temp_.c_str(), path_.c_str()) == 0;
  } else {
    ok = fd_ >= 0 &&
         ::pwrite(fd_, record_.data(), record_.size(), 0) == static_cast<ssize_t>(record_.size());
    ok = ok && (fullSync_ ? ::fsync(fd_) : ::fdatasync(fd_)) == 0;
  }
  if (folderSync_) {
    const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = ok && dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0) ::close(dir);
  }
  return ok;
}

}  // namespace zlm::bench

// The bench's own entries of the calls: the library's calls, and those of the shared
// libraries (the symbols are exported), come here first.
extern "C" {

int fsync(int fd) {
  static auto* const real = zlm::bench::next<int(int)>("fsync");
  if (zlm::bench::counting().on.load(std::memory_order_relaxed)) {
    zlm::bench::note(zlm::bench::Call::kSync, fd, nullptr);
  }
  return real(fd);
}

int fdatasync(int fd) {
  static auto* const real = zlm::bench::next<int(int)>("fdatasync");
  if (zlm::bench::counting().on.load(std::memory_order_relaxed)) {
    zlm::bench::note(zlm::bench::Call::kDataSync, fd, nullptr);
  }
  return real(fd);
}

int rename(const char* from, const char* to) noexcept {
  static auto* const real = zlm::bench::next<int(const char*, const char*)>("rename");
  if (zlm::bench::counting().on.load(std::memory_order_relaxed)) {
    zlm::bench::note(zlm::bench::Call::kRename, -1, to);
  }
  return real(from, to);
}

ssize_t write(int fd, const void* bytes, size_t size) {
  static auto* const real = zlm::bench::next<ssize_t(int, const void*, size_t)>("write");
  const ssize_t n = real(fd, bytes, size);
  if (zlm::bench::counting().on.load(std::memory_order_relaxed)) {
    const int error = errno;  // the caller's to read after a failed write
    zlm::bench::note(zlm::bench::Call::kWrite, fd, nullptr, n);
    errno = error;
  }
  return n;
}

ssize_t pwrite(int fd, const void* bytes, size_t size, off_t at) {
  static auto* const real = zlm::bench::next<ssize_t(int, const void*, size_t, off_t)>("pwrite");
  const ssize_t n = real(fd, bytes, size, at);
  if (zlm::bench::counting().on.load(std::memory_order_relaxed)) {
    const int error = errno;  // the caller's to read after a failed write
    zlm::bench::note(zlm::bench::Call::kWrite, fd, nullptr, n);
    errno = error;
  }
  return n;
}

}  // extern "C"
