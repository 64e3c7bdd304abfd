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

  // Removes the temporary files that interrupted writes left in `folder` (a crash between the
  // temporary's creation and its rename): of `path`'s file only when `fileName` is given, of any
  // file otherwise. Each is a whole copy of what was being written. A store calls it when it
  // opens; a write still running in `folder` at that moment then fails and keeps its old content.
  static void removeStaleTemporaries(const std::filesystem::path& folder,
                                     const std::optional<std::string>& fileName = std::nullopt);
  // Flushes the folder's entries (a rename, a removal) to storage.
  static void syncFolder(const std::filesystem::path& folder);
  // Writes every byte of `bytes` to `fd`, going on after interrupted and short writes; false at
  // the first failed write (errno tells why), when part of `bytes` may have been written.
  static bool writeAll(int fd, std::string_view bytes);
  // Creates `folder` and its missing parents with `mode`; true when it exists afterwards.
  static bool createFolders(const std::filesystem::path& folder, mode_t mode = 0700);
};

}  // namespace zlm::platform
