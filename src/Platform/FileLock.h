// An advisory lock (flock) on one file or folder through a descriptor of its own: it excludes
// the locks of every other descriptor of that file, in this process or in another, and a process
// that dies lets go of it. Threads that share one object share its lock, so an object's user
// serialises its own threads.
#pragma once

#include <filesystem>

namespace zlm::platform {

class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens the folder `path`, which must exist; false when it cannot be opened.
  bool openFolder(const std::filesystem::path& path);
  // Opens the lock file `path`, created with mode 0600 when it is missing (its folder must
  // exist); read-only when it cannot be opened for writing. False when it cannot be opened.
  bool openFile(const std::filesystem::path& path);
  // Lets go of the lock, if held, and of the descriptor.
  void close();
  bool isOpen() const { return fd_ >= 0; }
  // Whether the object is open on `path`.
  bool isOpenOn(const std::filesystem::path& path) const { return fd_ >= 0 && path_ == path; }
  int descriptor() const { return fd_; }
  bool writable() const { return writable_; }

  // Waits until the lock is had, shared with other shared holders or exclusive; false when it
  // cannot be had (the object is not open, or the file system refuses).
  bool lock(bool exclusive);
  void unlock();

  // Holds the lock of `lock` for a scope.
  class Hold {
   public:
    Hold(FileLock& lock, bool exclusive) : lock_(lock), held_(lock.lock(exclusive)) {}
    ~Hold() {
      if (held_) lock_.unlock();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    bool held() const { return held_; }

   private:
    FileLock& lock_;
    const bool held_;
  };

 private:
  int fd_ = -1;
  bool writable_ = false;
  std::filesystem::path path_;
};

}  // namespace zlm::platform
