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
  // A container as inner adds a level of its own: two levels around "[]" give {"k":{"k":[]}},
  // which is three deep.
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

// The secret member's text goes to wiping memory and the value shows the placeholder; apart from
// that the reading is the plain one, which nlohmann's own parser checks.
TEST(ZLMJsonParserTest, ASecretMemberIsReadApartFromTheValue) {
  const struct {
    const char* text;
    bool secret;  // the top-level "sid" is a text
  } cases[] = {
      {R"({"msg_type":"onboard","sid":"s3cr3t-psid","session_id":"x"})", true},
      {R"({"sid":"caf\u00e9 \"q\" \\ \n\ud83d\ude00","a":[1,{"sid":"inner"}]})", true},
      {R"({"sid":"first","sid":"second"})", true},
      {R"({"sid":""})", true},
      {R"({"sid":42,"b":true})", false},
      {R"({"sid":{"sid":"nested"}})", false},
      {R"({"a":{"sid":"nested"},"b":null})", false},
      {R"(["sid","not a member"])", false},
      {R"("sid")", false},
      {R"({"SID":"other case"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ZLMJsonParser::SecretMember secret{"sid", "<masked>", SecretBytes("stale")};
    const std::optional<Json> value = ZLMJsonParser::parse(c.text, secret);
    ASSERT_TRUE(value);
    Json expected = Json::parse(c.text);
    ASSERT_EQ(secret.value.has_value(), c.secret);
    if (c.secret) {
      EXPECT_EQ(secret.value->view(), expected["sid"].get<std::string>());
      expected["sid"] = "<masked>";
    }
    EXPECT_EQ(value->dump(), expected.dump());
  }
  // Refused whole, as the plain reading refuses: the limit, bad text, anything after the value.
  for (const DepthCase& c : depthCases()) {
    SCOPED_TRACE(c.name);
    ZLMJsonParser::SecretMember secret{"sid", "<masked>", std::nullopt};
    std::string why;
    const std::optional<Json> value = ZLMJsonParser::parse(c.text, secret, &why);
    ASSERT_EQ(value.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(value->dump(), Json::parse(c.text).dump());
    } else {
      EXPECT_EQ(why, "JSON nested deeper than 64 levels");
    }
  }
  for (const char* text :
       {R"({"sid":"s3cr3t","x":)", R"({"sid":"s3cr3t"} x)", "{\"sid\":\"\xff\"}"}) {
    SCOPED_TRACE(text);
    ZLMJsonParser::SecretMember secret{"sid", "<masked>", std::nullopt};
    std::string why;
    EXPECT_EQ(ZLMJsonParser::parse(text, secret, &why), std::nullopt);
    EXPECT_EQ(why.rfind("[json.exception.parse_error.", 0), 0u) << why;
    EXPECT_FALSE(secret.value.has_value());
  }
}

}  // namespace
}  // namespace zlm
