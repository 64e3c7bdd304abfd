/*
 * Checks a JSON parser that limits nesting and says why it refused a text. An accepted text must
 * dump the same as through the JSON library's own parser; a refused one must give no value and a
 * reason, either the depth message or the library's parse error.
 */
#include "Categories/ZLMJsonParser.h"

#include <gtest/gtest.h>

#include "support/TestEnvironment.h"

namespace zlm {
namespace {

using Json = nlohmann::ordered_json;

// `levels` objects nested under the key "k", the innermost holding `inner`.
std::string nestedObjects(size_t levels, const std::string& inner = "1") {
  // A container as inner adds a level of its own: two levels around "[]" give {"k":{"k":[]}},
  // which is three deep.
  std::string text;
  for (size_t i = 0; i < levels; ++i) text += R"({"k":)";
  text += inner;
  text += std::string(levels, '}');
  return text;
}

TEST(ZLMJsonParserTest, ReadsUpToTheDepthLimitAndRefusesOneLevelMore) {
  const size_t limit = ZLMJsonParser::kMaxDepth;
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // The siblings pass only if the depth falls again when an array closes, since the outer array
  // and each child together just reach the limit. The unclosed brackets are malformed as well, but
  // the depth must be the reason given.
  const Case cases[] = {
      {"arrays at the limit", test::nestedJson(limit), true},
      {"objects at the limit", nestedObjects(limit), true},
      {"mixed at the limit", nestedObjects(limit - 1, "[]"), true},
      {"siblings at the limit",
       "[" + test::nestedJson(limit - 1) + "," + test::nestedJson(limit - 1) + "]", true},
      {"arrays one deeper", test::nestedJson(limit + 1), false},
      {"objects one deeper", nestedObjects(limit + 1), false},
      {"mixed one deeper", nestedObjects(limit, "[]"), false},
      {"100,000 arrays", test::nestedJson(), false},
      {"100,000 objects", nestedObjects(100'000), false},
      {"100,000 unclosed", std::string(100'000, '['), false},
      {"deep inside a token-sized object",
       R"({"response_status":0,"x":)" + test::nestedJson() + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    const std::optional<Json> value = ZLMJsonParser::parse(c.text, &why);
    EXPECT_EQ(value.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(value->dump(), Json::parse(c.text).dump());
      EXPECT_EQ(why, "");
    } else {
      EXPECT_EQ(why, "JSON nested deeper than 64 levels");
    }
  }
}

TEST(ZLMJsonParserTest, RefusesWhatIsNotOneJsonValueWithTheParsersReason) {
  const std::string cases[] = {"",     "not json", "{\"a\":1", "{\"a\":1} x",
                               "[1,]", "\"\xff\"", "{'a':1}",  "// c\n1"};
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    std::string why;
    EXPECT_EQ(ZLMJsonParser::parse(text, &why), std::nullopt);
    // Searching backwards from position 0 can match only there, so this tests the prefix; the
    // error number after it differs from case to case.
    EXPECT_EQ(why.rfind("[json.exception.parse_error.", 0), 0u) << why;
  }
  // Bytes, and a caller that does not ask why.
  const std::string text = R"({"b":[1,"x",null,true,2.5],"a":{}})";
  const auto value = ZLMJsonParser::parse(std::vector<uint8_t>(text.begin(), text.end()));
  ASSERT_TRUE(value);
  EXPECT_EQ(value->dump(), text);  // the order of keys is kept
  EXPECT_EQ(ZLMJsonParser::parse(std::vector<uint8_t>{'[', '['}), std::nullopt);
}

}  // namespace
}  // namespace zlm
