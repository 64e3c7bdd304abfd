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
  AtomicFile::removeStaleTemporaries(folder_);
}

int32_t FileKeychain::readRecord(const std::string& name, SecretBytes* record) {
  // Read straight into a wiping buffer: a record holds its item's value in the clear.
  const int fd = ::open((folder_ / name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? kKeychainItemNotFound : kKeychainIO;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && st.st_size >= 0;
  SecretBytes bytes(ok ? static_cast<size_t>(st.st_size) : 0);
  size_t done = 0;
  while (ok && done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;  // shorter than it was: take what is there, the parse will judge it
      bytes.resize(done);
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (!ok) return kKeychainIO;
  *record = std::move(bytes);
  return kKeychainSuccess;
}

int32_t FileKeychain::writeRecord(const std::string& name, const SecretBytes& record) {
  return AtomicFile::write(folder_ / name, record.view(), 0600, 0700) ? kKeychainSuccess
                                                                      : kKeychainIO;
}

int32_t FileKeychain::removeRecord(const std::string& name) {
  const auto path = folder_ / name;
  if (::unlink(path.c_str()) != 0) return errno == ENOENT ? kKeychainItemNotFound : kKeychainIO;
  // The removal must reach storage as the writes do.
  AtomicFile::syncFolder(folder_);
  return kKeychainSuccess;
}

}  // namespace zlm::platform
