#include "zelmor/platform/UserDefaults.h"

#include <functional>
#include <system_error>

#include "Categories/ZLMHex.h"
#include "Categories/ZLMJsonParser.h"
#include "Platform/AtomicFile.h"
#include "Platform/ChangeLock.h"

namespace zlm::platform {
namespace {

using Json = nlohmann::ordered_json;

// A suite held in memory and, when it has a file, written through to it. Every change is a read
// of the file (when another object changed it since), the change, and a write of the whole, all
// under the folder's lock, so that what other objects and processes wrote under other keys stays.
class Suite final : public UserDefaults {
 public:
  Suite() = default;
  Suite(std::filesystem::path file, std::shared_ptr<ChangeLock> lock)
      : file_(std::move(file)), part_(file_->filename().string()), lock_(std::move(lock)) {
    AtomicFile::removeStaleTemporaries(file_->parent_path(), part_);
  }

  std::optional<Json> objectForKey(const std::string& key) override {
    if (isUnavailable()) return std::nullopt;
    std::lock_guard guard(mutex_);
    if (file_ && !upToDateLocked()) {
      // Only a folder that exists is locked: a read creates nothing.
      const bool held = lock_->lock(false);
      loadLocked(held);
      if (held) lock_->unlock();
    }
    if (auto it = values_.find(key); it != values_.end()) return *it;
    return std::nullopt;
  }

  void setObject(const std::string& key, Json value) override {
    // The suite holds its values one level deeper than they nest; a file nested deeper than the
    // reader's limit would be refused whole, every other value with it.
    if (!ZLMJsonParser::nestsWithin(value, ZLMJsonParser::kMaxDepth - 1)) return;
    change([&key, &value](Json& values) { values[key] = std::move(value); });
  }

  void removeObject(const std::string& key) override {
    change([&key](Json& values) { values.erase(key); });
  }

  void removeAll() override {
    change([](Json& values) { values = Json::object(); });
  }

  bool synchronize() override {
    if (isUnavailable()) return false;
    std::lock_guard guard(mutex_);
    if (!file_) return true;
    const bool lost = lost_;
    lost_ = false;
    if (!lock_->lock()) return false;
    if (!upToDateLocked()) loadLocked(true);
    const bool written = writeLocked(values_);
    lock_->unlock();
    return written && !lost;
  }

 private:
  // Whether memory is what the file held when it was last read or written. REQUIRES: mutex_.
  bool upToDateLocked() const { return seen_ && lock_->changes(part_) == seen_; }

  // Reads the file into memory: a missing file is an empty suite, and so is one that does not
  // read as a JSON object; what cannot be read at all (no file, say a folder in its place) leaves
  // memory as it is. With `held` (the lock), memory is then up to date at the present count.
  // REQUIRES: mutex_.
  void loadLocked(bool held) {
    std::error_code ec;
    const auto status = std::filesystem::status(*file_, ec);
    if (status.type() == std::filesystem::file_type::not_found) {
      values_ = Json::object();
    } else if (status.type() == std::filesystem::file_type::regular) {
      if (auto text = AtomicFile::read(*file_)) {
        auto parsed = ZLMJsonParser::parse(*text);
        values_ = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
      }
    }
    seen_ = held ? lock_->changes(part_) : std::nullopt;
  }

  void change(const std::function<void(Json&)>& edit) {
    if (isUnavailable()) return;
    std::lock_guard guard(mutex_);
    if (!file_) {
      edit(values_);
      return;
    }
    if (!lock_->lock()) {
      lost_ = true;
      return;
    }
    if (!upToDateLocked()) loadLocked(true);
    Json next = values_;
    edit(next);
    if (writeLocked(next)) {
      values_ = std::move(next);
    } else {
      // A write that failed after its rename left the new file; memory follows the file.
      lost_ = true;
      loadLocked(true);
    }
    lock_->unlock();
  }

  // Writing through on every change keeps a crash from losing a flag the caller already relies
  // on; the platform's store would also save on its own. REQUIRES: mutex_ and the lock.
  bool writeLocked(const Json& values) {
    if (!lock_->countChange(part_)) return false;
    // Texts the host handed in may hold bytes that are not UTF-8; they are stored with U+FFFD
    // in their place rather than keep the whole suite from being written.
    const bool written =
        AtomicFile::write(*file_, values.dump(-1, ' ', false, Json::error_handler_t::replace));
    seen_ = lock_->changes(part_);
    return written;
  }

  const std::optional<std::filesystem::path> file_;
  const std::string part_;                  // the file's name, whose changes the lock counts
  const std::shared_ptr<ChangeLock> lock_;  // null without a file
  std::mutex mutex_;
  Json values_ = Json::object();  // guarded by mutex_
  std::optional<uint64_t> seen_;  // guarded by mutex_: the count values_ belongs to
  bool lost_ = false;  // guarded by mutex_: a change since the last synchronize was not written
};

// Suite names come from bundle identifiers; keep them inside the folder whatever they hold.
std::string fileNameFor(const std::string& suite) {
  std::string out;
  for (unsigned char c : suite) {
    const bool plain = std::isalnum(c) || c == '.' || c == '-' || c == '_';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += ZLMHex::encode(&c, 1);
    }
  }
  if (out.empty() || out.front() == '.') out = "%" + out;
  return out + ".json";
}

constexpr const char* kStandardDomain = "%standard";

}  // namespace

FileUserDefaultsProvider::FileUserDefaultsProvider(std::filesystem::path appContainer)
    : folder_(std::move(appContainer) / "Library" / "Preferences"),
      lock_(std::make_shared<ChangeLock>(folder_ / kLockFile)) {}

FileUserDefaultsProvider::~FileUserDefaultsProvider() = default;

std::shared_ptr<UserDefaults> FileUserDefaultsProvider::suite(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto& slot = suites_[name];
  if (!slot) slot = std::make_shared<Suite>(folder_ / fileNameFor(name), lock_);
  return slot;
}

std::shared_ptr<UserDefaults> FileUserDefaultsProvider::standard() {
  std::lock_guard lock(mutex_);
  auto& slot = suites_[kStandardDomain];
  if (!slot) slot = std::make_shared<Suite>(folder_ / "%standard.json", lock_);
  return slot;
}

std::shared_ptr<UserDefaults> MemoryUserDefaultsProvider::suite(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto& slot = suites_[name];
  if (!slot) slot = std::make_shared<Suite>();
  return slot;
}

std::shared_ptr<UserDefaults> MemoryUserDefaultsProvider::standard() {
  return suite(kStandardDomain);
}

}  // namespace zlm::platform
