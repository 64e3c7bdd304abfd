// A host that starts the library through its public headers alone: it keeps the library's files
// in a folder of its own, gives it a keychain and a console of its own, initialises it and asks
// for the device payload. Exit code 0 when the library answers as an unpaired device does.
//
// Built against the shared library, the host's providers are classes derived across the library's
// boundary: the library calls them through their vtables, and the host takes the type of an
// object that the library made, which needs the library's type information.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zelmor/Platform.h"
#include "zelmor/Zelmor.h"

namespace {

// The host's own keychain storage: records in memory, behind the library's item rules.
class HostKeychain final : public zlm::platform::StoredKeychain {
 public:
  int calls() const { return calls_.load(); }

 protected:
  int32_t readRecord(const std::string& name, zlm::SecretBytes* record) override {
    ++calls_;
    auto found = records_.find(name);
    if (found == records_.end()) return zlm::platform::kKeychainItemNotFound;
    *record = found->second;
    return zlm::platform::kKeychainSuccess;
  }
  int32_t writeRecord(const std::string& name, const zlm::SecretBytes& record) override {
    ++calls_;
    records_[name] = record;
    return zlm::platform::kKeychainSuccess;
  }
  int32_t removeRecord(const std::string& name) override {
    ++calls_;
    return records_.erase(name) ? zlm::platform::kKeychainSuccess
                                : zlm::platform::kKeychainItemNotFound;
  }

 private:
  std::atomic<int> calls_{0};
  std::map<std::string, zlm::SecretBytes> records_;  // guarded by StoredKeychain's lock
};

class HostConsole final : public zlm::platform::ConsoleSink {
 public:
  void print(const std::string& line) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

}  // namespace

int main() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "zelmor-consumer-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::cerr << "cannot make a scratch folder" << std::endl;
    return 2;
  }
  const std::filesystem::path scratch = pattern;
  auto& environment = zlm::platform::Environment::shared();
  environment.setStorageRoots({scratch / "keychain", scratch / "container"});
  auto keychain = std::make_shared<HostKeychain>();
  environment.setKeychain(keychain);
  auto console = std::make_shared<HostConsole>();
  environment.setConsole(console);
  const bool linuxDevice =
      dynamic_cast<zlm::platform::LinuxDevice*>(environment.device().get()) != nullptr;

  zlm::Zelmor::initWithAppID("consumer-app", zlm::ZLMMfaTypeDisablePush);
  const bool active = zlm::Zelmor::isDeviceActive();
  const auto payload = zlm::Zelmor::generatePayload();
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);

  if (active) {
    std::cerr << "a fresh device counts as paired" << std::endl;
    return 1;
  }
  if (!payload.value || payload.value->empty()) {
    std::cerr << "no device payload: " << (payload.error ? payload.error->description() : "")
              << std::endl;
    return 1;
  }
  if (!linuxDevice) {
    std::cerr << "the default device provider is not a LinuxDevice" << std::endl;
    return 1;
  }
  if (keychain->calls() == 0) {
    std::cerr << "the library never used the host's keychain" << std::endl;
    return 1;
  }
  const auto lines = console->lines();
  if (lines.empty() || lines.front().find("Zelmor SDK Version") == std::string::npos) {
    std::cerr << "the library printed no version line on the host's console" << std::endl;
    return 1;
  }
  std::cout << "zelmor started; device payload of " << payload.value->size() << " characters, "
            << keychain->calls() << " keychain records accessed; " << lines.front() << std::endl;
  return EXIT_SUCCESS;
}
