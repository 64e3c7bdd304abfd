/*
 * Keeps the latest accepted location, heading and error from a platform location manager and
 * answers queries from them. A start clears the error and sets the manager going; its callbacks
 * then filter each reading and store it under mutex_, from where the getters copy it out.
 * managerMutex_ guards just the manager pointer. The getters with "Device" in their names also ask
 * the platform whether services are enabled, while the plain accessors return what is stored even
 * when they are off.
 */
#include "Utilities/ZLMLocationServices.h"

#include <chrono>

#include "Other/ZLMLogger.h"
#include "zelmor/platform/Environment.h"

namespace zlm {
namespace {

constexpr const char* kClass = "ZLMLocationServices";
constexpr auto kMaxFixAge = std::chrono::seconds(15);
constexpr double kHeadingFilterDegrees = 5.0;
constexpr int64_t kErrorDenied = 1;

// ordered_json keeps insertion order, so the order of these assignments is the order in which the
// fields are serialised.
nlohmann::ordered_json locationDictionary(const platform::LocationFix& fix) {
  nlohmann::ordered_json dict = nlohmann::ordered_json::object();
  dict["latitude"] = fix.latitude;
  dict["longitude"] = fix.longitude;
  dict["altitude"] = fix.altitude;
  dict["accuracy"] = fix.horizontalAccuracy;
  dict["altitude_accuracy"] = fix.verticalAccuracy;
  return dict;
}

bool servicesEnabled() {
  return platform::Environment::shared().location()->locationServicesEnabled();
}

}  // namespace

ZLMLocationServices& ZLMLocationServices::shared() {
  // The heap-held pointer is deliberately never freed, so a late callback or a thread still
  // running at exit finds a live object. It is a shared_ptr because manager() needs
  // weak_from_this().
  static const std::shared_ptr<ZLMLocationServices>* const instance =
      new std::shared_ptr<ZLMLocationServices>(create());
  return **instance;
}

std::shared_ptr<ZLMLocationServices> ZLMLocationServices::create() {
  return std::shared_ptr<ZLMLocationServices>(new ZLMLocationServices());
}

ZLMLocationServices::~ZLMLocationServices() {
  std::shared_ptr<platform::LocationManager> gone;
  {
    // The pointer is moved out under the lock and the delegate cleared after it, because the
    // manager may call back into this class.
    std::lock_guard lock(managerMutex_);
    gone = std::move(manager_);
  }
  if (gone) gone->setDelegate({});
}

std::shared_ptr<platform::LocationManager> ZLMLocationServices::manager(
    platform::LocationProvider& provider) {
  {
    std::lock_guard lock(managerMutex_);
    if (manager_) return manager_;
  }
  std::shared_ptr<platform::LocationManager> made = provider.makeManager();
  // A weak reference keeps the manager from extending this object's life. It works only when a
  // shared_ptr owns the object, which create() ensures.
  made->setDelegate(weak_from_this());
  made->setDistanceFilterNone();
  made->setDesiredAccuracyBest();
  std::lock_guard lock(managerMutex_);
  // Of two first starts that raced, the first to get here keeps its manager.
  if (!manager_) manager_ = std::move(made);
  return manager_;
}

void ZLMLocationServices::startUpdatingLocation() {
  {
    std::lock_guard lock(mutex_);
    // This runs before the check for enabled services, so after a start with services off
    // getDeviceLocationObject() gives code 0, not none.
    locationErrorCode_ = 0;
  }
  ZLM_LOG(ZLMLogLevelVerbose, kClass, "", "Start updating location");
  auto provider = platform::Environment::shared().location();
  if (!provider->locationServicesEnabled()) {
    ZLM_LOG(ZLMLogLevelVerbose, kClass, "", "Location services are disabled");
    return;
  }
  const bool heading = provider->headingAvailable();
  const auto updating = manager(*provider);
  updating->startUpdatingLocation();
  if (heading) {
    updating->setHeadingFilter(kHeadingFilterDegrees);
    updating->startUpdatingHeading();
  }
}

void ZLMLocationServices::stopUpdatingLocation() {
  ZLM_LOG(ZLMLogLevelVerbose, kClass, "", "Stop updating location");
  std::shared_ptr<platform::LocationManager> updating;
  {
    std::lock_guard lock(managerMutex_);
    updating = manager_;
  }
  // The copy taken above keeps the manager alive through both stop calls, which run without the
  // lock.
  if (!updating) return;
  updating->stopUpdatingLocation();
  updating->stopUpdatingHeading();
}

bool ZLMLocationServices::isLocationAvailable() {
  return shared().locationAvailable();
}

bool ZLMLocationServices::isLocationPermitted() {
  const int status = platform::Environment::shared().location()->authorizationStatus();
  return status == platform::kLocationAuthorizedAlways ||
         status == platform::kLocationAuthorizedWhenInUse;
}

bool ZLMLocationServices::locationAvailable() const {
  {
    // The lock ends with this block, so the platform is asked about its services without holding
    // it.
    std::lock_guard lock(mutex_);
    if (!deviceLocationDict_) return false;
  }
  return servicesEnabled();
}

std::optional<nlohmann::ordered_json> ZLMLocationServices::getDeviceLocation() const {
  if (!servicesEnabled()) return std::nullopt;
  std::lock_guard lock(mutex_);
  return deviceLocationDict_;
}

DeviceLocationObject ZLMLocationServices::getDeviceLocationObject() const {
  const bool enabled = servicesEnabled();
  std::lock_guard lock(mutex_);
  // The dictionary and the fix are replaced together, so a dictionary implies a fix.
  if (enabled && deviceLocationDict_) return {lastLocation_, std::nullopt};
  return {std::nullopt, locationErrorCode_};
}

double ZLMLocationServices::getDeviceHeading() const {
  auto provider = platform::Environment::shared().location();
  // 0 is also the initial value of lastHeading_, so a result of 0 does not tell a caller whether a
  // reading has arrived.
  if (!provider->locationServicesEnabled() || !provider->headingAvailable()) return 0;
  std::lock_guard lock(mutex_);
  return lastHeading_;
}

bool ZLMLocationServices::hasLocationManager() const {
  std::lock_guard lock(managerMutex_);
  return manager_ != nullptr;
}

std::optional<platform::LocationFix> ZLMLocationServices::lastLocation() const {
  std::lock_guard lock(mutex_);
  return lastLocation_;
}

double ZLMLocationServices::lastHeading() const {
  std::lock_guard lock(mutex_);
  return lastHeading_;
}

std::optional<nlohmann::ordered_json> ZLMLocationServices::deviceLocationDict() const {
  std::lock_guard lock(mutex_);
  return deviceLocationDict_;
}

std::optional<int64_t> ZLMLocationServices::locationErrorCode() const {
  std::lock_guard lock(mutex_);
  return locationErrorCode_;
}

void ZLMLocationServices::didUpdateLocations(const std::vector<platform::LocationFix>& fixes) {
  // An empty delivery carries no position; it must not replace the last one with zeros.
  if (fixes.empty()) return;
  const platform::LocationFix& fix = fixes.back();
  const auto age = platform::Environment::shared().clock()->wallNow() - fix.timestamp;
  // Both directions are checked because the device clock can be changed: a fix stamped 20 s ago or
  // 20 s ahead is dropped, one exactly 15 s old is kept.
  if (age > kMaxFixAge || age < -kMaxFixAge) return;
  auto dict = locationDictionary(fix);
  // One hold of the lock covers both assignments. Splitting them would let a reader see a
  // dictionary that belongs to a different fix.
  std::lock_guard lock(mutex_);
  lastLocation_ = fix;
  deviceLocationDict_ = std::move(dict);
}

void ZLMLocationServices::didUpdateHeading(const platform::HeadingReading& heading) {
  if (heading.headingAccuracy < 0) return;
  // With a true heading of -1 and a magnetic heading of 87.5, 87.5 is stored. A true heading of
  // exactly 0 also gives way to the magnetic one.
  const double value = heading.trueHeading > 0 ? heading.trueHeading : heading.magneticHeading;
  std::lock_guard lock(mutex_);
  lastHeading_ = value;
}

void ZLMLocationServices::didFailWithError(int64_t code) {
  ZLM_LOG(ZLMLogLevelVerbose, kClass, "error=" + std::to_string(code), "Location error");
  std::lock_guard lock(mutex_);
  // lastLocation_ stays, but getDeviceLocationObject() tests the dictionary and so stops handing
  // it out. Other codes leave the earlier position in use. An accepted fix does not clear the
  // code; the next start does.
  if (code == kErrorDenied) deviceLocationDict_.reset();
  locationErrorCode_ = code;
}

}  // namespace zlm
