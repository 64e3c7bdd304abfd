// A small record kept in a file of two slots that are written in turn, so that rewriting it takes
// one write and one data flush of the file already in place: no new file, no rename, no flush of
// the folder. Each slot holds a record with its sequence number and a checksum of both; a read
// takes the sound slot of the higher number. A write goes to the other slot, so that a write cut
// short by a crash, a kill or a failing disk leaves the newest record before it whole, and once
// its flush succeeded the new record outlives a crash. A file of this form is exactly kFileSize
// bytes, each slot in a block of its own, written whole when the file is made so that no
// rewrite has to allocate storage.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "zelmor/SecretBytes.h"

namespace zlm::platform {

class RecordSlots {
 public:
  static constexpr size_t kSlotSize = 4096;
  static constexpr size_t kFileSize = 2 * kSlotSize;
  static constexpr size_t kHeaderSize = 24;
  // The largest record a slot holds.
  static constexpr size_t kCapacity = kSlotSize - kHeaderSize;

  RecordSlots() = delete;

  // Whether `file`, a whole file's bytes, is of this form (whether or not a slot is sound).
  static bool holdsSlots(std::string_view file);
  // The record of the newest sound slot of `file`; none when no slot is sound.
  static std::optional<SecretBytes> newest(const SecretBytes& file);
  // The bytes of a new file that holds `record` (at most kCapacity bytes) in its first slot.
  static SecretBytes fresh(const SecretBytes& record);

  enum class Rewrite {
    kDone,      // written and flushed
    kNotSlots,  // the file is not of this form, or no slot of it is sound: nothing was written
    kFailed,    // a read, the write or the flush failed; the newest record before it is intact
  };
  // Writes `record` (at most kCapacity bytes) into the slot of the file open on `fd` (for
  // reading and writing) that does not hold its newest record, then flushes the file's data.
  // Asks nothing of the file but its bytes: a look at its attributes would make the next write
  // update its times to the nanosecond, and journal them, at a cost beside the flush.
  static Rewrite rewrite(int fd, const SecretBytes& record);
};

}  // namespace zlm::platform
