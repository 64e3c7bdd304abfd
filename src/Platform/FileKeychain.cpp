#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Platform/AtomicFile.h"
#include "zelmor/platform/Keychain.h"

namespace zlm::platform {

FileKeychain::FileKeychain(std::filesystem::path folder) : folder_(std::move(folder)) {
  // A folder made with the process's umask, or by someone else, must not stay readable to others.
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  ::chmod(folder_.c_str(), 0700);
}

int32_t FileKeychain::readRecord(const std::string& name, std::string* record) {
  if (auto bytes = AtomicFile::read(folder_ / name)) {
    *record = std::move(*bytes);
    return kKeychainSuccess;
  }
  std::error_code ec;
  const bool exists = std::filesystem::exists(folder_ / name, ec);
  return !ec && !exists ? kKeychainItemNotFound : kKeychainIO;
}

int32_t FileKeychain::writeRecord(const std::string& name, const std::string& record) {
  return AtomicFile::write(folder_ / name, record, 0600, 0700) ? kKeychainSuccess : kKeychainIO;
}

int32_t FileKeychain::removeRecord(const std::string& name) {
  const auto path = folder_ / name;
  if (::unlink(path.c_str()) != 0) return errno == ENOENT ? kKeychainItemNotFound : kKeychainIO;
  // The removal must reach storage as the writes do.
  const int dirFd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return kKeychainSuccess;
}

}  // namespace zlm::platform
