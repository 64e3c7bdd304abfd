// The UTF-8 measures: the white space that trimming takes off, against Python's Unicode
// database, and lengths in UTF-16 units.
#include "Categories/ZLMUtf8.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "support/TestEnvironment.h"

namespace zlm {
namespace {

std::string utf8(uint32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

TEST(ZLMUtf8, TrimmingTakesOffSeparatorsAndLineBreaksOfEveryCharacter) {
  // The separators (categories Zs, Zl, Zp), tab to carriage return and U+0085, by Python's
  // Unicode database.
  const std::string listed = test::run(
      "/usr/bin/python3 -c 'import unicodedata as u\n"
      "for c in range(0x110000):\n"
      "    if u.category(chr(c))[0] == \"Z\" or 9 <= c <= 13 or c == 0x85: print(c)'");
  std::set<uint32_t> expected;
  std::istringstream lines(listed);
  for (uint32_t c; lines >> c;) expected.insert(c);
  ASSERT_GE(expected.size(), 25u);

  std::set<uint32_t> trimmed;
  for (uint32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string character = utf8(c);
    const std::string text = character + character + "x" + character;
    const std::string_view result = ZLMUtf8::trimmingWhitespaceAndNewlines(text);
    if (result == "x") {
      trimmed.insert(c);
    } else {
      EXPECT_EQ(result, text) << "U+" << std::hex << c;
    }
  }
  EXPECT_EQ(trimmed, expected);
}

TEST(ZLMUtf8, TrimmingStopsAtWhatIsNotText) {
  const struct {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"", ""},
      {" \n ", ""},
      {" a b ", "a b"},
      // A lone continuation byte, a cut sequence and an overlong space are not white space.
      {"\x80 a \x80", "\x80 a \x80"},
      {" a \xE2\x80", "a \xE2\x80"},
      {"\xC0\xA0 a", "\xC0\xA0 a"},
      {"\xE2\x80\xA8\xE2\x80\xA8", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZLMUtf8::trimmingWhitespaceAndNewlines(c.text), c.trimmed) << c.text;
  }
}

TEST(ZLMUtf8, LengthsCountUtf16Units) {
  EXPECT_EQ(ZLMUtf8::utf16Length(""), 0u);
  EXPECT_EQ(ZLMUtf8::utf16Length("abc"), 3u);
  EXPECT_EQ(ZLMUtf8::utf16Length("\xC3\xA9\xE2\x98\x83"), 2u);
  EXPECT_EQ(ZLMUtf8::utf16Length("\xF0\x9F\x94\x91"), 2u);  // a surrogate pair
}

}  // namespace
}  // namespace zlm
