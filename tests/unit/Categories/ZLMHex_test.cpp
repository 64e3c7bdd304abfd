/*
 * Checks hexadecimal encoding against the od tool over all byte values, and decoding as a strict
 * reader of lower-case digit pairs.
 */
#include "Categories/ZLMHex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "support/TestEnvironment.h"

namespace zlm {
namespace {

// Every byte value, encoded by coreutils' od, which shares no code with ours.
TEST(ZLMHexTest, EncodesEveryByteAsOdDoes) {
  std::vector<uint8_t> all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  std::string peer = test::run("od -An -v -tx1", std::string(all.begin(), all.end()));
  // od puts blanks between the bytes and breaks its lines; without them 256 bytes leave 512
  // digits.
  peer.erase(std::remove_if(peer.begin(), peer.end(), [](char c) { return std::isspace(c); }),
             peer.end());
  ASSERT_EQ(peer.size(), 512u);
  EXPECT_EQ(ZLMHex::encode(all), peer);
  std::string upper = peer;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(ZLMHex::encode(all, ZLMHex::Letters::kUpper), upper);
  // The explicit length keeps the leading zero byte, at which a plain C string would end.
  EXPECT_EQ(ZLMHex::encode(std::string_view("\x00\xff", 2)), "00ff");
  EXPECT_EQ(ZLMHex::encode(std::vector<uint8_t>{}), "");
  EXPECT_EQ(ZLMHex::decode(peer), all);
}

// Upper case is refused although encode writes it on request.
TEST(ZLMHexTest, DecodesOnlyWhatItEncodes) {
  EXPECT_EQ(ZLMHex::decode(""), std::vector<uint8_t>{});
  EXPECT_EQ(ZLMHex::decode("0a1b"), (std::vector<uint8_t>{0x0a, 0x1b}));
  for (const char* text : {"0", "abc", "0A", "0g", " 0a", "0a ", "0x0a", "-1"}) {
    EXPECT_EQ(ZLMHex::decode(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace zlm
