#include "Platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "Security/ZLMSecureRandom.h"

namespace zlm::platform {
namespace {

std::string randomSuffix() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : ZLMSecureRandom::bytes(6)) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

bool AtomicFile::write(const std::filesystem::path& path, std::string_view bytes, mode_t fileMode,
                       mode_t folderMode) {
  const auto folder = path.parent_path();
  if (!createFolders(folder, folderMode)) return false;
  std::string tempName = ".";
  tempName.append(path.filename().string()).append(".").append(randomSuffix()).append(".tmp");
  const auto temp = folder / tempName;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fileMode);
  if (fd < 0) return false;
  const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself must reach storage too.
  const int dirFd =
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

bool AtomicFile::writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool AtomicFile::createFolders(const std::filesystem::path& folder, mode_t mode) {
  if (folder.empty()) return true;
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return true;
  if (!createFolders(folder.parent_path(), mode)) return false;
  if (::mkdir(folder.c_str(), mode) == 0) return true;
  // Another thread or process may have made it meanwhile; a file of that name is no folder.
  return errno == EEXIST && std::filesystem::is_directory(folder, ec);
}

std::optional<std::string> AtomicFile::read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

}  // namespace zlm::platform
