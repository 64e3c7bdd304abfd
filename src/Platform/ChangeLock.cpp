#include "Platform/ChangeLock.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/AtomicFile.h"

namespace zlm::platform {
namespace {

constexpr size_t kMappedBytes = ChangeLock::kCounters * sizeof(uint64_t);

}  // namespace

ChangeLock::ChangeLock(std::filesystem::path file) : file_(std::move(file)) {}

ChangeLock::~ChangeLock() {
  if (uint64_t* counts = counts_.load()) ::munmap(counts, kMappedBytes);
}

size_t ChangeLock::counterOf(std::string_view part) {
  // FNV-1a: the same counter for a part in every process and every build.
  uint64_t hash = 14695981039346656037ull;
  for (const char c : part) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return static_cast<size_t>(hash % kCounters);
}

bool ChangeLock::openLocked(bool createFolder) {
  if (fileLock_.isOpen()) return true;
  if (createFolder && !AtomicFile::createFolders(file_.parent_path())) return false;
  if (!fileLock_.openFile(file_)) return false;
  const int fd = fileLock_.descriptor();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    fileLock_.close();
    return false;
  }
  // The counts start at zero in a new file. Growing it is harmless when another process does it
  // at the same moment, and it is never shrunk: a mapping beyond its end would fault.
  const bool writable = fileLock_.writable();
  if (static_cast<size_t>(st.st_size) < kMappedBytes &&
      (!writable || ::ftruncate(fd, static_cast<off_t>(kMappedBytes)) != 0)) {
    fileLock_.close();
    return false;
  }
  void* mapped = ::mmap(nullptr, kMappedBytes, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                        MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) {
    fileLock_.close();
    return false;
  }
  countsWritable_ = writable;
  counts_.store(static_cast<uint64_t*>(mapped), std::memory_order_release);
  return true;
}

bool ChangeLock::lock(bool createFolder) {
  mutex_.lock();
  held_ = openLocked(createFolder) && fileLock_.lock(true);
  if (!held_) mutex_.unlock();
  return held_;
}

void ChangeLock::unlock() {
  held_ = false;
  fileLock_.unlock();
  mutex_.unlock();
}

std::optional<uint64_t> ChangeLock::changes(std::string_view part) const {
  uint64_t* counts = counts_.load(std::memory_order_acquire);
  if (counts == nullptr) return std::nullopt;
  // The counters live in memory that other processes write: atomic access on the shared page.
  return std::atomic_ref<uint64_t>(counts[counterOf(part)]).load(std::memory_order_acquire);
}

bool ChangeLock::countChange(std::string_view part) {
  if (!held_ || !countsWritable_) return false;
  uint64_t* counts = counts_.load(std::memory_order_relaxed);
  std::atomic_ref<uint64_t>(counts[counterOf(part)]).fetch_add(1, std::memory_order_acq_rel);
  return true;
}

}  // namespace zlm::platform
