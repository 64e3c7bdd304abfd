// A fresh, private platform for one test: temporary storage roots, a fixed device and host
// bundle, in-memory user defaults, a file keychain in the temporary keychain folder, a capturing
// console and a host-fed location source. Like a host's first run it creates no folder below the
// temporary one: the storage roots do not exist until the library makes them. Every
// test case runs in a process of its own, so install it first thing in the test.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelmor/Platform.h"

namespace zlm::test {

// A folder that is removed with everything in it when the object goes.
class TempDir {
 public:
  // In the system's temporary folder, or in `parent`.
  TempDir();
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class TestEnvironment {
 public:
  // `manualClock` puts the main and background queues on a clock that moves only when told.
  explicit TestEnvironment(bool manualClock = false);

  platform::Environment& env() { return platform::Environment::shared(); }
  const platform::StorageRoots& roots() const { return roots_; }
  std::filesystem::path logFolder() const { return roots_.documents() / "LogsE"; }

  TempDir dir;
  platform::StorageRoots roots_;
  std::shared_ptr<platform::FixedDevice> device;
  std::shared_ptr<platform::CapturingConsole> console;
  std::shared_ptr<platform::MemoryUserDefaultsProvider> defaults;
  std::shared_ptr<platform::HostLocationProvider> location;
  std::shared_ptr<platform::HostPushPermission> push;
  std::shared_ptr<platform::FileKeychain> keychain;  // over roots().keychainFolder
  std::shared_ptr<platform::ManualClock> clock;      // null unless asked for
};

// Another thread of the host's, to which host code hands a call and waits for it, as host code
// that the library calls out to may do. A call that needs a lock the waiting caller holds stays
// blocked: that is how a test shows host code running under a lock of the library.
class OtherThread {
 public:
  OtherThread() = default;
  // Joins the calls that were still blocked, each of which ends once its caller has let go of
  // what it held.
  ~OtherThread();
  OtherThread(const OtherThread&) = delete;
  OtherThread& operator=(const OtherThread&) = delete;

  // Runs `call` on a thread of its own; true when it returned within `limit` (its thread is
  // joined then).
  bool runs(std::function<void()> call, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::vector<std::thread> threads_;
};

// A deployment of three example base URLs that nothing answers, and seeds of zero: for tests
// that reach no service or script their transport.
Deployment exampleDeployment();

// The plaintext records of every log file in the log folder, older file first, in file order.
// Lines that do not decrypt come back as "<undecryptable>".
std::vector<std::string> readLogRecords(const std::filesystem::path& logFolder);
// How many of those records contain `text`.
size_t countLogRecords(const std::filesystem::path& logFolder, const std::string& text);

// Runs a shell command, feeding it `input`; returns its standard output. `status` receives the
// exit status.
std::string runCommand(const std::string& command, const std::string& input = "",
                       int* status = nullptr);

// Writes bytes to a new file in `dir` and returns its path.
std::filesystem::path writeFile(const std::filesystem::path& dir, const std::string& name,
                                const std::string& bytes);

// `path` in single quotes, for a shell command line (the tests' paths hold no quote).
std::string quoted(const std::filesystem::path& path);

// The standard output of a command that must succeed; otherwise the test fails, naming the
// command and its standard error.
std::string run(const std::string& command, const std::string& input = "");

// base64url without padding, by coreutils: an encoder that shares no code with ours.
std::string cliBase64Url(const std::string& bytes);

// The source tree (ZELMOR_SOURCE_DIR, which ctest sets for every test), where the npm peers live.
// Not set is a failure, never a skip.
std::filesystem::path sourceDir();

std::string toHex(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> fromHex(const std::string& hex);

// JSON text of `levels` arrays nested in one another ("[[[...]]]"): 100,000 levels is what
// overflows a thread's stack in anything that recurses once per level.
std::string nestedJson(size_t levels = 100'000);
// The same as a JSON value, as a host might hand one in. nlohmann's parser and (from 3.11 on, as
// Debian 12 ships it) its destructor work without recursion, so the value is made and freed on
// any stack; copying it or printing it recurses.
nlohmann::ordered_json nestedValue(size_t levels = 100'000);

// Runs `call` on a new thread with a stack of `bytes` and waits for it. 512 KiB is plenty for the
// library's own work and far too little for anything that recurses once per level of a value
// nested 100,000 deep.
void runOnSmallStack(const std::function<void()>& call, size_t bytes = 512 * 1024);

}  // namespace zlm::test

namespace zlm::test {

// A secret's bytes as text, for comparing with what a peer or a fixture holds.
inline std::optional<std::string> textOf(const std::optional<SecretBytes>& secret) {
  if (!secret) return std::nullopt;
  return std::string(secret->view());
}

}  // namespace zlm::test
