#include "Categories/ZLMBase64Additions.h"

#include <gtest/gtest.h>

namespace zlm {
namespace {

TEST(ZLMBase64AdditionsTest, StringFromHexReadsPairsFromTheStart) {
  const std::pair<std::string, std::string> cases[] = {
      {"617070726f7665", "approve"},
      {"5a4c4d5244416374697661746564", "ZLMRDActivated"},
      {"4A4b", "JK"},   // either case
      {"41424", "AB"},  // an odd last digit is ignored
      {"", ""},
      {"4", ""},
      {"41zz42", "AB"},    // a pair that is not hexadecimal gives nothing
      {"e9", "\xC3\xA9"},  // high bytes come out as valid UTF-8 (Latin-1)
      {"00", std::string(1, '\0')},
  };
  for (const auto& [hex, text] : cases) {
    SCOPED_TRACE(hex);
    EXPECT_EQ(ZLMBase64Additions::stringFromHex(hex), text);
  }
}

TEST(ZLMBase64AdditionsTest, StringToHexWritesUtf16UnitsWithoutLeadingZeros) {
  const std::pair<std::string, std::string> cases[] = {
      {"approve", "617070726f7665"},
      {"\n\x01", "a1"},                  // so not the inverse of stringFromHex below U+0010
      {"\xC3\xA9", "e9"},                // U+00E9
      {"\xE2\x82\xAC", "20ac"},          // U+20AC
      {"\xF0\x9F\x98\x80", "d83dde00"},  // U+1F600 as a surrogate pair
      {"\xFF", "fffd"},                  // a byte that does not decode
      {"", ""},
  };
  for (const auto& [text, hex] : cases) {
    SCOPED_TRACE(hex);
    EXPECT_EQ(ZLMBase64Additions::stringToHex(text), hex);
  }
}

TEST(ZLMBase64AdditionsTest, Sha256IsLowerCaseHexOfTheTextUpToItsFirstZeroByte) {
  // FIPS 180-4 examples.
  EXPECT_EQ(ZLMBase64Additions::sha256("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ZLMBase64Additions::sha256(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ZLMBase64Additions::sha256(std::string("abc\0def", 7)),
            ZLMBase64Additions::sha256("abc"));
}

}  // namespace
}  // namespace zlm
