#include "Communication/ZLMInfoCollector/ZLMInfoCollector.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace zlm {
namespace {

bool isPlain(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// The next code point of UTF-8 `text` at `i`, advancing `i`; U+FFFD for a byte that does not
// start a well-formed sequence (which then counts as one byte).
uint32_t nextCodePoint(const std::string& text, size_t& i) {
  const auto byte = [&text](size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  uint32_t cp = 0;
  uint32_t min = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  }
  if (length == 0 || i + length > text.size()) {
    ++i;
    return 0xFFFD;
  }
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += length;
  return cp;
}

// Texts from the outside world (a device name, an SSID, a carrier name) end up here. Written
// bare they could carry "; key = value" or a line break and forge entries of their own, so
// everything but plain letters and digits is quoted, and inside the quotes backslash, double
// quote, control characters and non-ASCII characters are escaped as the platform does (\\, \",
// \n, \t, \Uxxxx per UTF-16 unit). The result is pure ASCII.
std::string quoted(const std::string& text) {
  if (isPlain(text)) return text;
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const uint32_t cp = nextCodePoint(text, i);
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      out += fmt::format("\\U{:04x}", cp);
    } else {
      const uint32_t v = cp - 0x10000;
      out += fmt::format("\\U{:04x}\\U{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
  return out;
}

void describe(const nlohmann::ordered_json& dictionary, size_t level, std::string& out) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : dictionary.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  const std::string indent((level + 1) * 4, ' ');
  out += "{\n";
  for (const auto& key : keys) {
    const auto& value = dictionary.at(key);
    out += indent + quoted(key) + " = ";
    if (value.is_object()) {
      describe(value, level + 1, out);
    } else {
      out += quoted(value.is_string() ? value.get<std::string>() : value.dump());
    }
    out += ";\n";
  }
  out += std::string(level * 4, ' ') + "}";
}

}  // namespace

ZLMInfoCollector::ZLMInfoCollector()
    : deviceInfo_(std::make_shared<ZLMDeviceInfo>()),
      locationInfo_(std::make_shared<ZLMLocationInfo>()),
      networkInfo_(std::make_shared<ZLMNetworkInfo>()) {}

std::string ZLMInfoCollector::getInfoCollectorString() const {
  using Json = nlohmann::ordered_json;
  const auto& d = *deviceInfo_;
  Json device = {{"hardwareId", d.hardwareId()},
                 {"deviceModel", d.deviceModel()},
                 {"deviceName", d.deviceName()},
                 {"deviceSystemName", d.deviceSystemName()},
                 {"deviceSystemVersion", d.deviceSystemVersion()},
                 {"language", d.language()},
                 {"screenSize", d.screenSize()}};

  const auto& l = *locationInfo_;
  Json location = Json::object();
  if (l.locationErrorCode()) {
    location["locationErrorCode"] = *l.locationErrorCode();
  } else {
    const std::pair<const char*, const std::optional<std::string>*> fields[] = {
        {"longitude", &l.longitude()},
        {"latitude", &l.latitude()},
        {"altitude", &l.altitude()},
        {"horizontalAccuracy", &l.horizontalAccuracy()},
        {"altitudeAccuracy", &l.altitudeAccuracy()},
        {"heading", &l.heading()},
        {"speedInKph", &l.speedInKph()},
        {"timeStmp", &l.timeStmp()},
    };
    // A collector filled by hand may lack a fix field; an empty text keeps the entry's shape.
    for (const auto& [key, value] : fields) location[key] = value->value_or("");
  }

  const auto& n = *networkInfo_;
  Json network = {{"activeNetwork", n.activeNetwork()}, {"bSSID", n.bssid()}, {"ssid", n.ssid()},
                  {"ipAddress", n.ipAddress()},         {"mcc", n.mcc()},     {"mnc", n.mnc()},
                  {"carrierName", n.carrierName()}};

  return description(Json{{"deviceInfo", std::move(device)},
                          {"locationInfo", std::move(location)},
                          {"networkInfo", std::move(network)}});
}

std::string ZLMInfoCollector::formatNumber(double value) {
  // fmt never consults the locale unless asked to, unlike printf, whose %g writes a decimal
  // comma under a locale such as de_DE.
  return fmt::format("{:g}", value);
}

std::string ZLMInfoCollector::description(const nlohmann::ordered_json& dictionary) {
  std::string out;
  describe(dictionary, 0, out);
  return out;
}

}  // namespace zlm
