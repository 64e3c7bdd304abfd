// The small platform providers: console, device, host bundle, locale, localised strings and the
// push-permission state. Each has a Linux default (see Environment) and can be replaced by the
// host or a test before the library's first use.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zelmor/ZelmorExport.h"

namespace zlm::platform {

// Where the library keeps its files. The keychain folder survives a reinstall of the host
// application; the app container (Documents/, the user-defaults files) does not.
struct ZELMOR_EXPORT StorageRoots {
  std::filesystem::path keychainFolder;
  std::filesystem::path appContainer;

  std::filesystem::path documents() const { return appContainer / "Documents"; }
  // $XDG_DATA_HOME/zelmor/{keychain,container}, or ~/.local/share/zelmor/... without it.
  static StorageRoots linuxDefault();
};

// The platform console. The library prints only a few fixed messages here, never log records.
class ZELMOR_EXPORT ConsoleSink {
 public:
  virtual ~ConsoleSink() = default;
  virtual void print(const std::string& line) = 0;
};

// Writes each line to stderr.
class ZELMOR_EXPORT StderrConsole final : public ConsoleSink {
 public:
  void print(const std::string& line) override;
};

// Keeps every line; for tests.
class ZELMOR_EXPORT CapturingConsole final : public ConsoleSink {
 public:
  void print(const std::string& line) override;
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

// The generation of the mobile platform whose behaviour the library follows on every Linux: its
// current one.
ZELMOR_EXPORT inline constexpr char kCurrentPlatformGeneration[] = "16.0";

struct ZELMOR_EXPORT ScreenSize {
  double width = 0;
  double height = 0;
};

class ZELMOR_EXPORT DeviceProvider {
 public:
  virtual ~DeviceProvider() = default;
  // The hardware model identifier ("hw.machine").
  virtual std::string modelIdentifier() = 0;
  // The user-visible device name.
  virtual std::string name() = 0;
  // The operating-system version text, e.g. "12" or "10.3": what the device information, the
  // meta header, the log records and the log file names report. It chooses no code path.
  virtual std::string systemVersion() = 0;
  // The generation of the mobile platform whose code paths the library takes, as that platform's
  // version text. Every switch between an old and a current behaviour of the platform (the
  // posture token's key wrap, the push-permission test, the biometric prompt's fallback, the
  // passcode probe, the error's copied description) compares this, never systemVersion(): a
  // distribution's own numbering ("9", "3.18") says nothing about which platform services
  // exist. The default, and LinuxDevice's whatever its release file says, is the current one.
  virtual std::string platformGeneration() { return kCurrentPlatformGeneration; }
  // The identifier for vendor as upper-case UUID text; none when the platform has none yet.
  virtual std::optional<std::string> identifierForVendor() = 0;
  virtual ScreenSize screenSize() = 0;
  // Pixels per point of the main screen (1, 2, 3, ...). The default knows no screen: a point is
  // a pixel.
  virtual double screenScale() { return 1; }
  // Whether the user set a device passcode.
  virtual bool passcodeSet() = 0;
};

// The real machine: uname(2), the host name, the distribution's release file, and an identifier
// for vendor kept in the app container, so deleting the container (a reinstall) renews it. What
// cannot change under a running process (the model, the system version, the identifier once read
// or made) is read once and then answered from memory, since every log record asks for it; the
// host name is read on every call. The system version is the release file's VERSION_ID, else the
// kernel's release.
class ZELMOR_EXPORT LinuxDevice final : public DeviceProvider {
 public:
  explicit LinuxDevice(std::filesystem::path appContainer,
                       std::filesystem::path osRelease = "/etc/os-release");
  std::string modelIdentifier() override;
  std::string name() override;
  std::string systemVersion() override;
  std::optional<std::string> identifierForVendor() override;
  ScreenSize screenSize() override { return {}; }
  bool passcodeSet() override { return true; }

 private:
  const std::filesystem::path container_;
  const std::filesystem::path osRelease_;
  std::mutex mutex_;  // serialises the first creation of the identifier file, guards the values
  std::optional<std::string> model_;             // guarded by mutex_
  std::optional<std::string> systemVersion_;     // guarded by mutex_
  std::optional<std::string> vendorIdentifier_;  // guarded by mutex_
};

// A device whose every value a test sets; it starts as the current platform generation, as every
// Linux device does, and a test may make it an old one.
class ZELMOR_EXPORT FixedDevice final : public DeviceProvider {
 public:
  std::string modelIdentifier() override;
  std::string name() override;
  std::string systemVersion() override;
  std::string platformGeneration() override;
  std::optional<std::string> identifierForVendor() override;
  ScreenSize screenSize() override;
  double screenScale() override;
  bool passcodeSet() override;

  void setModelIdentifier(std::string v);
  void setName(std::string v);
  void setSystemVersion(std::string v);
  void setPlatformGeneration(std::string v);
  void setIdentifierForVendor(std::optional<std::string> v);
  void setScreenSize(ScreenSize v);
  void setScreenScale(double v);
  void setPasscodeSet(bool v);

 private:
  std::mutex mutex_;
  std::string model_ = "x86_64";                                              // guarded by mutex_
  std::string name_ = "test-device";                                          // guarded by mutex_
  std::string version_ = "12";                                                // guarded by mutex_
  std::string generation_ = kCurrentPlatformGeneration;                       // guarded by mutex_
  std::optional<std::string> idfv_ = "00000000-0000-4000-8000-000000000000";  // guarded by mutex_
  ScreenSize screen_{375, 667};                                               // guarded by mutex_
  double scale_ = 2;                                                          // guarded by mutex_
  bool passcodeSet_ = true;                                                   // guarded by mutex_
};

// The host application's bundle entries; an absent entry is rendered "(null)" where a text is
// expected.
struct ZELMOR_EXPORT HostBundle {
  std::optional<std::string> shortVersion;  // CFBundleShortVersionString
  std::optional<std::string> version;       // CFBundleVersion
  std::optional<std::string> displayName;   // CFBundleDisplayName
  std::optional<std::string> name;          // CFBundleName
  std::optional<std::string> identifier;    // CFBundleIdentifier
  // The running program's name as its name, "linux.<name>" as its identifier, no versions.
  static HostBundle linuxDefault();
};

class ZELMOR_EXPORT LocaleProvider {
 public:
  virtual ~LocaleProvider() = default;
  // The user's preferred languages, most preferred first, as BCP 47 tags ("en-US", "de").
  virtual std::vector<std::string> preferredLanguages() = 0;
  // The current locale's region code ("US"), none when it has none.
  virtual std::optional<std::string> countryCode() = 0;
};

// Reads LC_ALL, LC_MESSAGES or LANG ("en_US.UTF-8" gives "en-US" and "US"); LANGUAGE gives
// further preferred languages.
class ZELMOR_EXPORT PosixLocale final : public LocaleProvider {
 public:
  std::vector<std::string> preferredLanguages() override;
  std::optional<std::string> countryCode() override;
};

class ZELMOR_EXPORT FixedLocale final : public LocaleProvider {
 public:
  FixedLocale(std::vector<std::string> languages, std::optional<std::string> country)
      : languages_(std::move(languages)), country_(std::move(country)) {}
  std::vector<std::string> preferredLanguages() override { return languages_; }
  std::optional<std::string> countryCode() override { return country_; }

 private:
  const std::vector<std::string> languages_;
  const std::optional<std::string> country_;
};

// The host application's localised strings (main bundle, default table).
class ZELMOR_EXPORT LocalizedStrings {
 public:
  // Without translations every key stands for itself.
  LocalizedStrings() = default;
  explicit LocalizedStrings(std::map<std::string, std::string> table) : table_(std::move(table)) {}
  // The translation of `key`; else `value` when it is not empty; else the key itself.
  std::string localizedString(const std::string& key, const std::string& value = "") const;

 private:
  const std::map<std::string, std::string> table_{};
};

// Remote-notification registration and notification authorisation, as the host reports them.
class ZELMOR_EXPORT PushPermissionProvider {
 public:
  enum AuthorizationStatus : int { kNotDetermined = 0, kDenied = 1, kAuthorized = 2 };
  virtual ~PushPermissionProvider() = default;
  virtual bool isRegisteredForRemoteNotifications() = 0;
  // Calls `done` once with the current authorisation status, on a thread of the provider's
  // choosing (never synchronously on the caller's).
  virtual void getNotificationSettings(std::function<void(int status)> done) = 0;
};

// Holds what the host set; answers the settings query on the environment's background queue.
class ZELMOR_EXPORT HostPushPermission final : public PushPermissionProvider {
 public:
  bool isRegisteredForRemoteNotifications() override { return registered_.load(); }
  void getNotificationSettings(std::function<void(int status)> done) override;

  void setRegistered(bool registered) { registered_.store(registered); }
  void setAuthorizationStatus(int status) { status_.store(status); }

 private:
  std::atomic<bool> registered_{false};
  std::atomic<int> status_{kNotDetermined};
};

// Where the root test looks for signs of a rooted (jailbroken) device: files and folders whose
// presence gives the device away, taken below `root`.
struct ZELMOR_EXPORT RootMarkers {
  std::filesystem::path root = "/";
  std::vector<std::string> files;
  std::vector<std::string> folders;
  // Paths that only a jailbroken device of the platform the service knows carries; none of them
  // exists on an ordinary Linux machine.
  static RootMarkers defaults();
};

}  // namespace zlm::platform
