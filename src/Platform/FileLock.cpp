#include "Platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace zlm::platform {

FileLock::~FileLock() {
  close();
}

bool FileLock::openFolder(const std::filesystem::path& path) {
  close();
  fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return false;
  path_ = path;
  return true;
}

bool FileLock::openFile(const std::filesystem::path& path) {
  close();
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  writable_ = fd_ >= 0;
  // A folder that cannot be written still lets its readers take turns with each other.
  if (fd_ < 0 && (errno == EACCES || errno == EROFS)) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd_ < 0) return false;
  path_ = path;
  return true;
}

void FileLock::close() {
  if (fd_ >= 0) ::close(fd_);  // closing lets go of the lock as well
  fd_ = -1;
  writable_ = false;
  path_.clear();
}

bool FileLock::lock(bool exclusive) {
  if (fd_ < 0) return false;
  while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void FileLock::unlock() {
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

}  // namespace zlm::platform
