/*
 * Writes bytes as hexadecimal in either letter case, but reads back lower case only, with
 * digitValue judging each character.
 */
#include "Categories/ZLMHex.h"

namespace zlm {

const char* ZLMHex::digitsOf(Letters letters) {
  return letters == Letters::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
}

std::string ZLMHex::encode(const uint8_t* data, size_t size, Letters letters) {
  std::string out;
  out.reserve(size * 2);
  append(data, size, out, letters);
  return out;
}

int ZLMHex::digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::vector<uint8_t>> ZLMHex::decode(std::string_view text) {
  // An even length also keeps the read of the second digit inside the text.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = digitValue(text[i]);
    const int low = digitValue(text[i + 1]);
    // One bad digit rejects the whole text, so no partial result is returned.
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return out;
}

}  // namespace zlm
