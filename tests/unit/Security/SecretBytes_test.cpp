/*
 * Pins down the type that carries secrets, partly while compiling: it can be neither streamed nor
 * formatted, and the listed key sources must yield it. A breach of those rules stops the build
 * instead of failing a test. The tests that run check equality and the exact bytes held through
 * growing, appending and shrinking.
 */
#include "zelmor/SecretBytes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>
#include <type_traits>

#include "Security/ZLMGenerateOtpModel.h"
#include "Security/ZLMSecurity.h"
#include "Security/ZLMSecurityHeaderManagement.h"

namespace zlm {
namespace {

// An expression that does not compile makes the concept false instead of an error, so its absence
// can be asserted.
template <class T>
concept Streamable = requires(std::ostream& out, const T& value) {
  out << value;
};

// Every secret of the library travels in the wiping type, and none can be printed by accident.
static_assert(!Streamable<SecretBytes>);
static_assert(!fmt::is_formattable<SecretBytes>::value);
static_assert(std::is_same_v<decltype(platform::KeyRef::der), SecretBytes>);
// decltype only takes the type of the call; nothing is executed.
static_assert(
    std::is_same_v<decltype(ZLMSecurityHeaderManagement::getPsid()), std::optional<SecretBytes>>);
static_assert(
    std::is_same_v<decltype(ZLMSecurity::decryptWithPrivateKey({})), std::optional<SecretBytes>>);
static_assert(std::is_same_v<decltype(ZLMSecurity::getLogsSecKey()), std::optional<SecretBytes>>);

TEST(SecretBytes, ComparesByContentAndSize) {
  const SecretBytes a("psid-0123"), same(std::string("psid-0123"));
  struct Case {
    const char* what;
    SecretBytes other;
    bool equal;
  };
  const Case cases[] = {
      {"same bytes", same, true},
      {"last byte differs", "psid-0124", false},
      {"first byte differs", "Psid-0123", false},
      {"a prefix", "psid-012", false},
      {"longer", "psid-01234", false},
      {"empty", SecretBytes(), false},
  };
  // Compared both ways round, so a shorter operand is tried on either side.
  for (const auto& c : cases) {
    EXPECT_EQ(a == c.other, c.equal) << c.what;
    EXPECT_EQ(c.other == a, c.equal) << c.what;
  }
  EXPECT_TRUE(SecretBytes() == SecretBytes(std::string()));
}

TEST(SecretBytes, HoldsAnyBytesAndGrowsWithZeros) {
  const std::vector<uint8_t> raw = {0, 1, 0xFF, 0};
  SecretBytes bytes(raw);
  EXPECT_EQ(bytes.size(), 4u);
  // The explicit length is needed: without it the view would end at the first zero byte.
  EXPECT_EQ(bytes.view(), std::string_view("\0\1\xFF\0", 4));
  bytes.resize(6);
  EXPECT_EQ(bytes.view(), std::string_view("\0\1\xFF\0\0\0", 6));
  bytes.append(raw.data(), 2);
  EXPECT_EQ(bytes.size(), 8u);
  bytes.resize(1);
  EXPECT_EQ(bytes.view(), std::string_view("\0", 1));
  // A number is a count of zero bytes, not a byte value.
  EXPECT_EQ(SecretBytes(3).view(), std::string_view("\0\0\0", 3));
}

}  // namespace
}  // namespace zlm
