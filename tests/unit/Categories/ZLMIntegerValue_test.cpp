// The one reading of whole numbers that arrive as JSON numbers or as texts.
#include <gtest/gtest.h>

#include <optional>

#include "Categories/ZLMIntegerValue.h"

namespace zlm {
namespace {

using Json = nlohmann::ordered_json;

// A floating-point number counts only when it is whole and fits 64 signed bits: 3.0 gives 3, but
// 2.5 and 1.0e19 give nothing. A text must be digits to its very end after an optional sign, so
// "+3" gives 3 while "3.0" and " 3" give nothing. A boolean, null or array gives nothing.
TEST(ZLMIntegerValueTest, TakesWholeNumbersAndTheirTextsOnly) {
  const struct {
    Json value;
    std::optional<int64_t> expected;
  } cases[] = {
      {0, 0},
      {-21, -21},
      {Json(9223372036854775807LL), 9223372036854775807LL},
      {Json(9223372036854775808ULL), std::nullopt},  // beyond 64 signed bits
      {3.0, 3},
      {-27.0, -27},
      {2.5, std::nullopt},
      {1.0e19, std::nullopt},
      {"3", 3},
      {"+3", 3},
      {"-27", -27},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"3x", std::nullopt},
      {" 3", std::nullopt},
      {"3.0", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {Json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZLMIntegerValue::fromJson(c.value), c.expected) << c.value.dump();
  }
}

}  // namespace
}  // namespace zlm
