// The manager's text helpers: digests checked against sha1sum and sha256sum run as processes,
// and the body extraction over a table of its rules.
#include "Communication/ZLMCommunicationManager.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/TestEnvironment.h"

namespace zlm {
namespace {

using Bytes = std::vector<uint8_t>;

// The digest that coreutils' `tool` prints for `input`, as bytes.
Bytes digestByTool(const std::string& tool, const std::string& input) {
  const std::string out = test::run(tool, input);
  return test::fromHex(out.substr(0, out.find(' ')));
}

ZLMCommunicationManager& manager() {
  return ZLMCommunicationManager::sharedInstance();
}

TEST(ZLMCommunicationManager, HashesAreThoseOfSha1sumAndSha256sum) {
  test::TestEnvironment env;
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  const std::string texts[] = {
      "",
      "abc",
      "h\xC3\xA9llo w\xC3\xB6rld \xE2\x98\x83 \xF0\x9F\x94\x91",  // two, three and four bytes
      std::string("with\0nul", 8),
      std::string(1'000'003, 'z'),  // many blocks, not a multiple of one
      binary,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    const Bytes sha1 = digestByTool("sha1sum", text);
    const Bytes sha256 = digestByTool("sha256sum", text);
    ASSERT_EQ(sha1.size(), 20u);
    ASSERT_EQ(sha256.size(), 32u);
    EXPECT_EQ(manager().hashFromString(text, 20), sha1);
    EXPECT_EQ(manager().hashFromString(text, 32), sha256);
    EXPECT_EQ(manager().hash1FromData(Bytes(text.begin(), text.end())), sha1);
  }
  // Only the two lengths name a digest.
  for (const int64_t length : {0, -20, 16, 19, 21, 28, 31, 33, 48, 64}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(manager().hashFromString("abc", length), std::nullopt);
  }
}

TEST(ZLMCommunicationManager, TheBodyIsTheInnerPairAfterTrimmingAndStrippingBraces) {
  test::TestEnvironment env;
  const std::optional<std::string> none;
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"an object with members after it", R"({"x":1,"body":{"a":1},"y":2})", R"({"a":1})"},
      {"white space and line breaks trimmed first", " \t\r\n{\"b\":{\"a\":{\"c\":2}},\"n\":0}\n ",
       R"({"a":{"c":2}})"},
      {"Unicode separators and line breaks too",
       "\xC2\xA0\xE2\x80\xA8\xC2\x85{\"k\":{\"v\":\"\xC3\xA9\"},\"z\":1}\xE3\x80\x80",
       "{\"v\":\"\xC3\xA9\"}"},
      // It stays, so the outer "{" is not at the start and stays too.
      {"a zero-width space is no white space", "\xE2\x80\x8B{\"k\":{\"v\":1},\"z\":1}",
       R"({"k":{"v":1})"},
      {"white space inside is kept", R"({"a": { "b" : 1 } , "c":2})", R"({ "b" : 1 })"},
      {"first { to last }", "x{a}y{b}z", "{a}y{b}"},
      {"text around an object", "prefix {\"a\":1} suffix", R"({"a":1})"},
      {"every brace at the ends goes, of either kind", "}{{ {x} }{", "{x}"},
      {"one object: its own pair is stripped", R"({"a":1})", none},
      {"the last object loses its closing brace", R"({"body":{"a":1}})", none},
      {"only braces", "{}{}", none},
      {"} before {", "a}b{c", none},
      {"{ without }", "{\"a\":{\"b\":1", none},
      {"no brace", "plain text", none},
      {"empty", "", none},
      {"only white space", " \n\t\xE3\x80\x80", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(manager().extractBodyFromJSONString(c.text), c.body);
  }
}

}  // namespace
}  // namespace zlm
