// Base64url without padding, against coreutils' basenc.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "JWE/JWEBase64Url.h"
#include "support/TestEnvironment.h"

namespace zlm {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(JWEBase64Url, EncodesAsBasencWithoutPadding) {
  const std::vector<Bytes> inputs = {
      {}, {0x00}, {0xfb}, {0xff, 0xff}, {0xfb, 0xef, 0xbe}, {0x3e, 0x3f, 0xfe, 0xff}, Bytes(256, 0),
  };
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  std::vector<Bytes> cases = inputs;
  cases.push_back(all);
  for (const auto& input : cases) {
    int status = -1;
    std::string expected = test::runCommand("basenc --base64url -w0",
                                            std::string(input.begin(), input.end()), &status);
    ASSERT_EQ(status, 0);
    while (!expected.empty() && expected.back() == '=') expected.pop_back();
    EXPECT_EQ(JWEBase64Url::encode(input), expected) << test::toHex(input);
    EXPECT_EQ(JWEBase64Url::decode(expected), input) << expected;
  }
}

TEST(JWEBase64Url, DecodesOnlyTheCanonicalUnpaddedSpelling) {
  const char* refused[] = {
      "QQ==",        // padding
      "QQ=",  "+w",  // standard alphabet
      "/w",   "Q",   // a lone character codes no byte
      "QR",          // unused bits set: "QQ" is the spelling of 0x41
      "QUJ",         // ditto: "QUI" is the spelling of "AB"
      "QU I", "QU\nI", "QUI\xc3\xa9",
  };
  for (const char* text : refused) EXPECT_FALSE(JWEBase64Url::decode(text)) << text;
  EXPECT_EQ(JWEBase64Url::decode(""), Bytes{});
  EXPECT_EQ(JWEBase64Url::decode("QUI"), (Bytes{'A', 'B'}));
  EXPECT_EQ(JWEBase64Url::decode("-_8"), (Bytes{0xfb, 0xff}));
}

}  // namespace
}  // namespace zlm
