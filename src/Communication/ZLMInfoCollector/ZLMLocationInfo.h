// The location part of the device context: the last accepted fix with its heading, speed and
// age, or the location service's error code.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace zlm {

class ZLMLocationInfo {
 public:
  // Reads ZLMLocationServices::shared() and the environment's clock, synchronously on the
  // caller's thread. With a fix the eight fix fields are set and locationErrorCode is none;
  // otherwise only locationErrorCode is set: the service's error code, or "999" when it has
  // none (location updates never started).
  ZLMLocationInfo();

  const std::optional<std::string>& longitude() const { return longitude_; }
  void setLongitude(std::optional<std::string> v) { longitude_ = std::move(v); }
  const std::optional<std::string>& latitude() const { return latitude_; }
  void setLatitude(std::optional<std::string> v) { latitude_ = std::move(v); }
  const std::optional<std::string>& altitude() const { return altitude_; }
  void setAltitude(std::optional<std::string> v) { altitude_ = std::move(v); }
  const std::optional<std::string>& horizontalAccuracy() const { return horizontalAccuracy_; }
  void setHorizontalAccuracy(std::optional<std::string> v) { horizontalAccuracy_ = std::move(v); }
  const std::optional<std::string>& altitudeAccuracy() const { return altitudeAccuracy_; }
  void setAltitudeAccuracy(std::optional<std::string> v) { altitudeAccuracy_ = std::move(v); }
  const std::optional<std::string>& heading() const { return heading_; }
  void setHeading(std::optional<std::string> v) { heading_ = std::move(v); }
  const std::optional<std::string>& speedInKph() const { return speedInKph_; }
  void setSpeedInKph(std::optional<std::string> v) { speedInKph_ = std::move(v); }
  // Seconds from the fix's time stamp to now.
  const std::optional<std::string>& timeStmp() const { return timeStmp_; }
  void setTimeStmp(std::optional<std::string> v) { timeStmp_ = std::move(v); }
  const std::optional<std::string>& locationErrorCode() const { return locationErrorCode_; }
  void setLocationErrorCode(std::optional<std::string> v) { locationErrorCode_ = std::move(v); }

 private:
  std::optional<std::string> longitude_;
  std::optional<std::string> latitude_;
  std::optional<std::string> altitude_;
  std::optional<std::string> horizontalAccuracy_;
  std::optional<std::string> altitudeAccuracy_;
  std::optional<std::string> heading_;
  std::optional<std::string> speedInKph_;
  std::optional<std::string> timeStmp_;
  std::optional<std::string> locationErrorCode_;
};

}  // namespace zlm
