// The lock that every object working on one store takes, in this process and in every other, to
// change the store or to read it into memory, and the counts of the store's changes, both kept in
// the store's lock file, which each of them maps. The lock is a robust process-shared mutex in
// that file: taking it costs no system call unless another holder has it, and a holder that dies
// (killed, crashed) lets go of it, which the next holder is told (ownerDied). Memory that an
// object read at one count is what storage holds as long as the count has not moved: a writer
// counts its change, holding the lock, before it makes it, and a reader of storage holds the
// lock, so that no change is half made while it reads.
//
// Changes are counted per part (a record, a file) in one of a fixed number of counters chosen by
// the part's name; parts that share a counter only cost each other a read. The lock file must
// stay where it is while any process uses the store. Where the file cannot be mapped for writing
// (a read-only folder), an flock on it stands in for the mutex and no changes are counted.
// Thread-safe.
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
  static constexpr size_t kCounters = 500;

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
  // Whether the holder before this thread's lock() died holding it, in the middle of a change.
  // REQUIRES: held.
  bool ownerDied() const { return ownerDied_; }

  // How many changes of `part` were counted; none while the counts are not known (no lock file
  // mapped yet), when nothing may be taken as unchanged. Any thread, no lock needed.
  std::optional<uint64_t> changes(std::string_view part) const;
  // Counts a change of `part`, before it is made. False when it cannot be counted (a read-only
  // lock file): the change must then not be made. REQUIRES: held.
  bool countChange(std::string_view part);

 private:
  struct Shared;
  bool openLocked(bool createFolder);  // REQUIRES: opening_
  static size_t counterOf(std::string_view part);

  const std::filesystem::path file_;
  std::mutex opening_;                    // serialises opening the file and the flock stand-in
  FileLock fileLock_;                     // guarded by opening_
  std::atomic<Shared*> shared_{nullptr};  // the mapping, made once under opening_, then read
  bool held_ = false;                     // written by the holder only
  bool ownerDied_ = false;                // written by the holder only
  bool byFileLock_ = false;               // written by the holder only: held through fileLock_
};

}  // namespace zlm::platform
