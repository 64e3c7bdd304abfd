// Whole numbers as the service and the host's backend send them: a JSON number or the text of
// one. The one reading of such values in the library, so every field takes the same forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zlm {

class ZLMIntegerValue {
 public:
  // An optional sign and decimal digits, the whole text, within 64 bits; none otherwise.
  static std::optional<int64_t> fromText(std::string_view text);
  // An integer number within 64 bits, a float without a fraction, or a text as fromText reads
  // it; none for anything else (booleans, fractions, lists, other texts).
  static std::optional<int64_t> fromJson(const nlohmann::ordered_json& value);
};

}  // namespace zlm
