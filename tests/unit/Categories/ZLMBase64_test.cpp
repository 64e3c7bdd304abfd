#include "Categories/ZLMBase64.h"

#include <gtest/gtest.h>

#include <random>

#include "Categories/ZLMBase64Additions.h"
#include "support/TestEnvironment.h"

namespace zlm {
namespace {

std::vector<uint8_t> bytesOf(const std::string& text) {
  return {text.begin(), text.end()};
}

std::vector<uint8_t> randomBytes(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> out(count);
  for (auto& b : out) b = static_cast<uint8_t>(generator());
  return out;
}

// RFC 4648, section 10.
TEST(ZLMBase64Test, Rfc4648VectorsEncodeAndDecodeThroughEveryEntryPoint) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    const auto data = bytesOf(plain);
    EXPECT_EQ(ZLMBase64::base64forData(data), encoded);
    EXPECT_EQ(ZLMBase64::ZLMbase64Encoding(data), encoded);
    EXPECT_EQ(ZLMBase64Additions::base64StringFromData(data, 0), encoded);
    EXPECT_EQ(ZLMBase64Additions::base64StringFromData(data, 3), encoded);  // count has no effect
    EXPECT_EQ(ZLMBase64::dataWithBase64EncodedString(encoded), data);
    EXPECT_EQ(ZLMBase64::initWithBase64EncodedString(encoded), data);
  }
}

TEST(ZLMBase64Test, DecodingIsLenient) {
  const std::pair<std::string, std::string> cases[] = {
      {"QUJD", "ABC"},       {"QUI=", "AB"}, {"QQ==", "A"},
      {"QUJDQUI", "ABC"},     // incomplete last group without "=" is dropped
      {"QUJDQQ", "ABC"},      // two values without "=" carry no byte either
      {"QU\nJD\r\n", "ABC"},  // line breaks are skipped
      {" Q U\tJ D ", "ABC"},  // so are blanks
      {"-_QUJD*", "ABC"},     // and the URL-safe characters
      {"QQ==QUJD", "A"},      // the first "=" ends decoding
      {"QUJDQ=QUJD", "ABC"},  // a lone value before "=" is malformed
      {"=QUJD", ""},         {"", ""},       {std::string("QU\0JD", 5), "ABC"},
  };
  for (const auto& [text, plain] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ZLMBase64::dataWithBase64EncodedString(text), bytesOf(plain));
  }
}

TEST(ZLMBase64Test, TextThatIsNotAsciiDecodesToNothing) {
  EXPECT_TRUE(ZLMBase64::dataWithBase64EncodedString("QUJD\xC3\xA9QUJD").empty());
  EXPECT_TRUE(ZLMBase64::initWithBase64EncodedString("\xFFQUJD").empty());
}

TEST(ZLMBase64Test, LineBreaksFollowTheGroupThatFillsTheLine) {
  const auto six = bytesOf("ABCABC");
  EXPECT_EQ(ZLMBase64::base64EncodingWithLineLength(six, 4), "QUJD\nQUJD\n");
  EXPECT_EQ(ZLMBase64::base64EncodingWithLineLength(six, 0), "QUJDQUJD");
  EXPECT_EQ(ZLMBase64::base64EncodingWithLineLength(bytesOf("ABCABCABCABC"), 10),
            "QUJDQUJDQUJD\nQUJD");
  EXPECT_EQ(ZLMBase64::base64EncodingWithLineLength(bytesOf("ABCA"), 5), "QUJDQQ==\n");
  EXPECT_EQ(ZLMBase64::base64EncodingWithLineLength({}, 4), "");
}

TEST(ZLMBase64Test, AgreesWithCoreutilsOnRandomData) {
  test::TempDir dir;
  for (const size_t size : {1u, 2u, 3u, 56u, 57u, 58u, 1000u, 100003u}) {
    SCOPED_TRACE(size);
    const auto data = randomBytes(size, static_cast<uint32_t>(size));
    const std::string raw(data.begin(), data.end());

    int status = -1;
    std::string peer = test::runCommand("base64 -w 0", raw, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(ZLMBase64::base64forData(data), peer);
    // Into a buffer of the caller's: exactly the encoding, not a byte past it.
    std::string buffer(ZLMBase64::encodedLength(size) + 2, '#');
    EXPECT_EQ(ZLMBase64::encodeInto(data.data(), size, buffer.data()), peer.size());
    EXPECT_EQ(buffer, peer + "##");

    // coreutils ends every output with a line feed; ours ends with one only after a full line.
    std::string wrapped = test::runCommand("base64 -w 76", raw, &status);
    ASSERT_EQ(status, 0);
    const size_t lastLine = wrapped.size() - 1 - (wrapped.rfind('\n', wrapped.size() - 2) + 1);
    if (lastLine < 76) wrapped.pop_back();
    EXPECT_EQ(ZLMBase64::base64EncodingWithLineLength(data, 76), wrapped);

    // Decoding coreutils' wrapped text skips its line feeds.
    EXPECT_EQ(ZLMBase64::dataWithBase64EncodedString(wrapped), data);
  }
}

// The strict decoding takes only what the platform's standard decoder takes; Python's decoder
// with validate=True is the peer for the texts it accepts.
TEST(ZLMBase64Test, StrictDecodingTakesOnlyWholePaddedGroupsOfTheAlphabet) {
  const struct {
    const char* text;
    bool accepted;
  } cases[] = {
      {"", true},      {"QQ==", true},          {"QUI=", true},    {"QUJD", true},
      {"w6k=", true},  {"//79", true},          {"QQ", false},     {"QUI", false},
      {"QQ=", false},  {"Q===", false},         {"====", false},   {"QQ==QQ==", false},
      {"Q=Q=", false}, {"QU I=", false},        {"QUI=\n", false}, {"QUJD\n", false},
      {"-_-_", false}, {"QUJD\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto decoded = ZLMBase64::strictDataWithBase64EncodedString(c.text);
    ASSERT_EQ(decoded.has_value(), c.accepted);
    if (!c.accepted) continue;
    int status = -1;
    const std::string peer = test::runCommand(
        "/usr/bin/python3 -c 'import base64,sys; "
        "sys.stdout.buffer.write(base64.b64decode(sys.stdin.read(), validate=True))'",
        c.text, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), peer);
  }
}

}  // namespace
}  // namespace zlm
