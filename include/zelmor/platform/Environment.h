// The one place where the library meets the platform. It holds replaceable providers; the host
// may set any of them before its first call on the library, tests install fakes, and every
// provider that is not set gets the Linux default on first use.
#pragma once

#include <memory>
#include <mutex>

#include "zelmor/Deployment.h"
#include "zelmor/ZelmorExport.h"
#include "zelmor/platform/Application.h"
#include "zelmor/platform/Clock.h"
#include "zelmor/platform/HttpTransport.h"
#include "zelmor/platform/Keychain.h"
#include "zelmor/platform/LocalAuthentication.h"
#include "zelmor/platform/Location.h"
#include "zelmor/platform/Network.h"
#include "zelmor/platform/NotificationCenter.h"
#include "zelmor/platform/Providers.h"
#include "zelmor/platform/SerialQueue.h"
#include "zelmor/platform/ServiceBrowser.h"
#include "zelmor/platform/UserDefaults.h"

namespace zlm::platform {

class ZELMOR_EXPORT Environment {
 public:
  // The process-wide environment. It belongs to the library and is never destroyed.
  static Environment& shared();

  Deployment deployment();
  void setDeployment(Deployment deployment);
  // The same values without a copy, for paths that read them on every passcode or log record:
  // the object stays as it is while held, and a later setDeployment makes a new one.
  std::shared_ptr<const Deployment> sharedDeployment();

  // Set the roots before anything that stores files is used: the default device, user defaults
  // and log files take their places from them.
  StorageRoots storageRoots();
  void setStorageRoots(StorageRoots roots);

  // Replacing the clock moves the main, background and default queues onto it: they keep their
  // threads and the blocks queued on them, and each pending timer keeps the time it still had to
  // wait, now measured on the new clock. None stands for the machine's clock. Any thread, a block
  // of the main queue included.
  std::shared_ptr<Clock> clock();
  void setClock(std::shared_ptr<Clock> clock);
  // The library's main queue; its thread is the main thread. Never destroyed while in use.
  std::shared_ptr<SerialQueue> mainQueue();
  // The global queue of background priority.
  std::shared_ptr<SerialQueue> backgroundQueue();
  // The global queue of default priority. Keychain work that may wait for the user runs here:
  // the library's local-authentication providers reply on the background queue.
  std::shared_ptr<SerialQueue> defaultQueue();

  std::shared_ptr<NotificationCenter> notificationCenter();
  // The host application's state and lifecycle reports.
  std::shared_ptr<Application> application();
  std::shared_ptr<ConsoleSink> console();
  void setConsole(std::shared_ptr<ConsoleSink> console);
  std::shared_ptr<DeviceProvider> device();
  void setDevice(std::shared_ptr<DeviceProvider> device);
  HostBundle hostBundle();
  void setHostBundle(HostBundle bundle);
  // The bundle values without a copy, as sharedDeployment gives the deployment's.
  std::shared_ptr<const HostBundle> sharedHostBundle();
  std::shared_ptr<LocaleProvider> locale();
  void setLocale(std::shared_ptr<LocaleProvider> locale);
  std::shared_ptr<const LocalizedStrings> localizedStrings();
  void setLocalizedStrings(std::shared_ptr<const LocalizedStrings> strings);
  std::shared_ptr<UserDefaultsProvider> userDefaults();
  void setUserDefaults(std::shared_ptr<UserDefaultsProvider> provider);
  std::shared_ptr<LocationProvider> location();
  void setLocation(std::shared_ptr<LocationProvider> provider);
  std::shared_ptr<PushPermissionProvider> pushPermission();
  void setPushPermission(std::shared_ptr<PushPermissionProvider> provider);
  RootMarkers rootMarkers();
  void setRootMarkers(RootMarkers markers);
  // Network: by default LinuxReachability, NoWifi, NoTelephony and LinuxInterfaceAddresses. The
  // communication manager keeps the reachability monitor it finds at its creation.
  std::shared_ptr<Reachability> reachability();
  void setReachability(std::shared_ptr<Reachability> reachability);
  std::shared_ptr<WifiProvider> wifi();
  void setWifi(std::shared_ptr<WifiProvider> wifi);
  std::shared_ptr<TelephonyProvider> telephony();
  void setTelephony(std::shared_ptr<TelephonyProvider> telephony);
  std::shared_ptr<InterfaceAddressProvider> interfaceAddresses();
  void setInterfaceAddresses(std::shared_ptr<InterfaceAddressProvider> provider);
  // The process's keychain; by default a FileKeychain in storageRoots().keychainFolder.
  std::shared_ptr<Keychain> keychain();
  void setKeychain(std::shared_ptr<Keychain> keychain);
  // The HTTPS transport of every service exchange; by default a CurlTransport that trusts the
  // system's certificate store.
  std::shared_ptr<HttpTransport> transport();
  void setTransport(std::shared_ptr<HttpTransport> transport);
  // The browser of the Wi-Fi neighbourhood scan; by default makeAvahiServiceDiscovery().
  std::shared_ptr<ServiceDiscovery> serviceDiscovery();
  void setServiceDiscovery(std::shared_ptr<ServiceDiscovery> discovery);
  // Biometric confirmation of the user; by default NoLocalAuthentication (not available, -6).
  std::shared_ptr<LocalAuthenticationProvider> localAuthentication();
  void setLocalAuthentication(std::shared_ptr<LocalAuthenticationProvider> provider);

 private:
  Environment() = default;

  std::mutex mutex_;
  // Every member is guarded by mutex_; getters hand out shared copies.
  std::shared_ptr<const Deployment> deployment_;
  std::optional<StorageRoots> roots_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<SerialQueue> main_;
  std::shared_ptr<SerialQueue> background_;
  std::shared_ptr<SerialQueue> default_;
  std::shared_ptr<NotificationCenter> notifications_;
  std::shared_ptr<Application> application_;
  std::shared_ptr<ConsoleSink> console_;
  std::shared_ptr<DeviceProvider> device_;
  std::shared_ptr<const HostBundle> bundle_;
  std::shared_ptr<LocaleProvider> locale_;
  std::shared_ptr<const LocalizedStrings> strings_;
  std::shared_ptr<UserDefaultsProvider> defaults_;
  std::shared_ptr<LocationProvider> location_;
  std::shared_ptr<PushPermissionProvider> push_;
  std::optional<RootMarkers> rootMarkers_;
  std::shared_ptr<Reachability> reachability_;
  std::shared_ptr<WifiProvider> wifi_;
  std::shared_ptr<TelephonyProvider> telephony_;
  std::shared_ptr<InterfaceAddressProvider> interfaceAddresses_;
  std::shared_ptr<Keychain> keychain_;
  std::shared_ptr<HttpTransport> transport_;
  std::shared_ptr<ServiceDiscovery> serviceDiscovery_;
  std::shared_ptr<LocalAuthenticationProvider> localAuthentication_;
};

}  // namespace zlm::platform
