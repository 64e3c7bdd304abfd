// The device context text of the meta header: the device, its last known location and its
// network, gathered when the collector is made and written as an old-style property list.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "Communication/ZLMInfoCollector/ZLMDeviceInfo.h"
#include "Communication/ZLMInfoCollector/ZLMLocationInfo.h"
#include "Communication/ZLMInfoCollector/ZLMNetworkInfo.h"

namespace zlm {

class ZLMInfoCollector {
 public:
  // Makes the device, location and network collectors, in that order; every platform read
  // happens here, synchronously on the caller's thread (the operation queue's, for requests).
  ZLMInfoCollector();

  const ZLMDeviceInfo& deviceInfo() const { return *deviceInfo_; }
  void setDeviceInfo(std::shared_ptr<ZLMDeviceInfo> v) { deviceInfo_ = std::move(v); }
  const ZLMLocationInfo& locationInfo() const { return *locationInfo_; }
  void setLocationInfo(std::shared_ptr<ZLMLocationInfo> v) { locationInfo_ = std::move(v); }
  const ZLMNetworkInfo& networkInfo() const { return *networkInfo_; }
  void setNetworkInfo(std::shared_ptr<ZLMNetworkInfo> v) { networkInfo_ = std::move(v); }

  // {deviceInfo, locationInfo, networkInfo} as description() writes it. Reads only the stored
  // fields, so every call gives the same text.
  std::string getInfoCollectorString() const;

  // "%g" of `value` (six significant digits, no trailing zeros, exponent form below 1e-4 and
  // from 1e6), always with a decimal point, whatever the process's locale.
  static std::string formatNumber(double value);
  // The old-style property-list text of a dictionary whose values are texts or dictionaries:
  // "{", one `key = value;` line per entry in ascending byte order of the keys, nested
  // dictionaries four spaces deeper, "}". A key or value that is not one or more ASCII letters
  // and digits is quoted and escaped, so no text can break out of its entry.
  static std::string description(const nlohmann::ordered_json& dictionary);

 private:
  std::shared_ptr<ZLMDeviceInfo> deviceInfo_;
  std::shared_ptr<ZLMLocationInfo> locationInfo_;
  std::shared_ptr<ZLMNetworkInfo> networkInfo_;
};

}  // namespace zlm
