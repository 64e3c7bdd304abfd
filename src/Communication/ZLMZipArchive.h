// The log upload's archive: a standard zip archive (PKWARE .ZIP) built in memory by libzip.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zlm {

class ZLMZipArchive {
 public:
  // The complete bytes of an archive that holds `data` as its one entry, named `entryName`,
  // compressed with raw deflate (method 8), with its CRC-32 and both sizes, followed by the
  // central directory and the end-of-central-directory record; no encryption, comment or extra
  // attributes. None when libzip fails (out of memory, a name it refuses). Any thread.
  static std::optional<std::vector<uint8_t>> archiveWithEntry(const std::string& entryName,
                                                              const std::vector<uint8_t>& data);
};

}  // namespace zlm
