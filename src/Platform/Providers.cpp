/*
 * Answers on Linux what the rest of the program asks of its platform: where data is stored, what
 * the device, program and languages are, where console lines go and what the push setting is. The
 * answers come from environment variables, uname, /proc and small files, mostly with a fallback
 * for an absent source. LinuxDevice keeps its model, system version and vendor identifier once
 * found, all under one mutex; FixedDevice hands back what its setters stored.
 */
#include "zelmor/platform/Providers.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "Platform/AtomicFile.h"
#include "Security/ZLMRandomServices.h"
#include "zelmor/platform/Environment.h"

namespace zlm::platform {
namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Takes the 8-4-4-4-12 form with hex digits of either case and looks at no version bits. The cast
// matters: std::isxdigit is undefined for a negative char, which a damaged file may well hold.
bool isUuidText(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// "en_US.UTF-8" -> language "en", region "US"; "C" and "POSIX" carry neither.
struct PosixLocaleName {
  std::string language;
  std::optional<std::string> region;
};

// The encoding or modifier is cut off before the comparison, so that "C.UTF-8" counts as "C", and
// "de_DE@euro" gives "de" and "DE".
std::optional<PosixLocaleName> parseLocaleName(std::string name) {
  if (const auto at = name.find_first_of(".@"); at != std::string::npos) name.resize(at);
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  PosixLocaleName out;
  if (const auto sep = name.find('_'); sep != std::string::npos) {
    out.language = name.substr(0, sep);
    out.region = name.substr(sep + 1);
  } else {
    out.language = name;
  }
  return out;
}

// The POSIX order of precedence: LC_ALL overrides LC_MESSAGES, which overrides LANG. A variable
// set to an empty text counts as unset.
std::string localeVariable() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

}  // namespace

StorageRoots StorageRoots::linuxDefault() {
  std::filesystem::path base;
  // A relative XDG_DATA_HOME is passed over, as the XDG rules ask; with it the storage would move
  // with the working directory.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    base = std::filesystem::temp_directory_path();
  }
  base /= "zelmor";
  return {base / "keychain", base / "container"};
}

void StderrConsole::print(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
}

void CapturingConsole::print(const std::string& line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(line);
}

// Returns a copy made under the lock, so that a caller can walk it while other threads go on
// printing.
std::vector<std::string> CapturingConsole::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

LinuxDevice::LinuxDevice(std::filesystem::path appContainer, std::filesystem::path osRelease)
    : container_(std::move(appContainer)), osRelease_(std::move(osRelease)) {}

std::string LinuxDevice::modelIdentifier() {
  std::lock_guard lock(mutex_);
  if (!model_) {
    utsname u{};
    // A failure is not kept in model_, so the next call asks the kernel again.
    if (::uname(&u) != 0) return std::string();
    model_ = u.machine;
  }
  return *model_;
}

std::string LinuxDevice::name() {
  // The call is offered one byte less than the buffer has: gethostname may leave a name it had to
  // cut without its end, and the last byte then still is the zero.
  char host[256] = {};
  return ::gethostname(host, sizeof host - 1) == 0 ? std::string(host) : std::string();
}

std::string LinuxDevice::systemVersion() {
  std::lock_guard lock(mutex_);
  if (systemVersion_) return *systemVersion_;
  // The distribution's release number is what a user calls the system's version; the kernel's
  // release is the fallback.
  std::ifstream release(osRelease_);
  for (std::string line; std::getline(release, line);) {
    if (line.rfind("VERSION_ID=", 0) == 0) {
      // Skips the 11 characters of the prefix: VERSION_ID="22.04" gives 22.04. Quotes go only as a
      // matching pair, and an empty value lets the search run on towards the kernel's release.
      std::string v = trimmed(line.substr(11));
      const bool quoted =
          v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front();
      if (quoted) v = v.substr(1, v.size() - 2);
      if (!v.empty()) return *(systemVersion_ = v);
    }
  }
  utsname u{};
  if (::uname(&u) != 0) return std::string();
  return *(systemVersion_ = u.release);
}

// Looks in memory, then in the file, and makes a new identifier only when neither has a
// well-formed one. The mutex is held throughout, so two threads calling this for the first time on
// one device get the same identifier.
std::optional<std::string> LinuxDevice::identifierForVendor() {
  std::lock_guard lock(mutex_);
  if (vendorIdentifier_) return vendorIdentifier_;
  const auto path = container_ / "identifierForVendor";
  AtomicFile::removeStaleTemporaries(container_, path.filename().string());
  if (auto stored = AtomicFile::read(path)) {
    auto text = trimmed(*stored);
    if (isUuidText(text)) return vendorIdentifier_ = text;
  }
  auto fresh = ZLMRandomServices::generateUUID();
  // Stored before it is kept in memory: an identifier that could not be written would be another
  // one after a restart. After a failed write the next call starts over with a new one.
  if (!AtomicFile::write(path, fresh + "\n")) return std::nullopt;
  return vendorIdentifier_ = fresh;
}

// Defines a getter that copies and a setter that moves, both under the device's mutex. A type with
// a bare comma in it, such as a map's, would be split into two macro arguments.
#define ZLM_FIXED_ACCESSORS(type, getter, setter, member) \
  type FixedDevice::getter() {                            \
    std::lock_guard lock(mutex_);                         \
    return member;                                        \
  }                                                       \
  void FixedDevice::setter(type v) {                      \
    std::lock_guard lock(mutex_);                         \
    member = std::move(v);                                \
  }
ZLM_FIXED_ACCESSORS(std::string, modelIdentifier, setModelIdentifier, model_)
ZLM_FIXED_ACCESSORS(std::string, name, setName, name_)
ZLM_FIXED_ACCESSORS(std::string, systemVersion, setSystemVersion, version_)
ZLM_FIXED_ACCESSORS(std::string, platformGeneration, setPlatformGeneration, generation_)
ZLM_FIXED_ACCESSORS(std::optional<std::string>, identifierForVendor, setIdentifierForVendor, idfv_)
ZLM_FIXED_ACCESSORS(ScreenSize, screenSize, setScreenSize, screen_)
ZLM_FIXED_ACCESSORS(double, screenScale, setScreenScale, scale_)
ZLM_FIXED_ACCESSORS(bool, passcodeSet, setPasscodeSet, passcodeSet_)
#undef ZLM_FIXED_ACCESSORS

HostBundle HostBundle::linuxDefault() {
  HostBundle b;
  std::ifstream comm("/proc/self/comm");
  std::string program;
  // The kernel keeps at most 15 characters of a program's name here, so a longer one arrives cut.
  // When nothing can be read, the bundle keeps its default fields.
  if (std::getline(comm, program) && !program.empty()) {
    b.name = program;
    b.identifier = "linux." + program;
  }
  return b;
}

std::vector<std::string> PosixLocale::preferredLanguages() {
  std::vector<std::string> out;
  auto add = [&out](const PosixLocaleName& n) {
    std::string tag = n.language + (n.region ? "-" + *n.region : "");
    // The first mention wins, which keeps the order of preference: LANGUAGE "de_DE:en" with LANG
    // "de_DE.UTF-8" gives de-DE, en.
    if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(tag);
  };
  // LANGUAGE lists the user's languages in order of preference ("de_DE:en").
  if (const char* list = std::getenv("LANGUAGE"); list != nullptr && *list != '\0') {
    std::string all = list;
    // For "de_DE:en" (8 characters) the pieces end at 5 and 8, and start goes 0, 6, 9, which ends
    // the loop. Empty pieces, as between two colons, parse to nothing and are skipped.
    for (size_t start = 0; start <= all.size();) {
      const auto end = std::min(all.find(':', start), all.size());
      if (auto n = parseLocaleName(all.substr(start, end - start))) add(*n);
      start = end + 1;
    }
  }
  if (auto n = parseLocaleName(localeVariable())) add(*n);
  if (out.empty()) out.push_back("en");
  return out;
}

std::optional<std::string> PosixLocale::countryCode() {
  // LANGUAGE is not consulted here, so the country can differ from that of the first preferred
  // language. A name without a region, such as "de", gives none.
  if (auto n = parseLocaleName(localeVariable())) return n->region;
  return std::nullopt;
}

std::string LocalizedStrings::localizedString(const std::string& key,
                                              const std::string& value) const {
  // An entry in the table wins even when its text is empty; the key itself is shown only when
  // there is neither an entry nor a default value.
  if (auto it = table_.find(key); it != table_.end()) return it->second;
  return value.empty() ? key : value;
}

// Paths that jailbreak tools leave on iOS. They are only listed here, not looked up, with plain
// files and folders kept in separate lists.
RootMarkers RootMarkers::defaults() {
  RootMarkers m;
  m.files = {"/Applications/Cydia.app/Cydia",
             "/Library/MobileSubstrate/MobileSubstrate.dylib",
             "/usr/libexec/cydia/firmware.sh",
             "/etc/apt/sources.list.d/cydia.list",
             "/private/var/lib/cydia/metadata.cb0",
             "/var/jb/usr/bin/sileo",
             "/.bootstrapped_electra",
             "/usr/lib/libjailbreak.dylib"};
  m.folders = {"/Applications/Cydia.app",
               "/Applications/Sileo.app",
               "/private/var/lib/cydia",
               "/private/var/stash",
               "/var/jb",
               "/Library/MobileSubstrate/DynamicLibraries"};
  return m;
}

void HostPushPermission::getNotificationSettings(std::function<void(int status)> done) {
  // Read now, not when the block runs: a change made while the block is queued does not reach this
  // caller.
  const int status = status_.load();
  Environment::shared().backgroundQueue()->async(
      [done = std::move(done), status] { done(status); });
}

}  // namespace zlm::platform
