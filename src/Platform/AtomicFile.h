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
  // file. Missing parent folders are created with `folderMode`. True only once every step
  // succeeded, the folder's flush included. On failure before the rename the old content stays;
  // a failed flush of the folder comes after it, when the new content is in place but may not
  // outlive a crash. The temporary is locked (flock) by its writer from before anyone can find
  // it until after its rename, so that removeStaleTemporaries() never takes it for stale.
  static bool write(const std::filesystem::path& path, std::string_view bytes,
                    mode_t fileMode = 0600, mode_t folderMode = 0700);
  // The whole file; none when it cannot be read.
  static std::optional<std::string> read(const std::filesystem::path& path);

  // Removes the temporary files that interrupted writes left in `folder` (a crash between the
  // temporary's creation and its rename): of `path`'s file only when `fileName` is given, of any
  // file otherwise. Each is a whole copy of what was being written. A temporary is stale only
  // once its writer is gone (its lock is free): the temporary of a write still running, in this
  // process or another, stays, and that write goes on. A store calls it when it opens.
  static void removeStaleTemporaries(const std::filesystem::path& folder,
                                     const std::optional<std::string>& fileName = std::nullopt);
  // Flushes the folder's entries (a rename, a removal) to storage; false when that failed.
  static bool syncFolder(const std::filesystem::path& folder);
  // Writes every byte of `bytes` to `fd`, going on after interrupted and short writes; false at
  // the first failed write (errno tells why), when part of `bytes` may have been written.
  static bool writeAll(int fd, std::string_view bytes);
  // Creates `folder` and its missing parents with `mode`; true when it exists afterwards.
  static bool createFolders(const std::filesystem::path& folder, mode_t mode = 0700);
};

}  // namespace zlm::platform
