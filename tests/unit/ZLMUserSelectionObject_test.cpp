// The user selection: what a new object holds, and that none can be made without its two
// answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>

#include "zelmor/ZLMUserSelectionObject.h"

namespace zlm {
namespace {

using Selection = ZLMUserSelectionObject;

static_assert(!std::is_default_constructible_v<Selection>,
              "a selection always names its action and trust level");

TEST(ZLMUserSelectionObject, NewObjectsHaveNoIntervalAndOnlyTheGivenName) {
  struct Row {
    uint64_t action;
    uint64_t trustLevel;
    std::optional<std::string> userName;
    bool nameGiven;
  };
  const Row rows[] = {
      {Selection::kNotSet, 0, std::nullopt, false},
      {2, Selection::kNotSet, "Ana Müller", true},
      {0, 1, std::nullopt, true},  // an explicit "no name"
  };
  for (const auto& row : rows) {
    const Selection selection = row.nameGiven ? Selection(row.action, row.trustLevel, row.userName)
                                              : Selection(row.action, row.trustLevel);
    EXPECT_EQ(selection.action(), row.action);
    EXPECT_EQ(selection.trustLevel(), row.trustLevel);
    // -1 in both interval fields; in the unsigned unit that is every bit set.
    EXPECT_EQ(selection.ignoreIntervalUnit(), UINT64_MAX);
    EXPECT_EQ(static_cast<int64_t>(selection.ignoreIntervalUnit()), -1);
    EXPECT_EQ(selection.ignoreInterval(), -1);
    EXPECT_EQ(selection.userName(), row.userName);
  }
}

}  // namespace
}  // namespace zlm
