/*
 * Turns a JSON text into a Deployment, or into the first error met. The top-level function passes
 * the root object through small typed readers in a fixed order; each returns no error when its key
 * is absent or its value fits. Once an error is set, the remaining reads are skipped and the
 * partly filled value is dropped, so a caller gets a complete result or an error. Absent keys keep
 * the values a new Deployment starts with.
 */
#include "zelmor/Deployment.h"

#include <limits>

#include "Categories/ZLMJsonParser.h"

namespace zlm {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kDomain = "ZLMDeploymentErrorDomain";
constexpr int64_t kNotAnObject = -1;
constexpr int64_t kWrongType = -2;

Error deploymentError(int64_t code, const std::string& text) {
  return Error(kDomain, code, Json{{"NSLocalizedDescription", text}});
}

Error wrongType(const std::string& key, const char* expected) {
  // The key may be a dotted path, as in: Deployment value "pins.US.primary" must be a text.
  return deploymentError(kWrongType, "Deployment value \"" + key + "\" must be " + expected + ".");
}

// Each reader leaves `out` alone when the key is absent and reports a value of the wrong type.
std::optional<Error> readText(const Json& object, const std::string& key, std::string& out,
                              const std::string& path) {
  // The lookup uses the short key and the message the full path, which differ for nested values. A
  // key that is present with null is not absent: it fails the type test.
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (!it->is_string()) return wrongType(path, "a text");
  out = it->get<std::string>();
  return std::nullopt;
}

std::optional<Error> readInt32(const Json& object, const std::string& key, int32_t& out) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // True for signed and unsigned integers alike, but not for floating-point numbers, so 7.0 is
  // refused.
  if (!it->is_number_integer()) return wrongType(key, "a 32-bit integer");
  // Unsigned values above the signed range must not wrap when read as int64_t.
  if (it->is_number_unsigned() &&
      it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return wrongType(key, "a 32-bit integer");
  }
  const auto v = it->get<int64_t>();
  // Catches values below the range, such as -2147483649; an unsigned 2147483648 was already
  // refused above.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return wrongType(key, "a 32-bit integer");
  }
  out = static_cast<int32_t>(v);
  return std::nullopt;
}

std::optional<Error> readUInt64(const Json& object, const std::string& key, uint64_t& out) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (!it->is_number_integer()) return wrongType(key, "an unsigned 64-bit integer");
  // Only a value stored as signed can be negative. Without this test -1 would be read as
  // 18446744073709551615.
  if (!it->is_number_unsigned() && it->get<int64_t>() < 0) {
    return wrongType(key, "an unsigned 64-bit integer");
  }
  out = it->get<uint64_t>();
  return std::nullopt;
}

std::optional<Error> readPins(const Json& pins, const std::string& center, DataCenterPins& out) {
  auto it = pins.find(center);
  if (it == pins.end()) return std::nullopt;
  const std::string path = "pins." + center;
  if (!it->is_object()) return wrongType(path, "an object");
  // The primary pin is written before the backup is examined, so an error may leave half a pair in
  // `out`; the caller then discards the whole Deployment.
  if (auto e = readText(*it, "primary", out.primary, path + ".primary")) return e;
  return readText(*it, "backup", out.backup, path + ".backup");
}

}  // namespace

Result<Deployment> Deployment::fromJson(std::string_view json) {
  // A failed parse becomes JSON null, which is no object, so broken text and a valid array or
  // number give the same error.
  const Json root = ZLMJsonParser::parse(json).value_or(Json());
  if (!root.is_object()) {
    return Result<Deployment>::failure(
        deploymentError(kNotAnObject, "The deployment text is not a JSON object."));
  }

  Deployment d;
  std::optional<Error> error;
  // Keys this version does not know (the test service also writes its CA file) are ignored.
  if (!error) error = readText(root, "baseUrlUS", d.baseUrlUS, "baseUrlUS");
  if (!error) error = readText(root, "baseUrlEU", d.baseUrlEU, "baseUrlEU");
  if (!error) error = readText(root, "baseUrlAUS", d.baseUrlAUS, "baseUrlAUS");
  if (!error) {
    // Missing pins are accepted, but a "pins" value of another type is an error, as is a region
    // inside it that is no object.
    if (auto it = root.find("pins"); it != root.end()) {
      if (!it->is_object()) {
        error = wrongType("pins", "an object");
      } else {
        error = readPins(*it, "US", d.pinsUS);
        if (!error) error = readPins(*it, "EU", d.pinsEU);
        if (!error) error = readPins(*it, "AUS", d.pinsAUS);
      }
    }
  }
  if (!error) error = readInt32(root, "seedM", d.seedM);
  if (!error) error = readInt32(root, "seedB", d.seedB);
  if (!error) error = readUInt64(root, "seedD", d.seedD);
  if (!error) {
    error = readText(root, "sdkBundleIdentifier", d.sdkBundleIdentifier, "sdkBundleIdentifier");
  }
  if (!error) error = readText(root, "sdkVersion", d.sdkVersion, "sdkVersion");
  if (!error) error = readText(root, "sdkBuild", d.sdkBuild, "sdkBuild");
  if (!error) error = readText(root, "logPasswordWord", d.logPasswordWord, "logPasswordWord");

  if (error) return Result<Deployment>::failure(std::move(*error));
  return Result<Deployment>::success(std::move(d));
}

}  // namespace zlm
