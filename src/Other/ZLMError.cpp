/*
 * Renders an error as text in the platform's style: domain, code, quoted description, then the
 * user info and the underlying error in braces. The full form calls itself for the underlying
 * error, so a chain of errors nests.
 */
#include "zelmor/ZLMError.h"

namespace zlm {
namespace {

constexpr const char* kDescriptionKey = "NSLocalizedDescription";

// Texts appear bare, as the platform prints them inside an error's description; anything else
// keeps its JSON form.
std::string renderValue(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

}  // namespace

std::string Error::localizedDescription() const {
  if (userInfo.is_object()) {
    auto it = userInfo.find(kDescriptionKey);
    // A missing or non-text description gives an empty string, so the full form then shows an
    // empty pair of quotes.
    if (it != userInfo.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

std::string Error::description() const {
  std::string out = "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" +
                    localizedDescription() + "\"";
  const bool hasEntries = userInfo.is_object() && !userInfo.empty();
  if (!hasEntries && !underlying) return out;

  out += " UserInfo={";
  bool first = true;
  // Shared by both kinds of entry, so the comma is right even when only an underlying error
  // exists.
  auto separate = [&] {
    if (!first) out += ", ";
    first = false;
  };
  if (userInfo.is_object()) {
    for (const auto& [key, value] : userInfo.items()) {
      separate();
      out += key + "=" + renderValue(value);
    }
  }
  if (underlying) {
    separate();
    out += "NSUnderlyingError={" + underlying->description() + "}";
  }
  out += "}";
  return out;
}

}  // namespace zlm
