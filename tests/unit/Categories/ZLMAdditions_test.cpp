/*
 * Checks that nulls in parsed JSON become empty strings at every depth, through one entry point
 * for objects and one for arrays. Each case cleans a parsed literal and compares the result with
 * the literal expected.
 */
#include "Categories/ZLMAdditions.h"

#include <gtest/gtest.h>

namespace zlm {
namespace {

using json = nlohmann::ordered_json;

TEST(ZLMAdditionsTest, ReplacesNullsAtEveryDepthAndKeepsEverythingElse) {
  const json answer = json::parse(R"({
    "z_top": null,
    "body": {"nested": null, "keep": 0, "flag": false},
    "items": [{"a": null}, null, [null, 1], "x"],
    "empty": {}, "text": ""
  })");
  const json expected = json::parse(R"({
    "z_top": "",
    "body": {"nested": "", "keep": 0, "flag": false},
    "items": [{"a": ""}, "", ["", 1], "x"],
    "empty": {}, "text": ""
  })");
  const json cleaned = ZLMAdditions::dictionaryByReplacingNullsWithBlanks(answer);
  EXPECT_EQ(cleaned, expected);
  // Key order is that of the answer, not sorted.
  EXPECT_EQ(cleaned.begin().key(), "z_top");
  // The original is left alone.
  EXPECT_TRUE(answer["z_top"].is_null());
}

TEST(ZLMAdditionsTest, ArrayCleansElementByElementInOrder) {
  EXPECT_EQ(ZLMAdditions::arrayByReplacingNullsWithBlanks(json::parse(R"([null, {"k": null}, 3])")),
            json::parse(R"(["", {"k": ""}, 3])"));
}

// Each function acts only on a top-level value of its own kind. A null or an array given to the
// dictionary one, or an object given to the array one, comes back as it was, with the nulls inside
// it.
TEST(ZLMAdditionsTest, ValuesOfTheOtherKindComeBackUnchanged) {
  EXPECT_TRUE(ZLMAdditions::dictionaryByReplacingNullsWithBlanks(json()).is_null());
  EXPECT_EQ(ZLMAdditions::dictionaryByReplacingNullsWithBlanks(json::parse("[null]")),
            json::parse("[null]"));
  EXPECT_EQ(ZLMAdditions::arrayByReplacingNullsWithBlanks(json::parse(R"({"a": null})")),
            json::parse(R"({"a": null})"));
}

}  // namespace
}  // namespace zlm
