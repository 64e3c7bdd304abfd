/*
 * Checks that a deep copy of nested JSON first equals its source, and that later changes to the
 * copy, deep or shallow, leave the source as it was.
 */
#include "Categories/ZLMDeepCopy.h"

#include <gtest/gtest.h>

namespace zlm {
namespace {

TEST(ZLMDeepCopyTest, NestedDictionariesOfTheCopyChangeIndependently) {
  const nlohmann::ordered_json original =
      nlohmann::ordered_json::parse(R"([{"id": 1, "inner": {"v": [1, 2]}}, {"id": 2}])");
  nlohmann::ordered_json copy = ZLMDeepCopy::deepMutableCopy(original);
  ASSERT_EQ(copy, original);
  copy[0]["inner"]["v"].push_back(3);
  copy[1]["id"] = 7;
  EXPECT_EQ(original[0]["inner"]["v"].size(), 2u);
  EXPECT_EQ(original[1]["id"], 2);
}

}  // namespace
}  // namespace zlm
