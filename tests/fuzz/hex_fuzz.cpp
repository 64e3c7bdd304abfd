// Hexadecimal texts: the reading of hex into text (Latin-1 above 0x7f, always valid UTF-8) and
// the writing of a text's UTF-16 units as hex.
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "Categories/ZLMBase64Additions.h"
#include "Categories/ZLMUtf8.h"
#include "support/FuzzHost.h"
#include "support/TestEnvironment.h"

using zlm::ZLMBase64Additions;
using zlm::fuzz::check;

namespace {

std::string hexOf(const std::string& bytes) {
  return zlm::test::toHex(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

bool allHex(const std::string& text) {
  for (const char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The code points of valid UTF-8 text, each of which must be below 256, as bytes.
std::string latin1Bytes(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    check((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size(), "a decoded byte is no Latin-1 letter");
    out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string decoded = ZLMBase64Additions::stringFromHex(text);
  check(zlm::ZLMUtf8::isValid(decoded), "hex gave text that is not UTF-8");
  const std::string pairs = text.substr(0, size - size % 2);
  if (allHex(pairs)) {
    std::string lower = pairs;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    check(hexOf(latin1Bytes(decoded)) == lower, "hex did not decode to its bytes");
  }
  const std::string hex = ZLMBase64Additions::stringToHex(text);
  check(hex.find_first_not_of("0123456789abcdef") == std::string::npos,
        "stringToHex wrote something other than lower-case hex digits");
  return 0;
}
