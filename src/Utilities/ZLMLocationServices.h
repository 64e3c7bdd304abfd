// The process-wide holder of the device's last accepted position, heading and location error,
// which the security header and the device context send with requests. It listens to the
// platform's location source; it never asks the user for permission.
//
// Threads: the source delivers on whatever thread it chooses; every other method may be called
// from any thread. The stored values are read and replaced as one unit under a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelmor/platform/Location.h"

namespace zlm {

// What getDeviceLocationObject() gives: the last fix while a location is available, else the
// last location error code, which is none before the first start. Never both.
struct DeviceLocationObject {
  std::optional<platform::LocationFix> fix;
  std::optional<int64_t> errorCode;
};

class ZLMLocationServices final : public platform::LocationDelegate,
                                  public std::enable_shared_from_this<ZLMLocationServices> {
 public:
  // The process-wide instance, created once (even when the first calls race), never destroyed.
  static ZLMLocationServices& shared();
  // A separate instance, for tests; the library only uses shared().
  static std::shared_ptr<ZLMLocationServices> create();
  // Detaches from the location manager.
  ~ZLMLocationServices() override;
  ZLMLocationServices(const ZLMLocationServices&) = delete;
  ZLMLocationServices& operator=(const ZLMLocationServices&) = delete;

  // Resets the error code to 0 and, when location services are enabled, starts location
  // updates (every movement, best accuracy) and, where the device has a compass, heading updates
  // with a 5-degree filter. The manager is made on the first start that finds services enabled.
  // Starts and stops made at the same time on several threads reach it in no fixed order.
  void startUpdatingLocation();
  // Stops location and heading updates; nothing happens before the first start. The stored
  // values stay in use.
  void stopUpdatingLocation();

  // Whether the shared instance holds a location dictionary and location services are enabled.
  static bool isLocationAvailable();
  // Whether the platform's authorisation is "always" (3) or "when in use" (4).
  static bool isLocationPermitted();

  // The location dictionary ("latitude", "longitude", "altitude", "accuracy",
  // "altitude_accuracy", all doubles, in that order) while a location is available, else none.
  std::optional<nlohmann::ordered_json> getDeviceLocation() const;
  DeviceLocationObject getDeviceLocationObject() const;
  // The last accepted heading in degrees when services are enabled and the device reports
  // headings, else 0.
  double getDeviceHeading() const;

  // The stored values, read as they are.
  bool hasLocationManager() const;
  std::optional<platform::LocationFix> lastLocation() const;
  double lastHeading() const;
  std::optional<nlohmann::ordered_json> deviceLocationDict() const;
  std::optional<int64_t> locationErrorCode() const;

  // Location manager callbacks, on the delivering thread.
  // Only the last fix counts, and only when its time stamp is within 15 s of now (either way).
  void didUpdateLocations(const std::vector<platform::LocationFix>& fixes) override;
  // Readings with a negative accuracy are ignored; the true heading is used when it is above 0,
  // else the magnetic heading.
  void didUpdateHeading(const platform::HeadingReading& heading) override;
  // Records `code`; code 1 (access denied) also drops the location dictionary.
  void didFailWithError(int64_t code) override;

 private:
  ZLMLocationServices() = default;
  // Whether this instance holds a dictionary and services are enabled.
  bool locationAvailable() const;
  // The manager, made from `provider` and set up on first use.
  std::shared_ptr<platform::LocationManager> manager(platform::LocationProvider& provider);

  // The manager is host code: it is made, set up, started and stopped with neither lock held,
  // so it may deliver, or call back into this class, from any of its threads at any time.
  mutable std::mutex managerMutex_;
  std::shared_ptr<platform::LocationManager> manager_;  // guarded by managerMutex_

  mutable std::mutex mutex_;
  std::optional<platform::LocationFix> lastLocation_;         // guarded by mutex_
  double lastHeading_ = 0;                                    // guarded by mutex_
  std::optional<nlohmann::ordered_json> deviceLocationDict_;  // guarded by mutex_
  std::optional<int64_t> locationErrorCode_;                  // guarded by mutex_
};

}  // namespace zlm
