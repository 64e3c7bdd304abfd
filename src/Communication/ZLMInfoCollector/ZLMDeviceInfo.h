// The device part of the device context: identifier for vendor, model name, device name, system
// name and version, language and screen size, as texts.
#pragma once

#include <string>
#include <utility>

namespace zlm {

class ZLMDeviceInfo {
 public:
  // Reads every field from the environment's device and locale, synchronously on the caller's
  // thread. Never fails: a missing identifier for vendor reads "(null)".
  ZLMDeviceInfo();

  const std::string& hardwareId() const { return hardwareId_; }
  void setHardwareId(std::string v) { hardwareId_ = std::move(v); }
  const std::string& deviceModel() const { return deviceModel_; }
  void setDeviceModel(std::string v) { deviceModel_ = std::move(v); }
  const std::string& deviceName() const { return deviceName_; }
  void setDeviceName(std::string v) { deviceName_ = std::move(v); }
  const std::string& deviceSystemName() const { return deviceSystemName_; }
  void setDeviceSystemName(std::string v) { deviceSystemName_ = std::move(v); }
  const std::string& deviceSystemVersion() const { return deviceSystemVersion_; }
  void setDeviceSystemVersion(std::string v) { deviceSystemVersion_ = std::move(v); }
  const std::string& language() const { return language_; }
  void setLanguage(std::string v) { language_ = std::move(v); }
  const std::string& screenSize() const { return screenSize_; }
  void setScreenSize(std::string v) { screenSize_ = std::move(v); }

  // The leading number of a version text, read as single precision as the platform's text-to-
  // float conversion does: "12.2" is 12.2, "9.3.5" is 9.3, text without a leading number is 0.
  static float leadingFloat(const std::string& text);

 private:
  std::string hardwareId_;
  std::string deviceModel_;
  std::string deviceName_;
  std::string deviceSystemName_;
  std::string deviceSystemVersion_;
  std::string language_;
  std::string screenSize_;
};

}  // namespace zlm
