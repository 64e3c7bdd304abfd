// The one reading of JSON text that comes from outside the process (service answers, tokens,
// the host's files and the library's own stored records) and the measure of JSON values that the
// host hands in. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelmor/SecretBytes.h"

namespace zlm {

class ZLMJsonParser {
 public:
  // The deepest nesting of objects and arrays that is read. Copying, comparing, cleaning and
  // printing a JSON value all recurse once per level, so a value nested deeper than this never
  // enters the library.
  static constexpr size_t kMaxDepth = 64;

  // The one JSON value that `text` holds. None when the text is not JSON (bad syntax, bytes that
  // are not UTF-8 inside a string, anything after the value) or nests deeper than kMaxDepth;
  // then `why`, when given, receives the reason as text.
  static std::optional<nlohmann::ordered_json> parse(std::string_view text,
                                                     std::string* why = nullptr);
  static std::optional<nlohmann::ordered_json> parse(const std::vector<uint8_t>& bytes,
                                                     std::string* why = nullptr) {
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), why);
  }

  // A member of the top-level object whose text is a secret (an onboard push's "sid").
  struct SecretMember {
    std::string_view key;
    std::string_view placeholder;      // what the value shows in its place
    std::optional<SecretBytes> value;  // set by parse: the member's text, when it has one
  };
  // The same reading, except that the text of `secret.key` in the top-level object goes straight
  // into `secret.value` (the parser's scratch copy wiped) and the value shows
  // `secret.placeholder` instead, so the secret is in no text of the library's. A member of that
  // name that is no text, or one nested deeper, is read as any other. A refused text leaves
  // `secret.value` none.
  static std::optional<nlohmann::ordered_json> parse(std::string_view text, SecretMember& secret,
                                                     std::string* why = nullptr);

  // Whether `value` nests objects and arrays at most `levels` deep (a value that is neither
  // nests 0 levels, as the parser counts). For values that did not come through parse(), such as
  // the host's: measured without recursion and given up at the first level too many, so a value
  // of any depth is measured in little time and stack before anything copies, prints or walks it.
  static bool nestsWithin(const nlohmann::ordered_json& value, size_t levels = kMaxDepth);
};

}  // namespace zlm
