#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Platform/AtomicFile.h"
#include "Platform/ChangeLock.h"
#include "Platform/RecordSlots.h"
#include "zelmor/platform/Keychain.h"

namespace zlm::platform {

FileKeychain::FileKeychain(std::filesystem::path folder)
    : folder_(std::move(folder)), changes_(std::make_unique<ChangeLock>(folder_ / kLockFile)) {
  // A folder made with the process's umask, or by someone else, must not stay readable to others.
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  ::chmod(folder_.c_str(), 0700);
  AtomicFile::removeStaleTemporaries(folder_);
}

FileKeychain::~FileKeychain() {
  for (const auto& [name, open] : slotFiles_) ::close(open.fd);
}

bool FileKeychain::lockStorage(bool forWrite) {
  // Without a lock file (a folder that cannot be written) reads go on alone, and memory is not
  // used: changesOf() knows no counts.
  return changes_->lock() || !forWrite;
}

void FileKeychain::unlockStorage() {
  if (changes_->held()) changes_->unlock();
}

std::optional<uint64_t> FileKeychain::changesOf(const std::string& name) {
  return changes_->changes(name);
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
  if (RecordSlots::holdsSlots(bytes.view())) {
    // No sound slot leaves a record that does not parse: a damaged item.
    *record = RecordSlots::newest(bytes).value_or(SecretBytes());
    return kKeychainSuccess;
  }
  *record = std::move(bytes);
  return kKeychainSuccess;
}

namespace {

// The part of the lock's counts that counts the replacements and removals of a record's file,
// by which an open file of slots is known to be still the record's.
std::string filePart(const std::string& name) {
  return name + "/file";
}

}  // namespace

int32_t FileKeychain::writeRecord(const std::string& name, const SecretBytes& record) {
  if (!changes_->countChange(name) || !changes_->countChange(filePart(name))) return kKeychainIO;
  return AtomicFile::write(folder_ / name, record.view(), 0600, 0700) ? kKeychainSuccess
                                                                      : kKeychainIO;
}

int FileKeychain::slotFile(const std::string& name) {
  // Kept open between rewrites while no one has replaced or removed the file since.
  const std::optional<uint64_t> replaced = changes_->changes(filePart(name));
  if (const auto open = slotFiles_.find(name); open != slotFiles_.end()) {
    if (replaced && replaced == open->second.replaced) return open->second.fd;
    ::close(open->second.fd);
    slotFiles_.erase(open);
  }
  const int fd = ::open((folder_ / name).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -errno;
  if (replaced) slotFiles_[name] = OpenSlots{fd, *replaced};
  return fd;
}

int32_t FileKeychain::rewriteRecord(const std::string& name, const SecretBytes& record) {
  if (record.size() > RecordSlots::kCapacity) return writeRecord(name, record);
  if (!changes_->countChange(name)) return kKeychainIO;
  const int fd = slotFile(name);
  if (fd >= 0) {
    const RecordSlots::Rewrite outcome = RecordSlots::rewrite(fd, record);
    if (!slotFiles_.count(name)) ::close(fd);  // not kept: its count is unknown
    if (outcome == RecordSlots::Rewrite::kDone) return kKeychainSuccess;
    if (outcome == RecordSlots::Rewrite::kFailed) return kKeychainIO;
  } else if (fd != -ENOENT) {
    return kKeychainIO;
  }
  // No file of slots yet (a new item, or one written whole before): made once, atomically.
  if (!changes_->countChange(filePart(name))) return kKeychainIO;
  return AtomicFile::write(folder_ / name, RecordSlots::fresh(record).view(), 0600, 0700)
             ? kKeychainSuccess
             : kKeychainIO;
}

int32_t FileKeychain::removeRecord(const std::string& name) {
  if (!changes_->countChange(name) || !changes_->countChange(filePart(name))) return kKeychainIO;
  const auto path = folder_ / name;
  if (::unlink(path.c_str()) != 0) return errno == ENOENT ? kKeychainItemNotFound : kKeychainIO;
  // The removal must reach storage as the writes do.
  return AtomicFile::syncFolder(folder_) ? kKeychainSuccess : kKeychainIO;
}

}  // namespace zlm::platform
