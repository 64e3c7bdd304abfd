// The lock that every object working on one store takes, in this process and in every other, to
// change the store or to read it into memory, and the counts of the store's changes, which it
// keeps in its lock file for all of them to see (the file is mapped, so a look at a count costs
// no system call). Memory that an object read at one count is what storage holds as long as the
// count has not moved: a writer counts its change, holding the lock, before it makes it, and a
// reader of storage holds the lock, so that no change is half made while it reads.
//
// Changes are counted per part (a record, a file) in one of a fixed number of counters chosen by
// the part's name; parts that share a counter only cost each other a read. The lock file must
// stay where it is while any process uses the store. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "Platform/FileLock.h"

namespace zlm::platform {

class ChangeLock {
 public:
  static constexpr size_t kCounters = 512;

  explicit ChangeLock(std::filesystem::path file);
  ~ChangeLock();
  ChangeLock(const ChangeLock&) = delete;
  ChangeLock& operator=(const ChangeLock&) = delete;

  // Waits for the lock, taking turns with this object's other threads and with every other
  // object and process. `createFolder` makes the lock file's missing folders first; without it a
  // missing folder leaves the lock unheld. False when it is not held: no lock file can be had.
  bool lock(bool createFolder = true);
  // REQUIRES: held, on the thread that took it.
  void unlock();
  // Whether this thread's lock() succeeded. REQUIRES: called by the thread that called lock().
  bool held() const { return held_; }

  // How many changes of `part` were counted; none while the counts are not known (no lock file
  // yet), when nothing may be taken as unchanged. Any thread, no lock needed.
  std::optional<uint64_t> changes(std::string_view part) const;
  // Counts a change of `part`, before it is made. False when it cannot be counted (a read-only
  // lock file): the change must then not be made. REQUIRES: held.
  bool countChange(std::string_view part);

 private:
  bool openLocked(bool createFolder);  // REQUIRES: mutex_
  static size_t counterOf(std::string_view part);

  const std::filesystem::path file_;
  std::mutex mutex_;   // held from lock() to unlock(): this process's threads take turns
  FileLock fileLock_;  // guarded by mutex_
  bool held_ = false;  // guarded by mutex_
  std::atomic<uint64_t*> counts_{nullptr};  // the mapping, made once under mutex_, then read freely
  bool countsWritable_ = false;             // guarded by mutex_
};

}  // namespace zlm::platform
