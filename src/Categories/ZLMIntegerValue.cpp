/*
 * Reads a whole number from text or from a JSON value, with JSON strings passed on to fromText;
 * whatever does not fit int64_t exactly gives none.
 */
#include "Categories/ZLMIntegerValue.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace zlm {

std::optional<int64_t> ZLMIntegerValue::fromText(std::string_view text) {
  // std::from_chars accepts a leading minus but no plus.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters, as in "12a"; the error check covers overflow.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<int64_t> ZLMIntegerValue::fromJson(const nlohmann::ordered_json& value) {
  // Tested first because is_number_integer is also true for unsigned values, and 2^63 would turn
  // negative there.
  if (value.is_number_unsigned()) {
    const auto number = value.get<uint64_t>();
    if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Below 2^63 with room to spare, so the conversion is exact and defined.
    if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) >= 9.0e18) {
      return std::nullopt;
    }
    return static_cast<int64_t>(number);
  }
  if (value.is_string()) return fromText(value.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace zlm
