#include "zelmor/platform/UserDefaults.h"

#include "Categories/ZLMHex.h"
#include "Categories/ZLMJsonParser.h"
#include "Platform/AtomicFile.h"

namespace zlm::platform {
namespace {

// A suite held in memory and, when it has a file, written through to it.
class Suite final : public UserDefaults {
 public:
  explicit Suite(std::optional<std::filesystem::path> file) : file_(std::move(file)) {
    if (!file_) return;
    AtomicFile::removeStaleTemporaries(file_->parent_path(), file_->filename().string());
    if (auto text = AtomicFile::read(*file_)) {
      auto parsed = ZLMJsonParser::parse(*text);
      if (parsed && parsed->is_object()) values_ = std::move(*parsed);
    }
  }

  std::optional<nlohmann::ordered_json> objectForKey(const std::string& key) override {
    if (isUnavailable()) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (auto it = values_.find(key); it != values_.end()) return *it;
    return std::nullopt;
  }

  void setObject(const std::string& key, nlohmann::ordered_json value) override {
    // The suite holds its values one level deeper than they nest; a file nested deeper than the
    // reader's limit would be refused whole, every other value with it.
    if (isUnavailable() || !ZLMJsonParser::nestsWithin(value, ZLMJsonParser::kMaxDepth - 1)) {
      return;
    }
    std::lock_guard lock(mutex_);
    nlohmann::ordered_json next = values_;
    next[key] = std::move(value);
    commitLocked(std::move(next));
  }

  void removeObject(const std::string& key) override {
    if (isUnavailable()) return;
    std::lock_guard lock(mutex_);
    nlohmann::ordered_json next = values_;
    next.erase(key);
    commitLocked(std::move(next));
  }

  void removeAll() override {
    if (isUnavailable()) return;
    std::lock_guard lock(mutex_);
    commitLocked(nlohmann::ordered_json::object());
  }

  bool synchronize() override {
    if (isUnavailable()) return false;
    std::lock_guard lock(mutex_);
    return writeLocked(values_);
  }

 private:
  // Writing through on every change keeps a crash from losing a flag the caller already relies
  // on; the platform's store would also save on its own. A change that cannot be written is not
  // kept either, so memory never holds what the file lacks.
  void commitLocked(nlohmann::ordered_json next) {
    if (writeLocked(next)) values_ = std::move(next);
  }

  bool writeLocked(const nlohmann::ordered_json& values) {
    if (!file_) return true;
    // Texts the host handed in may hold bytes that are not UTF-8; they are stored with U+FFFD
    // in their place rather than keep the whole suite from being written.
    return AtomicFile::write(
        *file_, values.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }

  const std::optional<std::filesystem::path> file_;
  std::mutex mutex_;
  nlohmann::ordered_json values_ = nlohmann::ordered_json::object();  // guarded by mutex_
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
    : folder_(std::move(appContainer) / "Library" / "Preferences") {}

std::shared_ptr<UserDefaults> FileUserDefaultsProvider::suite(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto& slot = suites_[name];
  if (!slot) slot = std::make_shared<Suite>(folder_ / fileNameFor(name));
  return slot;
}

std::shared_ptr<UserDefaults> FileUserDefaultsProvider::standard() {
  std::lock_guard lock(mutex_);
  auto& slot = suites_[kStandardDomain];
  if (!slot) slot = std::make_shared<Suite>(folder_ / "%standard.json");
  return slot;
}

std::shared_ptr<UserDefaults> MemoryUserDefaultsProvider::suite(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto& slot = suites_[name];
  if (!slot) slot = std::make_shared<Suite>(std::nullopt);
  return slot;
}

std::shared_ptr<UserDefaults> MemoryUserDefaultsProvider::standard() {
  return suite(kStandardDomain);
}

}  // namespace zlm::platform
