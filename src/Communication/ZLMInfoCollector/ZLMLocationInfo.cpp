/*
 * Turns one reading of the shared location service into texts that getInfoCollectorString later
 * writes out without asking the service again; a fix wins over an error code.
 */
#include "Communication/ZLMInfoCollector/ZLMLocationInfo.h"

#include <chrono>

#include "Communication/ZLMInfoCollector/ZLMInfoCollector.h"
#include "Utilities/ZLMLocationServices.h"
#include "zelmor/platform/Environment.h"

namespace zlm {

ZLMLocationInfo::ZLMLocationInfo() {
  const auto& service = ZLMLocationServices::shared();
  const auto object = service.getDeviceLocationObject();
  const double heading = service.getDeviceHeading();
  if (object.fix) {
    const auto& fix = *object.fix;
    const auto g = ZLMInfoCollector::formatNumber;
    // Six significant digits remain, so -122.419416 becomes "-122.419".
    longitude_ = g(fix.longitude);
    latitude_ = g(fix.latitude);
    altitude_ = g(fix.altitude);
    horizontalAccuracy_ = g(fix.horizontalAccuracy);
    altitudeAccuracy_ = g(fix.verticalAccuracy);
    heading_ = g(heading);
    // From metres per second: 10 gives "36", and a negative speed keeps its sign.
    speedInKph_ = g(fix.speed * 3.6);
    // Wall time can be set back, so the age can come out negative.
    const auto age = platform::Environment::shared().clock()->wallNow() - fix.timestamp;
    timeStmp_ = g(std::chrono::duration<double>(age).count());
  } else if (object.errorCode) {
    locationErrorCode_ = std::to_string(*object.errorCode);
  } else {
    locationErrorCode_ = "999";
  }
}

}  // namespace zlm
