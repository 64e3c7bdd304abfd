/*
 * Keeps one process-wide device whose keychain and user defaults live in real files, so their
 * contents can be taken as a map of path to bytes and put back later. The first paired() call
 * builds the device state and captures it; the variant with no service key is derived from that
 * capture, and serviceToken() signs with the key made there. A target restores one of these maps,
 * runs the library, then compares storage with the map again. A broken expectation ends in
 * check(), which aborts. FuzzInput cuts up the input bytes, and Once carries a completion from
 * whichever thread runs it to the waiting fuzzer thread.
 */
#include "support/FuzzHost.h"

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "Security/ZLMSecurity.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "Utilities/ZLMDefaults.h"
#include "zelmor/platform/Environment.h"

namespace zlm::fuzz {

namespace {

namespace fs = std::filesystem;
using Store = ZLMSecurityHeaderManagement;

// Console lines of the library (a refused decryption prints one for every input) are not kept:
// a capturing sink would grow for as long as the fuzzer runs.
class DiscardingConsole final : public platform::ConsoleSink {
 public:
  void print(const std::string&) override {}
};

// The exit handler cannot capture anything, since std::atexit takes a plain function pointer, so
// the folder's path waits here. It is never freed, which keeps it readable while statics are being
// destroyed.
fs::path& removedAtExit() {
  static fs::path* const path = new fs::path();
  return *path;
}

// Plain system calls: the stores are read back after every input, and streams cost more than
// the library's own work there.
std::string readAll(const std::string& path) {
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
  ::close(fd);
  return bytes;
}

// O_TRUNC drops the old bytes first. The loop carries on after a short write: with 10 bytes and 4
// written, the next call starts at offset 4 with 6 left. A failure stops the process, because a
// half-restored store would make later comparisons meaningless.
void writeAll(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0, "a stored file could not be put back");
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    check(n > 0, "a stored file could not be put back");
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// Every file below `folder`, by its path below `root` ("keychain/...").
void collect(const std::string& folder, const std::string& name, StoredFiles& out) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    // The stores' lock files hold how the processes take turns, not what the stores hold; they
    // change with every turn, and are never rewritten under a running store.
    if (child == platform::FileKeychain::kLockFile ||
        child == platform::FileUserDefaultsProvider::kLockFile) {
      continue;
    }
    const std::string path = folder + "/" + child;
    struct stat st {};
    // lstat does not follow symbolic links, so a link counts as neither folder nor file and is
    // skipped; the recursion cannot leave the tree or loop through one.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      collect(path, name + "/" + child, out);
    } else if (S_ISREG(st.st_mode)) {
      out[name + "/" + child] = readAll(path);
    }
  }
  ::closedir(dir);
}

std::string standardBase64(std::string_view bytes) {
  // EVP_EncodeBlock also writes a closing NUL that its result does not count, hence the extra
  // byte. Four bytes need 8 characters: the buffer has 9 and is then cut to 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

EVP_PKEY* makeRsaKey() {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  const bool ok = context != nullptr && EVP_PKEY_keygen_init(context) > 0 &&
                  EVP_PKEY_CTX_set_rsa_keygen_bits(context, 2048) > 0 &&
                  EVP_PKEY_generate(context, &key) > 0;
  EVP_PKEY_CTX_free(context);
  check(ok, "the service key could not be made");
  return key;
}

}  // namespace

void check(bool condition, std::string_view what) {
  if (condition) return;
  // A string_view need not end in NUL, so its length is passed along with the pointer.
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

bool isTrustLevelList(const nlohmann::ordered_json& levels) {
  if (!levels.is_array()) return false;
  for (const auto& level : levels) {
    // A float such as 1.0 is refused, and an empty list passes. An unsigned value too large for
    // int64_t converts to a negative one, so it is refused as well.
    if (!level.is_number_integer() || level.get<int64_t>() < 0 || level.get<int64_t>() > 2) {
      return false;
    }
  }
  return true;
}

void checkUnchanged(const StoredFiles& before, std::string_view what) {
  const StoredFiles after = FuzzHost::shared().stored();
  if (after == before) return;
  for (const auto& [name, bytes] : after) {
    const auto old = before.find(name);
    if (old == before.end()) std::fprintf(stderr, "  added: %s\n", name.c_str());
    if (old != before.end() && old->second != bytes) {
      std::fprintf(stderr, "  changed: %s\n", name.c_str());
    }
  }
  for (const auto& [name, bytes] : before) {
    if (!after.count(name)) std::fprintf(stderr, "  removed: %s\n", name.c_str());
  }
  check(false, what);
}

FuzzHost& FuzzHost::shared() {
  static FuzzHost* const host = new FuzzHost();
  return *host;
}

FuzzHost::FuzzHost()
    : env_(std::make_unique<test::TestEnvironment>()),
      transport_(std::make_shared<test::ScriptedTransport>()),
      reachability_(std::make_shared<platform::FixedReachability>()) {
  removedAtExit() = env_->dir.path();
  // The host itself is never destroyed, so no destructor removes the folder. The error_code form
  // keeps a failed removal from throwing during exit.
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(removedAtExit(), ec);
  });
  auto& e = env_->env();
  Deployment deployment = test::exampleDeployment();
  deployment.seedM = 5;
  deployment.seedB = 2;
  deployment.seedD = 10;
  e.setDeployment(deployment);
  // Before anything creates the communication manager, which keeps the monitor it finds.
  e.setReachability(reachability_);
  e.setTransport(transport_);
  e.setConsole(std::make_shared<DiscardingConsole>());
  e.setUserDefaults(
      std::make_shared<platform::FileUserDefaultsProvider>(env_->roots().appContainer));
}

test::ScriptedTransport& FuzzHost::transport() {
  // The 4096th call, the 8192nd and so on swap the transport. Fetch the reference anew for each
  // use: one kept across a swap may point to a destroyed object.
  if (++transportUses_ % 4096 == 0) {
    transport_ = std::make_shared<test::ScriptedTransport>();
    env_->env().setTransport(transport_);
  }
  return *transport_;
}

// Later calls return the capture without touching storage, so a caller that needs the files in
// this state must still restore() it.
const StoredFiles& FuzzHost::paired() {
  if (paired_) return *paired_;
  serviceKey_ = makeRsaKey();
  unsigned char* der = nullptr;
  // With a null `der`, i2d_PUBKEY allocates the buffer itself, so it must be freed with
  // OPENSSL_free, after the text has been made from it.
  const int length = i2d_PUBKEY(serviceKey_, &der);
  check(length > 0, "the service key has no public half");
  serviceKeyText_ = standardBase64(std::string_view(reinterpret_cast<char*>(der), length));
  OPENSSL_free(der);

  ZLMSecurity::storeKeyInKeychain(ZLMSecurity::iOSPublicKeyWithB64(serviceKeyText_),
                                  ZLMSecurity::kKCPublicKey);
  check(Store::getSignaturePublicKey().has_value(), "no device key pair");
  check(Store::getDeviceFP().has_value(), "no fingerprint");
  Store::setPsid(std::string("psid-fuzz-5c1e0a9b7d3f2468"));
  Store::setDeviceID(std::string("device-fuzz-1"));
  check(Store::getCurrentOTPCounter().has_value(), "no passcode counter");
  Store::setDataCenterIdentifier(std::string("US"));
  Store::setDeviceToken(std::string("no_push"));
  Store::setDeviceActiveKc();
  ZLMDefaults::setUDActivated(std::string(Store::kActivatedValue));
  // The capture below reads files, not the provider's memory, so the defaults must be written out
  // first.
  check(ZLMDefaults::synchronize(), "the user defaults were not written");
  paired_ = std::make_unique<StoredFiles>(stored());
  return *paired_;
}

const StoredFiles& FuzzHost::pairedWithoutServiceKey() {
  if (pairedWithoutKey_) return *pairedWithoutKey_;
  // Earlier inputs may have altered storage, so the deletion starts from the paired state. This
  // call also ensures that `paired_` is set before it is dereferenced below.
  restore(paired());
  const std::string tag = ZLMSecurity::kKCPublicKey;
  env_->env().keychain()->deleteKeys(std::vector<uint8_t>(tag.begin(), tag.end()));
  pairedWithoutKey_ = std::make_unique<StoredFiles>(stored());
  check(*pairedWithoutKey_ != *paired_, "the service key was not removed");
  return *pairedWithoutKey_;
}

StoredFiles FuzzHost::stored() const {
  StoredFiles files;
  const fs::path& root = env_->dir.path();
  for (const fs::path& folder :
       {env_->roots().keychainFolder, env_->roots().appContainer / "Library"}) {
    // Names are relative to the root, so restore() can join them back onto it.
    const std::string name = folder.lexically_relative(root).string();
    collect(folder.string(), name, files);
  }
  return files;
}

void FuzzHost::restore(const StoredFiles& files) {
  const StoredFiles now = stored();
  // When nothing differs, the current store objects stay in use, together with whatever they hold
  // in memory.
  if (now == files) return;
  const fs::path& root = env_->dir.path();
  for (const auto& [name, bytes] : now) {
    if (!files.count(name)) ::unlink((root / name).c_str());
  }
  for (const auto& [name, bytes] : files) {
    const auto old = now.find(name);
    if (old != now.end() && old->second == bytes) continue;
    // The error is ignored here because writeAll() stops the process if the folder is absent.
    std::error_code ec;
    fs::create_directories((root / name).parent_path(), ec);
    writeAll((root / name).string(), bytes);
  }
  // Both stores keep what they read in memory: new ones read storage again.
  env_->keychain = std::make_shared<platform::FileKeychain>(env_->roots().keychainFolder);
  // The fixture's own pointer and the environment must name the same keychain. This comes after
  // the file writes, so the new stores cannot pick up the old contents.
  env_->env().setKeychain(env_->keychain);
  env_->env().setUserDefaults(
      std::make_shared<platform::FileUserDefaultsProvider>(env_->roots().appContainer));
}

// Bytes FB FF encode to "+/8=" and come out as "-_8".
std::string FuzzHost::base64Url(std::string_view bytes) {
  std::string text = standardBase64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::string FuzzHost::serviceToken(std::string_view claims) {
  // Called for its effect: it makes `serviceKey_` if no earlier call did. The claims are signed
  // unparsed, so malformed JSON gets a valid signature too.
  paired();
  const std::string input = base64Url(R"({"typ":"JWT","alg":"RS256"})") + "." + base64Url(claims);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  size_t length = 0;
  std::string signature;
  // The first EVP_DigestSign has no output buffer and reports just the maximum size. The second
  // signs and sets the real length, to which the string is then cut.
  bool ok = context != nullptr &&
            EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, serviceKey_) == 1 &&
            EVP_DigestSign(context, nullptr, &length,
                           reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (ok) {
    signature.resize(length);
    ok = EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    signature.resize(length);
  }
  EVP_MD_CTX_free(context);
  check(ok, "the answer could not be signed");
  return input + "." + base64Url(signature);
}

uint8_t FuzzInput::takeByte() {
  if (rest_.empty()) return 0;
  const auto byte = static_cast<uint8_t>(rest_.front());
  rest_.remove_prefix(1);
  return byte;
}

std::string FuzzInput::takePart() {
  const size_t end = rest_.find('\0');
  std::string part(rest_.substr(0, end));
  // "ab", NUL, "cd" gives "ab" and leaves "cd"; the next call gives "cd" and leaves nothing. The
  // npos case is needed because npos + 1 wraps to 0 and would remove nothing.
  rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
  return part;
}

// Copies of a Once share this state, so a completion holding a copy can still count a call after
// the waiter has returned.
struct Once::State {
  mutable std::mutex mutex;
  std::condition_variable called;
  int calls = 0;  // guarded by mutex
};

Once::Once() : state_(std::make_shared<State>()) {}

// What a completion stores before calling this is visible to the thread that await() releases,
// because both take the same mutex.
void Once::hit() {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->calls;
  }
  state_->called.notify_all();
}

void Once::await(std::string_view what) {
  std::unique_lock lock(state_->mutex);
  const bool came =
      state_->called.wait_for(lock, std::chrono::seconds(20), [this] { return state_->calls > 0; });
  lock.unlock();
  check(came, what);
}

int Once::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

}  // namespace zlm::fuzz
