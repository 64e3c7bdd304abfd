#include "Categories/ZLMJsonParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestEnvironment.h"

namespace zlm {
namespace {

using Json = nlohmann::ordered_json;

// `levels` objects nested under the key "k", the innermost holding `inner`.
std::string nestedObjects(size_t levels, const std::string& inner = "1") {
  std::string text;
  for (size_t i = 0; i < levels; ++i) text += R"({"k":)";
  text += inner;
  text += std::string(levels, '}');
  return text;
}

struct DepthCase {
  const char* name;
  std::string text;
  bool accepted;
};

// Texts at the nesting limit and beyond it, in every shape.
std::vector<DepthCase> depthCases() {
  const size_t limit = ZLMJsonParser::kMaxDepth;
  return {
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
}

TEST(ZLMJsonParserTest, ReadsUpToTheDepthLimitAndRefusesOneLevelMore) {
  for (const auto& c : depthCases()) {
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

// The measure of a value built elsewhere (here by nlohmann's own parser, which has no limit)
// agrees with the parser's limit on every shape, and takes little stack whatever the depth.
TEST(ZLMJsonParserTest, TheMeasureOfAValueAgreesWithTheParsersLimit) {
  test::runOnSmallStack([] {
    for (const auto& c : depthCases()) {
      SCOPED_TRACE(c.name);
      const Json value = Json::parse(c.text, nullptr, /*allow_exceptions=*/false);
      if (value.is_discarded()) continue;  // no JSON at all
      EXPECT_EQ(ZLMJsonParser::nestsWithin(value), c.accepted);
    }
    // A scalar nests 0 levels, an empty array 1; the limit may be any number.
    const struct {
      const char* text;
      size_t levels;
      bool within;
    } limits[] = {
        {"1", 0, true},
        {"[]", 0, false},
        {"[]", 1, true},
        {"[[1],{}]", 1, false},
        {"[[1],{}]", 2, true},
        {R"({"a":[{"b":[]}]})", 3, false},
        {R"({"a":[{"b":[]}]})", 4, true},
    };
    for (const auto& l : limits) {
      EXPECT_EQ(ZLMJsonParser::nestsWithin(Json::parse(l.text), l.levels), l.within)
          << l.text << " within " << l.levels;
    }
    // One deep member after a hundred thousand shallow ones, and the other way round.
    Json wide = Json::array();
    for (int i = 0; i < 100'000; ++i) wide.push_back(Json::array({i}));
    EXPECT_TRUE(ZLMJsonParser::nestsWithin(wide));
    wide.push_back(test::nestedValue(ZLMJsonParser::kMaxDepth));
    EXPECT_FALSE(ZLMJsonParser::nestsWithin(wide));
    // Moved in last: an initializer list would copy it, and so would an ordered object that grows
    // (its members are pairs with a const key, copied when the storage moves).
    Json object = Json::object();
    for (int i = 0; i < 1000; ++i) object[std::to_string(i)] = i;
    object["deep"] = test::nestedValue();
    EXPECT_FALSE(ZLMJsonParser::nestsWithin(object));
  });
}

TEST(ZLMJsonParserTest, RefusesWhatIsNotOneJsonValueWithTheParsersReason) {
  const std::string cases[] = {"",     "not json", "{\"a\":1", "{\"a\":1} x",
                               "[1,]", "\"\xff\"", "{'a':1}",  "// c\n1"};
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    std::string why;
    EXPECT_EQ(ZLMJsonParser::parse(text, &why), std::nullopt);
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
