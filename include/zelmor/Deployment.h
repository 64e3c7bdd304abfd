// What a deployment of the library decides: where the service is, which keys it pins, and the
// constants it shares with the service. The host sets it before start-up; the library reads no
// environment variable or file for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelmor/ZLMError.h"
#include "zelmor/ZelmorExport.h"

namespace zlm {

// The Base64 texts of the DER SubjectPublicKeyInfo of the two keys pinned for one data center.
struct ZELMOR_EXPORT DataCenterPins {
  std::string primary;
  std::string backup;
};

struct ZELMOR_EXPORT Deployment {
  // Base URLs (an https origin, no trailing slash) of the three regional endpoints.
  std::string baseUrlUS;
  std::string baseUrlEU;
  std::string baseUrlAUS;

  DataCenterPins pinsUS;
  DataCenterPins pinsEU;
  DataCenterPins pinsAUS;

  // The passcode seed-mixing constants; the service derives seeds with the same values.
  int32_t seedM = 0;
  int32_t seedB = 0;
  uint64_t seedD = 0;

  // The library's own bundle: names its private user-defaults suite and its version texts.
  std::string sdkBundleIdentifier = "com.zelmor.sdk";
  std::string sdkVersion = "1.0.0";
  std::string sdkBuild = "1";

  // The fixed word mixed into the device-bound password of log records and organisation data.
  // Every version that must read data already stored has to use the same word.
  std::string logPasswordWord = "ZLMSecurityLogs";

  // Reads the JSON object that a deployment tool (or the local test service) writes. Keys:
  // "baseUrlUS", "baseUrlEU", "baseUrlAUS", "pins" {"US"|"EU"|"AUS": {"primary","backup"}},
  // "seedM", "seedB", "seedD", "sdkBundleIdentifier", "sdkVersion", "sdkBuild",
  // "logPasswordWord". Missing keys keep their defaults. Fails on text that is not a JSON object
  // or on a value of the wrong type.
  static Result<Deployment> fromJson(std::string_view json);
};

}  // namespace zlm
