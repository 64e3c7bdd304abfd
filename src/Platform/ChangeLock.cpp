#include "Platform/ChangeLock.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/AtomicFile.h"

namespace zlm::platform {

// The lock file's content, mapped by every user. A new file is all zeros until its first user,
// holding the file's flock, sets up the mutex and then marks the file ready.
struct ChangeLock::Shared {
  char magic[8];
  uint32_t ready;
  uint32_t reserved;
  pthread_mutex_t mutex;
  uint64_t counts[kCounters];
};

namespace {

constexpr char kMagic[8] = {'Z', 'L', 'M', 'l', 'o', 'c', 'k', '1'};
constexpr size_t kMappedBytes = 4096;

bool setUpMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) return false;
  const bool made = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
                    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                    pthread_mutex_init(mutex, &attributes) == 0;
  pthread_mutexattr_destroy(&attributes);
  return made;
}

}  // namespace

ChangeLock::ChangeLock(std::filesystem::path file) : file_(std::move(file)) {
  static_assert(sizeof(Shared) <= kMappedBytes, "the counts must fit the mapped page");
}

ChangeLock::~ChangeLock() {
  if (Shared* shared = shared_.load()) ::munmap(shared, kMappedBytes);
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
  if (!fileLock_.writable()) return true;  // the flock alone, nothing counted
  // Setting up the file is the flock's: two first users never both set up the mutex.
  const FileLock::Hold setUp(fileLock_, true);
  const int fd = fileLock_.descriptor();
  struct stat st {};
  // Growing the file is harmless when another process does it at the same moment, and it is
  // never shrunk: a mapping beyond its end would fault.
  if (!setUp.held() || ::fstat(fd, &st) != 0 ||
      (static_cast<size_t>(st.st_size) < kMappedBytes &&
       ::ftruncate(fd, static_cast<off_t>(kMappedBytes)) != 0)) {
    return true;  // the flock alone
  }
  void* mapped = ::mmap(nullptr, kMappedBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) return true;
  auto* shared = static_cast<Shared*>(mapped);
  if (std::memcmp(shared->magic, kMagic, sizeof kMagic) != 0 ||
      std::atomic_ref<uint32_t>(shared->ready).load() != 1) {
    if (!setUpMutex(&shared->mutex)) {
      ::munmap(mapped, kMappedBytes);
      return true;
    }
    std::memcpy(shared->magic, kMagic, sizeof kMagic);
    std::atomic_ref<uint32_t>(shared->ready).store(1);
  }
  shared_.store(shared, std::memory_order_release);
  return true;
}

bool ChangeLock::lock(bool createFolder) {
  Shared* shared = shared_.load(std::memory_order_acquire);
  if (shared == nullptr) {
    std::lock_guard guard(opening_);
    if (!openLocked(createFolder)) return false;
    shared = shared_.load(std::memory_order_acquire);
  }
  if (shared != nullptr) {
    int result = pthread_mutex_lock(&shared->mutex);
    const bool died = result == EOWNERDEAD;
    // What the dead holder guarded is the caller's to mend; the lock itself is sound again.
    if (died) result = pthread_mutex_consistent(&shared->mutex);
    if (result != 0) return false;  // the other users take the mutex: no flock may stand in
    held_ = true;
    ownerDied_ = died;
    byFileLock_ = false;
    return true;
  }
  // No mapping (a read-only file): the flock stands in.
  opening_.lock();
  if (!fileLock_.lock(true)) {
    opening_.unlock();
    return false;
  }
  held_ = true;
  ownerDied_ = false;
  byFileLock_ = true;
  return true;
}

void ChangeLock::unlock() {
  held_ = false;
  if (byFileLock_) {
    fileLock_.unlock();
    opening_.unlock();
    return;
  }
  pthread_mutex_unlock(&shared_.load(std::memory_order_relaxed)->mutex);
}

std::optional<uint64_t> ChangeLock::changes(std::string_view part) const {
  Shared* shared = shared_.load(std::memory_order_acquire);
  if (shared == nullptr) return std::nullopt;
  // The counters live in memory that other processes write: atomic access on the shared page.
  return std::atomic_ref<uint64_t>(shared->counts[counterOf(part)]).load(std::memory_order_acquire);
}

bool ChangeLock::countChange(std::string_view part) {
  Shared* shared = shared_.load(std::memory_order_relaxed);
  if (!held_ || shared == nullptr) return false;
  std::atomic_ref<uint64_t>(shared->counts[counterOf(part)])
      .fetch_add(1, std::memory_order_acq_rel);
  return true;
}

}  // namespace zlm::platform
