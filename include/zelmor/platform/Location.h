// The location source. Linux has none, so the host (or a test) feeds fixes, headings and errors;
// the library only listens.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "zelmor/ZelmorExport.h"
#include "zelmor/platform/Clock.h"

namespace zlm::platform {

struct ZELMOR_EXPORT LocationFix {
  double latitude = 0;
  double longitude = 0;
  double altitude = 0;
  double horizontalAccuracy = 0;
  double verticalAccuracy = 0;
  WallTime timestamp;
  double speed = -1;  // metres per second; negative: invalid
};

struct ZELMOR_EXPORT HeadingReading {
  double trueHeading = 0;
  double magneticHeading = 0;
  double headingAccuracy = 0;  // negative: invalid
};

// Receives what a started manager delivers, on the thread that delivers it.
class ZELMOR_EXPORT LocationDelegate {
 public:
  virtual ~LocationDelegate() = default;
  virtual void didUpdateLocations(const std::vector<LocationFix>& fixes) = 0;
  virtual void didUpdateHeading(const HeadingReading& heading) = 0;
  virtual void didFailWithError(int64_t code) = 0;  // 1: access denied, 0: location unknown
};

enum LocationAuthorization : int {
  kLocationNotDetermined = 0,
  kLocationRestricted = 1,
  kLocationDenied = 2,
  kLocationAuthorizedAlways = 3,
  kLocationAuthorizedWhenInUse = 4,
};

// One listener of the location source.
class ZELMOR_EXPORT LocationManager {
 public:
  virtual ~LocationManager() = default;
  // The delegate is held weakly.
  virtual void setDelegate(std::weak_ptr<LocationDelegate> delegate) = 0;
  virtual void setDistanceFilterNone() = 0;
  virtual void setDesiredAccuracyBest() = 0;
  virtual void setHeadingFilter(double degrees) = 0;
  virtual void startUpdatingLocation() = 0;
  virtual void stopUpdatingLocation() = 0;
  virtual void startUpdatingHeading() = 0;
  virtual void stopUpdatingHeading() = 0;
};

class ZELMOR_EXPORT LocationProvider {
 public:
  virtual ~LocationProvider() = default;
  virtual bool locationServicesEnabled() = 0;
  virtual int authorizationStatus() = 0;
  virtual bool headingAvailable() = 0;
  virtual std::unique_ptr<LocationManager> makeManager() = 0;
};

// A location source fed by the host: what it delivers reaches every manager that is updating.
// Starts with services disabled and authorisation not determined, as a machine without a
// location source is.
class ZELMOR_EXPORT HostLocationProvider final
    : public LocationProvider,
      public std::enable_shared_from_this<HostLocationProvider> {
 public:
  bool locationServicesEnabled() override;
  int authorizationStatus() override;
  bool headingAvailable() override;
  std::unique_ptr<LocationManager> makeManager() override;

  void setServicesEnabled(bool enabled);
  void setAuthorizationStatus(int status);
  void setHeadingAvailable(bool available);
  // Delivered synchronously on the calling thread to managers updating locations (or headings).
  void deliverLocations(const std::vector<LocationFix>& fixes);
  void deliverHeading(const HeadingReading& heading);
  void deliverError(int64_t code);

  // How many managers are updating locations now; for tests.
  int updatingManagers();

 private:
  class Manager;
  friend class Manager;
  std::vector<std::shared_ptr<LocationDelegate>> listeners(bool heading);

  std::mutex mutex_;
  bool enabled_ = false;                 // guarded by mutex_
  int status_ = kLocationNotDetermined;  // guarded by mutex_
  bool heading_ = false;                 // guarded by mutex_
  std::vector<Manager*> managers_;       // guarded by mutex_
};

}  // namespace zlm::platform
