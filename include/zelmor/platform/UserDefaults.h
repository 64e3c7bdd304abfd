// User-defaults suites: small key/value stores that live in the app container, so deleting the
// application removes them.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zelmor/ZelmorExport.h"

namespace zlm::platform {

// One suite. Changes are visible at once to every user of the same suite object; `synchronize`
// puts them on storage. Thread-safe.
class ZELMOR_EXPORT UserDefaults {
 public:
  virtual ~UserDefaults() = default;
  // None when the key is absent or the store is unavailable.
  virtual std::optional<nlohmann::ordered_json> objectForKey(const std::string& key) = 0;
  // Ignored while the store is unavailable. The library's suites also ignore a value that nests
  // objects and arrays more than 63 levels deep: stored, it would keep the suite from being read.
  virtual void setObject(const std::string& key, nlohmann::ordered_json value) = 0;
  virtual void removeObject(const std::string& key) = 0;
  // Removes every key.
  virtual void removeAll() = 0;
  // Writes pending changes to storage; false when that failed.
  virtual bool synchronize() = 0;

  // A switch for tests: while set, reads give none and writes are dropped, as on a device whose
  // preferences cannot be written.
  void setUnavailable(bool unavailable) { unavailable_.store(unavailable); }
  bool isUnavailable() const { return unavailable_.load(); }

 private:
  std::atomic<bool> unavailable_{false};
};

// Hands out the suites by name; the same name gives the same object.
class ZELMOR_EXPORT UserDefaultsProvider {
 public:
  virtual ~UserDefaultsProvider() = default;
  virtual std::shared_ptr<UserDefaults> suite(const std::string& name) = 0;
  // The host application's standard domain.
  virtual std::shared_ptr<UserDefaults> standard() = 0;
};

// JSON files under <container>/Library/Preferences/<suite>.json. Every change is written through
// atomically (temporary file, fsync, rename), so a crash never leaves a torn file; a change whose
// write fails is dropped, so memory never holds what the file lacks. Bytes of a text that are not
// UTF-8 are written as U+FFFD (the suite object keeps them as set). `synchronize` writes again and
// reports the outcome. A file that does not read as a JSON object gives an empty suite.
class ZELMOR_EXPORT FileUserDefaultsProvider final : public UserDefaultsProvider {
 public:
  explicit FileUserDefaultsProvider(std::filesystem::path appContainer);
  std::shared_ptr<UserDefaults> suite(const std::string& name) override;
  std::shared_ptr<UserDefaults> standard() override;

 private:
  const std::filesystem::path folder_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<UserDefaults>> suites_;  // guarded by mutex_
};

// Suites that live only in memory.
class ZELMOR_EXPORT MemoryUserDefaultsProvider final : public UserDefaultsProvider {
 public:
  std::shared_ptr<UserDefaults> suite(const std::string& name) override;
  std::shared_ptr<UserDefaults> standard() override;

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<UserDefaults>> suites_;  // guarded by mutex_
};

}  // namespace zlm::platform
