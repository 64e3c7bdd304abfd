// UTF-8 text: the one UTF-8 check of the library, and the few measures of text that the platform
// takes in its own units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zlm {

class ZLMUtf8 {
 public:
  // Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
  static bool isValid(std::string_view bytes);
  static bool isValid(const std::vector<uint8_t>& bytes) {
    return isValid(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // The length in UTF-16 code units, as the platform counts text: one per character, two for a
  // character above U+FFFF (a four-byte sequence).
  static size_t utf16Length(std::string_view text);
  // `text` without the white space and line breaks at either end: the characters of Unicode's
  // separator categories, tab, line feed to carriage return and U+0085. What is not valid UTF-8
  // is never taken off.
  static std::string_view trimmingWhitespaceAndNewlines(std::string_view text);
};

}  // namespace zlm
