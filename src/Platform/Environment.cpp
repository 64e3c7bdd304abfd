/*
 * Holds the platform services that the rest of the program shares, with one mutex over all the
 * slots. A getter fills an empty slot with a default and hands out a shared pointer or a copy, so
 * a caller keeps what it got even after a setter replaces it. Some defaults are built from other
 * slots: the queues take the clock, while the device, user defaults and keychain take a folder
 * from the storage roots. Those sources are therefore best set before the first use of what
 * depends on them.
 */
#include "zelmor/platform/Environment.h"

#include "Platform/CurlTransport.h"

namespace zlm::platform {

Environment& Environment::shared() {
  // Never deleted, so threads and static destructors that still run at process exit can go on
  // using it. The language makes the first initialization safe against concurrent callers.
  static Environment* const environment = new Environment();
  return *environment;
}

// Each getter makes its default on first use, from the settings in force at that moment.
#define ZLM_LAZY(member, ...)        \
  std::lock_guard lock(mutex_);      \
  if (!member) member = __VA_ARGS__; \
  return member

Deployment Environment::deployment() {
  // The temporary shared pointer keeps the value alive while it is copied, so the copy needs no
  // lock even if setDeployment() runs meanwhile.
  return *sharedDeployment();
}

// Gives an immutable snapshot without copying it: setDeployment() swaps the pointer and never
// changes a value already handed out.
std::shared_ptr<const Deployment> Environment::sharedDeployment() {
  std::lock_guard lock(mutex_);
  if (!deployment_) deployment_ = std::make_shared<const Deployment>();
  return deployment_;
}

void Environment::setDeployment(Deployment deployment) {
  auto fresh = std::make_shared<const Deployment>(std::move(deployment));
  std::lock_guard lock(mutex_);
  deployment_ = std::move(fresh);
}

StorageRoots Environment::storageRoots() {
  std::lock_guard lock(mutex_);
  if (!roots_) roots_ = StorageRoots::linuxDefault();
  return *roots_;
}

void Environment::setStorageRoots(StorageRoots roots) {
  std::lock_guard lock(mutex_);
  // Reaches only what is built later. After roots A, device(), then roots B, the device still uses
  // A; setDevice(nullptr) empties its slot, and the next device() builds one on B. User defaults
  // and the keychain behave alike.
  roots_ = std::move(roots);
}

std::shared_ptr<Clock> Environment::clock() {
  ZLM_LAZY(clock_, std::make_shared<SystemClock>());
}

void Environment::setClock(std::shared_ptr<Clock> clock) {
  // Null is replaced at once rather than on the next clock() call, because the queues below are
  // given this clock immediately.
  if (!clock) clock = std::make_shared<SystemClock>();
  std::lock_guard lock(mutex_);
  // Copied, not moved: the queues below still need the pointer.
  clock_ = clock;
  // Replacing the queues would end the main thread in the middle of the block that may be
  // calling this, and lose their timers: they move onto the new clock instead.
  if (main_) main_->setClock(clock);
  // A queue not made yet needs nothing here, as it takes clock_ when it is created.
  if (background_) background_->setClock(clock);
  if (default_) default_->setClock(clock);
}

std::shared_ptr<SerialQueue> Environment::mainQueue() {
  std::lock_guard lock(mutex_);
  // Filled in here instead of through clock(), which would lock the same mutex again. The queue
  // and later clock() callers thus share one clock.
  if (!clock_) clock_ = std::make_shared<SystemClock>();
  if (!main_) main_ = std::make_shared<SerialQueue>("MainThread", clock_, /*markMain=*/true);
  return main_;
}

std::shared_ptr<SerialQueue> Environment::backgroundQueue() {
  std::lock_guard lock(mutex_);
  if (!clock_) clock_ = std::make_shared<SystemClock>();
  if (!background_) background_ = std::make_shared<SerialQueue>("BackgroundQueue", clock_);
  return background_;
}

std::shared_ptr<SerialQueue> Environment::defaultQueue() {
  std::lock_guard lock(mutex_);
  if (!clock_) clock_ = std::make_shared<SystemClock>();
  if (!default_) default_ = std::make_shared<SerialQueue>("DefaultQueue", clock_);
  return default_;
}

std::shared_ptr<NotificationCenter> Environment::notificationCenter() {
  ZLM_LAZY(notifications_, std::make_shared<NotificationCenter>());
}

std::shared_ptr<Application> Environment::application() {
  ZLM_LAZY(application_, std::make_shared<Application>());
}

std::shared_ptr<ConsoleSink> Environment::console() {
  ZLM_LAZY(console_, std::make_shared<StderrConsole>());
}

void Environment::setConsole(std::shared_ptr<ConsoleSink> console) {
  std::lock_guard lock(mutex_);
  // Null restores the default: the slot is then empty, and the next console() makes a new one. The
  // other plain pointer setters work the same way.
  console_ = std::move(console);
}

std::shared_ptr<DeviceProvider> Environment::device() {
  std::lock_guard lock(mutex_);
  if (!device_) {
    if (!roots_) roots_ = StorageRoots::linuxDefault();
    // The container path is read from the roots once, at this moment.
    device_ = std::make_shared<LinuxDevice>(roots_->appContainer);
  }
  return device_;
}

void Environment::setDevice(std::shared_ptr<DeviceProvider> device) {
  std::lock_guard lock(mutex_);
  // The keychain asks device() for the passcode state during its operations, so a new device
  // counts from the next one on.
  device_ = std::move(device);
}

HostBundle Environment::hostBundle() {
  return *sharedHostBundle();
}

std::shared_ptr<const HostBundle> Environment::sharedHostBundle() {
  std::lock_guard lock(mutex_);
  // Not run at all when setHostBundle() came first.
  if (!bundle_) bundle_ = std::make_shared<const HostBundle>(HostBundle::linuxDefault());
  return bundle_;
}

void Environment::setHostBundle(HostBundle bundle) {
  auto fresh = std::make_shared<const HostBundle>(std::move(bundle));
  std::lock_guard lock(mutex_);
  bundle_ = std::move(fresh);
}

std::shared_ptr<LocaleProvider> Environment::locale() {
  ZLM_LAZY(locale_, std::make_shared<PosixLocale>());
}

void Environment::setLocale(std::shared_ptr<LocaleProvider> locale) {
  std::lock_guard lock(mutex_);
  locale_ = std::move(locale);
}

std::shared_ptr<const LocalizedStrings> Environment::localizedStrings() {
  ZLM_LAZY(strings_, std::make_shared<const LocalizedStrings>());
}

void Environment::setLocalizedStrings(std::shared_ptr<const LocalizedStrings> strings) {
  std::lock_guard lock(mutex_);
  strings_ = std::move(strings);
}

std::shared_ptr<UserDefaultsProvider> Environment::userDefaults() {
  std::lock_guard lock(mutex_);
  if (!defaults_) {
    if (!roots_) roots_ = StorageRoots::linuxDefault();
    defaults_ = std::make_shared<FileUserDefaultsProvider>(roots_->appContainer);
  }
  return defaults_;
}

void Environment::setUserDefaults(std::shared_ptr<UserDefaultsProvider> provider) {
  std::lock_guard lock(mutex_);
  defaults_ = std::move(provider);
}

std::shared_ptr<LocationProvider> Environment::location() {
  ZLM_LAZY(location_, std::make_shared<HostLocationProvider>());
}

void Environment::setLocation(std::shared_ptr<LocationProvider> provider) {
  std::lock_guard lock(mutex_);
  location_ = std::move(provider);
}

std::shared_ptr<PushPermissionProvider> Environment::pushPermission() {
  ZLM_LAZY(push_, std::make_shared<HostPushPermission>());
}

void Environment::setPushPermission(std::shared_ptr<PushPermissionProvider> provider) {
  std::lock_guard lock(mutex_);
  push_ = std::move(provider);
}

RootMarkers Environment::rootMarkers() {
  std::lock_guard lock(mutex_);
  if (!rootMarkers_) rootMarkers_ = RootMarkers::defaults();
  return *rootMarkers_;
}

void Environment::setRootMarkers(RootMarkers markers) {
  std::lock_guard lock(mutex_);
  rootMarkers_ = std::move(markers);
}

std::shared_ptr<Reachability> Environment::reachability() {
  ZLM_LAZY(reachability_, std::make_shared<LinuxReachability>());
}

void Environment::setReachability(std::shared_ptr<Reachability> reachability) {
  std::lock_guard lock(mutex_);
  reachability_ = std::move(reachability);
}

std::shared_ptr<WifiProvider> Environment::wifi() {
  ZLM_LAZY(wifi_, std::make_shared<NoWifi>());
}

void Environment::setWifi(std::shared_ptr<WifiProvider> wifi) {
  std::lock_guard lock(mutex_);
  wifi_ = std::move(wifi);
}

std::shared_ptr<TelephonyProvider> Environment::telephony() {
  ZLM_LAZY(telephony_, std::make_shared<NoTelephony>());
}

void Environment::setTelephony(std::shared_ptr<TelephonyProvider> telephony) {
  std::lock_guard lock(mutex_);
  telephony_ = std::move(telephony);
}

std::shared_ptr<InterfaceAddressProvider> Environment::interfaceAddresses() {
  ZLM_LAZY(interfaceAddresses_, std::make_shared<LinuxInterfaceAddresses>());
}

void Environment::setInterfaceAddresses(std::shared_ptr<InterfaceAddressProvider> provider) {
  std::lock_guard lock(mutex_);
  interfaceAddresses_ = std::move(provider);
}

std::shared_ptr<Keychain> Environment::keychain() {
  std::lock_guard lock(mutex_);
  if (!keychain_) {
    if (!roots_) roots_ = StorageRoots::linuxDefault();
    // Construction creates the folder, restricts its mode and clears stale temporaries, so storage
    // is touched on the first request and not before. Sharing one object matters: its record cache
    // and lock are its own, and a second one on the same folder would not see its changes.
    keychain_ = std::make_shared<FileKeychain>(roots_->keychainFolder);
  }
  return keychain_;
}

void Environment::setKeychain(std::shared_ptr<Keychain> keychain) {
  std::lock_guard lock(mutex_);
  keychain_ = std::move(keychain);
}

std::shared_ptr<HttpTransport> Environment::transport() {
  ZLM_LAZY(transport_, std::make_shared<CurlTransport>());
}

void Environment::setTransport(std::shared_ptr<HttpTransport> transport) {
  {
    std::lock_guard lock(mutex_);
    // After the swap the parameter owns the old transport and outlives this block; a move
    // assignment could destroy it while the lock is held.
    transport_.swap(transport);
  }
  // The old transport may wait for its exchanges here, whose completions may call back into the
  // environment: so it goes outside the lock.
}

std::shared_ptr<ServiceDiscovery> Environment::serviceDiscovery() {
  // Should the factory return null, the slot stays empty and the next call tries again.
  ZLM_LAZY(serviceDiscovery_, makeAvahiServiceDiscovery());
}

void Environment::setServiceDiscovery(std::shared_ptr<ServiceDiscovery> discovery) {
  std::lock_guard lock(mutex_);
  serviceDiscovery_ = std::move(discovery);
}

std::shared_ptr<LocalAuthenticationProvider> Environment::localAuthentication() {
  ZLM_LAZY(localAuthentication_, std::make_shared<NoLocalAuthentication>());
}

void Environment::setLocalAuthentication(std::shared_ptr<LocalAuthenticationProvider> provider) {
  std::lock_guard lock(mutex_);
  // The keychain fetches the provider anew for each confirmation, so a replacement applies from
  // the next one.
  localAuthentication_ = std::move(provider);
}

#undef ZLM_LAZY

}  // namespace zlm::platform
