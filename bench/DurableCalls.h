// What a path makes durable, counted: the flushes (fsync, fdatasync) of files and of folders, the
// renames and the bytes written to files that the library makes under given folders while a
// count runs, and a bare replay of one such write, so that a floor holds what a path must make
// durable as the library makes it at that moment, whichever way its storage takes.
//
// The bench program defines fsync, fdatasync, rename, write and pwrite itself (DurableCalls.cpp),
// so that the library's calls reach those first; each hands on to the C library's own at once and
// counts only while a count runs, which the benches do outside their timed loops.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zlm::bench {

struct DurableTally {
  int64_t fileSyncs = 0;    // fsync of a file
  int64_t dataSyncs = 0;    // fdatasync of a file
  int64_t folderSyncs = 0;  // fsync of the folder itself
  int64_t renames = 0;      // renames onto a name in the folder
  int64_t bytes = 0;        // written to files (write, pwrite)

  // Each durable write flushes its file once, whichever call it flushes with.
  int64_t writes() const { return fileSyncs + dataSyncs; }
  // The bytes of one durable write, on average; 0 without one.
  size_t bytesPerWrite() const;
  // Whether `other` made its durable writes with the same calls and bytes, write for write.
  bool alike(const DurableTally& other) const;
  // "2 fsync, 2 rename, 2 folder fsync, 308 bytes".
  std::string describe() const;
};

class DurableCalls {
 public:
  // Starts counting the calls under each of `folders`; the calls elsewhere are counted apart.
  static void start(std::vector<std::filesystem::path> folders);
  // Ends the count: one tally per folder given to start(), then the one of everything else.
  static std::vector<DurableTally> stop();
};

// One durable write of `bytes` bytes into `folder`, made with bare calls the way a tally's
// writes were made: with a new file renamed over the old (when the tally renamed) or in place
// into an open file, flushed by fsync or fdatasync, and with the folder flushed after each write
// when the tally did so.
class BareDurableWrite {
 public:
  BareDurableWrite(const std::filesystem::path& folder, const DurableTally& tally, size_t bytes);
  ~BareDurableWrite();
  BareDurableWrite(const BareDurableWrite&) = delete;
  BareDurableWrite& operator=(const BareDurableWrite&) = delete;

  // One write; false when a call failed.
  bool run();

 private:
  std::filesystem::path folder_, path_, temp_;
  bool renamed_, fullSync_, folderSync_;
  std::string record_;
  int fd_ = -1;  // the file written in place
};

}  // namespace zlm::bench
