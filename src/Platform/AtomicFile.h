// Whole-file reads and crash-safe replacement.
#pragma once

#include <sys/types.h>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zlm::platform {

class AtomicFile {
 public:
  // Writes `bytes` to a temporary file beside `path`, flushes it to storage, renames it over
  // `path` and flushes the folder. Readers see the old content or the new, never a mix or no
  // file; on failure the old content stays. Missing parent folders are created with
  // `folderMode`.
  static bool write(const std::filesystem::path& path, std::string_view bytes,
                    mode_t fileMode = 0600, mode_t folderMode = 0700);
  // The whole file; none when it cannot be read.
  static std::optional<std::string> read(const std::filesystem::path& path);
  // Writes every byte of `bytes` to `fd`, going on after interrupted and short writes; false at
  // the first failed write (errno tells why), when part of `bytes` may have been written.
  static bool writeAll(int fd, std::string_view bytes);
  // Creates `folder` and its missing parents with `mode`; true when it exists afterwards.
  static bool createFolders(const std::filesystem::path& folder, mode_t mode = 0700);
};

}  // namespace zlm::platform
