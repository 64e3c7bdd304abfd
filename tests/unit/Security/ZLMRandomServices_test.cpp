/*
 * Draws 1000 identifiers, checks the form of each and stops at the first bad one; the set that
 * collects them drops repeats, so its size shows whether any came up twice.
 */
#include "Security/ZLMRandomServices.h"

#include <gtest/gtest.h>

#include <set>

namespace zlm {
namespace {

// 8-4-4-4-12 upper-case hexadecimal digits, version 4, RFC 4122 variant.
bool isVersion4Uuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  // Index 14 opens the third group and 19 the fourth, right after the hyphens at 13 and 18.
  return text[14] == '4' && std::string("89AB").find(text[19]) != std::string::npos;
}

TEST(ZLMRandomServicesTest, UuidsAreUpperCaseVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string uuid = ZLMRandomServices::generateUUID();
    ASSERT_TRUE(isVersion4Uuid(uuid)) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace zlm
