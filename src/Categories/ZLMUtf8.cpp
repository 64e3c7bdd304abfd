#include "Categories/ZLMUtf8.h"

#include <optional>

namespace zlm {
namespace {

struct CodePoint {
  uint32_t value = 0;
  size_t length = 0;  // bytes
};

// The character of the strict UTF-8 sequence that starts at `i`; none when none does.
std::optional<CodePoint> decodeAt(std::string_view text, size_t i) {
  const auto byte = [&text](size_t at) { return static_cast<uint8_t>(text[at]); };
  const uint8_t lead = byte(i);
  CodePoint point;
  uint32_t minimum = 0;
  if (lead < 0x80) {
    return CodePoint{lead, 1};
  } else if ((lead & 0xE0) == 0xC0) {
    point = {lead & 0x1Fu, 2}, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    point = {lead & 0x0Fu, 3}, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    point = {lead & 0x07u, 4}, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - i < point.length) return std::nullopt;
  for (size_t k = 1; k < point.length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    point.value = point.value << 6 | (byte(i + k) & 0x3Fu);
  }
  if (point.value < minimum || point.value > 0x10FFFF ||
      (point.value >= 0xD800 && point.value <= 0xDFFF)) {
    return std::nullopt;
  }
  return point;
}

bool isWhitespaceOrNewline(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool ZLMUtf8::isValid(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const std::optional<CodePoint> point = decodeAt(text, i);
    if (!point) return false;
    i += point->length;
  }
  return true;
}

size_t ZLMUtf8::utf16Length(std::string_view text) {
  size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    units += byte >= 0xF0 ? 2 : 1;        // four-byte sequences need a surrogate pair
  }
  return units;
}

std::string_view ZLMUtf8::trimmingWhitespaceAndNewlines(std::string_view text) {
  while (!text.empty()) {
    const std::optional<CodePoint> first = decodeAt(text, 0);
    if (!first || !isWhitespaceOrNewline(first->value)) break;
    text.remove_prefix(first->length);
  }
  while (!text.empty()) {
    // The last character starts at most three continuation bytes before the end.
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const std::optional<CodePoint> last = decodeAt(text, start);
    if (!last || start + last->length != text.size() || !isWhitespaceOrNewline(last->value)) break;
    text.remove_suffix(last->length);
  }
  return text;
}

}  // namespace zlm
