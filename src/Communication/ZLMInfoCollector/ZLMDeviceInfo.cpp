#include "Communication/ZLMInfoCollector/ZLMDeviceInfo.h"

#include <cctype>
#include <charconv>

#include "Communication/ZLMInfoCollector/ZLMInfoCollector.h"
#include "Helpers/ZLMHelperFunctions.h"
#include "zelmor/platform/Environment.h"

namespace zlm {

ZLMDeviceInfo::ZLMDeviceInfo() {
  auto device = platform::Environment::shared().device();
  hardwareId_ = device->identifierForVendor().value_or("(null)");
  deviceModel_ = ZLMHelperFunctions::platformNiceString();
  deviceName_ = device->name();
  deviceSystemName_ = "iOS";
  deviceSystemVersion_ = ZLMInfoCollector::formatNumber(leadingFloat(device->systemVersion()));
  language_ = ZLMHelperFunctions::getLocaleString();
  // Height first, as the service has always received it.
  const auto screen = device->screenSize();
  screenSize_ = ZLMInfoCollector::formatNumber(screen.height) + "x" +
                ZLMInfoCollector::formatNumber(screen.width);
}

float ZLMDeviceInfo::leadingFloat(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  const size_t numberStart = i < text.size() && text[i] == '-' ? i + 1 : i;
  // Only a digit or a decimal point starts a number here; "inf" and "nan" do not.
  if (numberStart >= text.size() ||
      !(std::isdigit(static_cast<unsigned char>(text[numberStart])) || text[numberStart] == '.')) {
    return 0;
  }
  float value = 0;
  // from_chars ignores the locale, so a decimal comma locale cannot turn 12.2 into 12.
  const auto result = std::from_chars(text.data() + i, text.data() + text.size(), value);
  return result.ec == std::errc() ? value : 0;
}

}  // namespace zlm
