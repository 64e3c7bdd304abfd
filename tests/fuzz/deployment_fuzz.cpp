// Deployment JSON, as a deployment tool or the test service writes it: what reads writes back
// to the same values.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/FuzzHost.h"
#include "zelmor/Deployment.h"

using zlm::Deployment;
using zlm::fuzz::check;

namespace {

nlohmann::ordered_json pinsJson(const zlm::DataCenterPins& pins) {
  return {{"primary", pins.primary}, {"backup", pins.backup}};
}

// The document of every value, in the keys that fromJson reads.
std::string documentOf(const Deployment& d) {
  const nlohmann::ordered_json document = {
      {"baseUrlUS", d.baseUrlUS},
      {"baseUrlEU", d.baseUrlEU},
      {"baseUrlAUS", d.baseUrlAUS},
      {"pins",
       {{"US", pinsJson(d.pinsUS)}, {"EU", pinsJson(d.pinsEU)}, {"AUS", pinsJson(d.pinsAUS)}}},
      {"seedM", d.seedM},
      {"seedB", d.seedB},
      {"seedD", d.seedD},
      {"sdkBundleIdentifier", d.sdkBundleIdentifier},
      {"sdkVersion", d.sdkVersion},
      {"sdkBuild", d.sdkBuild},
      {"logPasswordWord", d.logPasswordWord},
  };
  return document.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const zlm::Result<Deployment> read = Deployment::fromJson(text);
  check(read.value.has_value() != read.error.has_value(), "neither a value nor an error");
  if (!read.value) return 0;
  const std::string document = documentOf(*read.value);
  const zlm::Result<Deployment> again = Deployment::fromJson(document);
  check(again.value.has_value(), "the values read do not read back");
  check(documentOf(*again.value) == document, "the values read back differently");
  return 0;
}
