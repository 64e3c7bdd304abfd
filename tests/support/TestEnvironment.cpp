#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Other/ZLMLogFiles.h"
#include "Security/ZLMSecurity.h"

namespace zlm::test {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& parent) {
  // mkdtemp replaces the six X in place, so it needs this writable string, which afterwards holds
  // the real folder name.
  std::string pattern = (parent / "zelmor-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the process.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// roots_ is computed from dir, so dir must stay declared before it in the class.
TestEnvironment::TestEnvironment(bool manualClock)
    : roots_{dir.path() / "keychain", dir.path() / "container"},
      device(std::make_shared<platform::FixedDevice>()),
      console(std::make_shared<platform::CapturingConsole>()),
      defaults(std::make_shared<platform::MemoryUserDefaultsProvider>()),
      location(std::make_shared<platform::HostLocationProvider>()),
      push(std::make_shared<platform::HostPushPermission>()) {
  // Nothing is created here: a host's first run finds neither folder, and the library makes
  // what it needs.
  keychain = std::make_shared<platform::FileKeychain>(roots_.keychainFolder);
  auto& e = platform::Environment::shared();
  e.setStorageRoots(roots_);
  e.setDevice(device);
  e.setConsole(console);
  e.setUserDefaults(defaults);
  e.setLocation(location);
  e.setPushPermission(push);
  e.setKeychain(keychain);
  e.setHostBundle({"2.3", "45", "Test Host", "TestHost", "com.example.testhost"});
  if (manualClock) {
    clock = std::make_shared<platform::ManualClock>();
    e.setClock(clock);
  }
}

OtherThread::~OtherThread() {
  // Destroying a joinable std::thread terminates the process, so this waits, without limit, for
  // calls that outlasted their time.
  for (auto& thread : threads_) thread.join();
}

bool OtherThread::runs(std::function<void()> call, std::chrono::milliseconds limit) {
  // Shared with the thread, because after a time-out the call may finish when this function has
  // long returned.
  auto done = std::make_shared<std::promise<void>>();
  auto returned = done->get_future();
  threads_.emplace_back([call = std::move(call), done] {
    call();
    done->set_value();
  });
  if (returned.wait_for(limit) != std::future_status::ready) return false;
  threads_.back().join();
  threads_.pop_back();
  return true;
}

Deployment exampleDeployment() {
  Deployment deployment;
  deployment.baseUrlUS = "https://us.example.test";
  deployment.baseUrlEU = "https://eu.example.test";
  deployment.baseUrlAUS = "https://aus.example.test";
  return deployment;
}

std::vector<std::string> readLogRecords(const std::filesystem::path& logFolder) {
  std::vector<std::filesystem::path> files;
  for (const char* name : {ZLMLogFiles::kFileA, ZLMLogFiles::kFileB}) {
    if (std::filesystem::exists(logFolder / name)) files.push_back(logFolder / name);
  }
  std::vector<std::string> records;
  for (const auto& f : files) {
    std::ifstream in(f);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      // The marker keeps one entry per non-empty line, so an undecryptable record still shows up
      // in the result.
      records.push_back(ZLMSecurity::aesDecryptLogs(line).value_or("<undecryptable>"));
    }
  }
  return records;
}

size_t countLogRecords(const std::filesystem::path& logFolder, const std::string& text) {
  const auto records = readLogRecords(logFolder);
  // A record counts once however often it contains the text; an empty text matches every record.
  return static_cast<size_t>(std::count_if(records.begin(), records.end(), [&](const auto& r) {
    return r.find(text) != std::string::npos;
  }));
}

std::string runCommand(const std::string& command, const std::string& input, int* status) {
  // stdin from a temporary file keeps this free of pipe dead-locks for any size of input.
  TempDir tmp;
  const auto in = writeFile(tmp.path(), "stdin", input);
  // The parentheses make the redirection feed the whole command: in "a | b" the input reaches a.
  const std::string full = "(" + command + ") < '" + in.string() + "'";
  FILE* pipe = ::popen(full.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed: " + command);
  std::string out;
  char buf[4096];
  // Reads to the end before pclose, so the command cannot block on a full pipe; appending by
  // length keeps zero bytes.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int rc = ::pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::filesystem::path writeFile(const std::filesystem::path& dir, const std::string& name,
                                const std::string& bytes) {
  const auto path = dir / name;
  std::ofstream out(path, std::ios::binary);
  // The stream is flushed and closed on return, before the caller can use the path.
  out << bytes;
  return path;
}

std::string toHex(const std::vector<uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  // Takes whole pairs only: "abc" gives the single byte 0xab. A pair such as "zz" makes std::stoi
  // throw.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string nestedJson(size_t levels) {
  // Three levels give "[[[]]]"; zero gives empty text, which nestedValue's parser rejects by
  // throwing.
  return std::string(levels, '[') + std::string(levels, ']');
}

// Older versions of nlohmann's destructor recurse once per level; 3.11.2 takes a value apart on a
// heap stack of its own.
static_assert(NLOHMANN_JSON_VERSION_MAJOR > 3 ||
                  (NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR >= 11),
              "deeply nested test values need a destructor that does not recurse");

nlohmann::ordered_json nestedValue(size_t levels) {
  return nlohmann::ordered_json::parse(nestedJson(levels));
}

void runOnSmallStack(const std::function<void()>& call, size_t bytes) {
  pthread_attr_t attributes;
  ASSERT_EQ(::pthread_attr_init(&attributes), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attributes, bytes), 0);
  pthread_t thread;
  // The thread gets only the address of `call`, which stays valid because the join below comes
  // before the return.
  const int made = ::pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
      },
      const_cast<std::function<void()>*>(&call));
  ::pthread_attr_destroy(&attributes);
  ASSERT_EQ(made, 0);
  ASSERT_EQ(::pthread_join(thread, nullptr), 0);
}

std::string quoted(const std::filesystem::path& path) {
  return "'" + path.string() + "'";
}

std::string run(const std::string& command, const std::string& input) {
  TempDir dir;
  const auto errors = dir.path() / "stderr";
  int status = -1;
  std::string out = runCommand(command + " 2>" + quoted(errors), input, &status);
  // The message is evaluated only on failure, so cat runs only then, while `dir` still holds the
  // error file. The output is returned either way.
  EXPECT_EQ(status, 0) << command << "\n" << runCommand("cat " + quoted(errors));
  return out;
}

std::string cliBase64Url(const std::string& bytes) {
  // -w0 turns off line wrapping, leaving only the padding to strip: "f" encodes as "Zg==" and
  // comes back as "Zg".
  std::string text = run("basenc --base64url -w0", bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::filesystem::path sourceDir() {
  const char* dir = std::getenv("ZELMOR_SOURCE_DIR");
  EXPECT_TRUE(dir != nullptr && *dir != '\0') << "ZELMOR_SOURCE_DIR is not set: run through ctest";
  // EXPECT_TRUE does not stop the function, so a null pointer must still be kept out of the path
  // constructor.
  return dir != nullptr ? dir : "";
}

}  // namespace zlm::test
