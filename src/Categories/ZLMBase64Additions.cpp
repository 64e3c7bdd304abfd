/*
 * Converts text to and from hexadecimal, hashes it, and forwards Base64 encoding to ZLMBase64. The
 * two hexadecimal directions work in different units: stringFromHex reads two-digit bytes through
 * hexValue, while stringToHex writes UTF-16 units made from the code points that nextCodePoint
 * yields. Malformed input is skipped or replaced, so neither direction reports an error.
 */
#include "Categories/ZLMBase64Additions.h"

#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "Categories/ZLMBase64.h"
#include "Categories/ZLMHex.h"
#include "Security/ZLMCommonDigest.h"

namespace zlm {

namespace {

// Takes both letter cases, unlike ZLMHex::digitValue, which refuses upper case.
std::optional<uint8_t> hexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// Decodes one code point of UTF-8 at `text[*pos]` and advances `*pos`; a byte that starts no
// well-formed sequence gives U+FFFD and advances by one.
char32_t nextCodePoint(const std::string& text, size_t* pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(*pos);
  size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    ++*pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    ++*pos;
    return 0xFFFD;
  }
  if (*pos + length > text.size()) {
    ++*pos;
    return 0xFFFD;
  }
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(*pos + i);
    if ((next & 0xC0) != 0x80) {
      // Moving by one byte, not by the expected length, lets the byte that broke the sequence be
      // read afresh: E2 41 gives U+FFFD and then "A".
      ++*pos;
      return 0xFFFD;
    }
    value = value << 6 | (next & 0x3F);
  }
  // The minimum catches overlong forms: C0 80 has the right shape but decodes to 0, below 0x80.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++*pos;
    return 0xFFFD;
  }
  *pos += length;
  return value;
}

}  // namespace

std::string ZLMBase64Additions::base64StringFromData(const std::vector<uint8_t>& data,
                                                     uint64_t /*length*/) {
  return ZLMBase64::base64forData(data);
}

std::string ZLMBase64Additions::stringFromHex(const std::string& text) {
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const std::optional<uint8_t> high = hexValue(text[i]);
    const std::optional<uint8_t> low = hexValue(text[i + 1]);
    // The index still moves by two, so later pairs keep their alignment: "4g41" gives "A".
    if (!high || !low) continue;
    const auto byte = static_cast<uint8_t>(*high << 4 | *low);
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
    } else {
      // Two-byte UTF-8 form: 0xE9 becomes C3 A9.
      out.push_back(static_cast<char>(0xC0 | byte >> 6));
      out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return out;
}

std::string ZLMBase64Additions::stringToHex(const std::string& text) {
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    const char32_t point = nextCodePoint(text, &pos);
    if (point < 0x10000) {
      out += fmt::format("{:x}", static_cast<uint32_t>(point));
    } else {
      // Surrogate pair: U+1F600 leaves offset 0xF600, whose upper bits give d83d and lower ten
      // bits de00.
      const uint32_t offset = static_cast<uint32_t>(point) - 0x10000;
      out += fmt::format("{:x}{:x}", 0xD800 + (offset >> 10), 0xDC00 + (offset & 0x3FF));
    }
  }
  return out;
}

std::string ZLMBase64Additions::sha256(const std::string& text) {
  const std::vector<uint8_t> bytes(text.c_str(), text.c_str() + std::strlen(text.c_str()));
  return ZLMHex::encode(ZLMCommonDigest::SHA256Hash(bytes));
}

}  // namespace zlm
