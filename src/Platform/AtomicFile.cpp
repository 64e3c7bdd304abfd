#include "Platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "Categories/ZLMHex.h"
#include "Security/ZLMSecureRandom.h"

namespace zlm::platform {
namespace {

constexpr size_t kSuffixBytes = 6;
constexpr char kTempEnd[] = ".tmp";

std::string randomSuffix() {
  return ZLMHex::encode(ZLMSecureRandom::bytes(kSuffixBytes));
}

// The name of a temporary that write() makes: "." + the file's name + "." + 12 lower-case hex
// digits + ".tmp". The file's name comes back through `fileName`.
bool isTemporaryName(const std::string& name, std::string* fileName) {
  // The tail is 1 + 12 + 4 = 17 characters; sizeof counts the closing NUL, hence the - 1. For
  // ".db.0123456789ab.tmp" (20 characters) the second dot is at 3, and the file's name is the 2
  // characters from 1: "db".
  const size_t tail = 1 + 2 * kSuffixBytes + sizeof kTempEnd - 1;  // ".<hex>.tmp"
  if (name.size() < 1 + 1 + tail || name[0] != '.') return false;
  const size_t dot = name.size() - tail;
  if (name[dot] != '.' || name.compare(name.size() - 4, 4, kTempEnd) != 0) return false;
  for (size_t i = dot + 1; i < dot + 1 + 2 * kSuffixBytes; ++i) {
    if (ZLMHex::digitValue(name[i]) < 0) return false;
  }
  *fileName = name.substr(1, dot - 1);
  return true;
}

// A temporary whose lock is free belongs to a writer that is gone. A writer therefore locks its
// temporary right after creating it, and takes it for its own only when the lock came at once and
// the file still has its name: otherwise a cleaner got to it between the two steps and has
// removed it, or is about to. On a file system without such locks no cleaner can lock it either.
bool holdNewTemporary(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

}  // namespace

bool AtomicFile::write(const std::filesystem::path& path, std::string_view bytes, mode_t fileMode,
                       mode_t folderMode) {
  const auto folder = path.parent_path();
  if (!createFolders(folder, folderMode)) return false;
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    std::string tempName = ".";
    tempName.append(path.filename().string()).append(".").append(randomSuffix()).append(kTempEnd);
    temp = folder / tempName;
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fileMode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    if (!holdNewTemporary(fd)) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return false;
  const bool replaced =
      writeAll(fd, bytes) && ::fsync(fd) == 0 && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!replaced) ::unlink(temp.c_str());  // still locked: nobody else removes it
  // The lock goes with the descriptor, only now that the temporary's name is gone.
  const bool closed = ::close(fd) == 0;
  // The rename itself must reach storage too.
  return replaced && closed && syncFolder(folder);
}

bool AtomicFile::syncFolder(const std::filesystem::path& folder) {
  const int dirFd =
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return false;
  const bool synced = ::fsync(dirFd) == 0;
  ::close(dirFd);
  return synced;
}

void AtomicFile::removeStaleTemporaries(const std::filesystem::path& folder,
                                        const std::optional<std::string>& fileName) {
  std::error_code ec;
  bool removed = false;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string target;
    const std::string name = it->path().filename().string();
    if (!isTemporaryName(name, &target) || (fileName && target != *fileName)) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    // Held by its writer: a write under way. Once the lock is had, the writer can no longer take
    // the file for its own; the name is removed only while it is still this file's (a finished
    // write renamed it away).
    struct stat held {
    }, named{};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
        ::lstat(it->path().c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino && ::unlink(it->path().c_str()) == 0) {
      removed = true;
    }
    ::close(fd);
  }
  if (removed) (void)syncFolder(folder);  // a leftover is harmless; the next opening tries again
}

bool AtomicFile::writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write only the rest is sent: 4 of 10 bytes written leaves 6 for the next
    // round.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool AtomicFile::createFolders(const std::filesystem::path& folder, mode_t mode) {
  if (folder.empty()) return true;
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return true;
  // Parents come first: for "a/b/c" with only "a" present, this makes "a/b", then "a/b/c". The
  // recursion ends at an existing folder or an empty path.
  if (!createFolders(folder.parent_path(), mode)) return false;
  if (::mkdir(folder.c_str(), mode) == 0) return true;
  // Another thread or process may have made it meanwhile; a file of that name is no folder.
  return errno == EEXIST && std::filesystem::is_directory(folder, ec);
}

std::optional<std::string> AtomicFile::read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  // Only the input stream is tested: an empty file sets the fail bit on `out`, yet is a valid read
  // that gives an empty string.
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

}  // namespace zlm::platform
