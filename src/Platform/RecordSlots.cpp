#include "Platform/RecordSlots.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace zlm::platform {
namespace {

// A slot: magic (8 bytes), sequence number (8, little-endian), record length (4), CRC-32 of the
// first 20 bytes and the record (4), the record. A new file's second slot is all zeros, which no
// sound slot is. The magic's first byte is no text, so no record of another form starts alike.
constexpr uint8_t kMagic[8] = {0x8a, 'Z', 'L', 'M', 's', 'l', 't', '1'};
constexpr size_t kSequenceAt = 8;
constexpr size_t kLengthAt = 16;
constexpr size_t kChecksumAt = 20;

uint64_t readNumber(const uint8_t* at, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = bytes; i > 0; --i) value = value << 8 | at[i - 1];
  return value;
}

void writeNumber(uint8_t* at, size_t bytes, uint64_t value) {
  for (size_t i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t checksumOf(const uint8_t* slot, size_t length) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  crc = ::crc32(crc, slot, static_cast<uInt>(kChecksumAt));
  crc = ::crc32(crc, slot + RecordSlots::kHeaderSize, static_cast<uInt>(length));
  return static_cast<uint32_t>(crc);
}

struct Slot {
  uint64_t sequence = 0;
  size_t length = 0;
};

// The slot at `slot` (kSlotSize bytes) when it is sound.
std::optional<Slot> soundSlot(const uint8_t* slot) {
  if (std::memcmp(slot, kMagic, sizeof kMagic) != 0) return std::nullopt;
  const auto length = static_cast<size_t>(readNumber(slot + kLengthAt, 4));
  if (length > RecordSlots::kCapacity) return std::nullopt;
  if (readNumber(slot + kChecksumAt, 4) != checksumOf(slot, length)) return std::nullopt;
  return Slot{readNumber(slot + kSequenceAt, 8), length};
}

// Which slot of `file` (kFileSize bytes) holds the newest sound record, and its slot; none when
// neither is sound.
std::optional<std::pair<size_t, Slot>> newestSlot(const uint8_t* file) {
  std::optional<std::pair<size_t, Slot>> best;
  for (size_t i = 0; i < 2; ++i) {
    const auto slot = soundSlot(file + i * RecordSlots::kSlotSize);
    if (slot && (!best || slot->sequence > best->second.sequence)) best = {{i, *slot}};
  }
  return best;
}

// Header and record of a slot of `sequence`, kHeaderSize + record.size() bytes.
SecretBytes slotBytes(uint64_t sequence, const SecretBytes& record) {
  SecretBytes slot(RecordSlots::kHeaderSize + record.size());
  std::memcpy(slot.data(), kMagic, sizeof kMagic);
  writeNumber(slot.data() + kSequenceAt, 8, sequence);
  writeNumber(slot.data() + kLengthAt, 4, record.size());
  if (!record.empty()) {
    std::memcpy(slot.data() + RecordSlots::kHeaderSize, record.data(), record.size());
  }
  writeNumber(slot.data() + kChecksumAt, 4, checksumOf(slot.data(), record.size()));
  return slot;
}

bool writeWhole(int fd, const uint8_t* bytes, size_t size, off_t at) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, bytes + done, size - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool RecordSlots::holdsSlots(std::string_view file) {
  if (file.size() != kFileSize) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
  // A torn first slot may have lost its magic; the second then still shows the form.
  return std::memcmp(bytes, kMagic, sizeof kMagic) == 0 ||
         std::memcmp(bytes + kSlotSize, kMagic, sizeof kMagic) == 0;
}

std::optional<SecretBytes> RecordSlots::newest(const SecretBytes& file) {
  if (!holdsSlots(file.view())) return std::nullopt;
  const auto best = newestSlot(file.data());
  if (!best) return std::nullopt;
  const uint8_t* record = file.data() + best->first * kSlotSize + kHeaderSize;
  return SecretBytes(record, best->second.length);
}

SecretBytes RecordSlots::fresh(const SecretBytes& record) {
  SecretBytes file(kFileSize);
  const SecretBytes first = slotBytes(1, record);
  std::memcpy(file.data(), first.data(), first.size());
  return file;
}

RecordSlots::Rewrite RecordSlots::rewrite(int fd, const SecretBytes& record) {
  if (record.size() > kCapacity) return Rewrite::kNotSlots;
  // A file of slots is never longer than its slots, and one of another form never starts alike.
  SecretBytes file(kFileSize);
  size_t got = 0;
  while (got < file.size()) {
    const ssize_t n = ::pread(fd, file.data() + got, file.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Rewrite::kFailed;
    if (n == 0) return Rewrite::kNotSlots;  // shorter
    got += static_cast<size_t>(n);
  }
  if (!holdsSlots(file.view())) return Rewrite::kNotSlots;
  const auto best = newestSlot(file.data());
  if (!best) return Rewrite::kNotSlots;
  const SecretBytes slot = slotBytes(best->second.sequence + 1, record);
  const auto at = static_cast<off_t>((1 - best->first) * kSlotSize);
  if (!writeWhole(fd, slot.data(), slot.size(), at) || ::fdatasync(fd) != 0) {
    return Rewrite::kFailed;
  }
  return Rewrite::kDone;
}

}  // namespace zlm::platform
