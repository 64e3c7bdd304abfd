/*
 * Checks how a deployment is read from JSON text when each key is present, when keys are absent
 * and when the input has to be refused. The result holds either a value or an error, so success is
 * asserted before the value is used, and a refusal must show both an empty value and a filled
 * error.
 */
#include "zelmor/Deployment.h"

#include <gtest/gtest.h>

#include "support/TestEnvironment.h"

namespace zlm {
namespace {

TEST(Deployment, ReadsEveryKey) {
  // The seeds sit at the ends of their ranges: signed 32 bits for seedM and seedB, and for seedD
  // the largest unsigned 64-bit number, which neither a signed integer nor a double could carry
  // exactly.
  const auto r = Deployment::fromJson(R"({
    "baseUrlUS": "https://127.0.0.1:4431", "baseUrlEU": "https://eu.example",
    "baseUrlAUS": "https://aus.example",
    "pins": {"US": {"primary": "P-US", "backup": "B-US"}, "EU": {"primary": "P-EU"},
             "AUS": {"primary": "P-AUS", "backup": "B-AUS"}},
    "seedM": -2147483648, "seedB": 2147483647, "seedD": 18446744073709551615,
    "sdkBundleIdentifier": "com.example.sdk", "sdkVersion": "2.0", "sdkBuild": "77",
    "logPasswordWord": "word", "caFile": "/tmp/ca.pem"})");
  ASSERT_TRUE(r.ok()) << r.error->description();
  const Deployment& d = *r.value;
  EXPECT_EQ(d.baseUrlUS, "https://127.0.0.1:4431");
  EXPECT_EQ(d.baseUrlEU, "https://eu.example");
  EXPECT_EQ(d.baseUrlAUS, "https://aus.example");
  EXPECT_EQ(d.pinsUS.primary, "P-US");
  EXPECT_EQ(d.pinsUS.backup, "B-US");
  EXPECT_EQ(d.pinsEU.primary, "P-EU");
  // The input gives EU no backup pin; that is no error and reads as an empty string.
  EXPECT_EQ(d.pinsEU.backup, "");
  EXPECT_EQ(d.pinsAUS.backup, "B-AUS");
  EXPECT_EQ(d.seedM, INT32_MIN);
  EXPECT_EQ(d.seedB, INT32_MAX);
  EXPECT_EQ(d.seedD, UINT64_MAX);
  EXPECT_EQ(d.sdkBundleIdentifier, "com.example.sdk");
  EXPECT_EQ(d.sdkVersion, "2.0");
  EXPECT_EQ(d.sdkBuild, "77");
  EXPECT_EQ(d.logPasswordWord, "word");
}

TEST(Deployment, MissingKeysKeepDefaults) {
  const auto r = Deployment::fromJson(R"({"seedD": 5})");
  ASSERT_TRUE(r.ok());
  const Deployment defaults;
  EXPECT_EQ(r.value->seedD, 5u);
  EXPECT_EQ(r.value->sdkBundleIdentifier, defaults.sdkBundleIdentifier);
  EXPECT_EQ(r.value->logPasswordWord, defaults.logPasswordWord);
  EXPECT_EQ(r.value->baseUrlUS, "");
}

TEST(Deployment, RefusesWhatIsNotADeployment) {
  // 2147483648 and -2147483649 lie one step outside signed 32 bits and must be refused, not
  // wrapped. 1e3 is a whole number in value, but its floating-point spelling is refused for seedD.
  const std::string bad[] = {
      "",
      "not json",
      "[1,2]",
      "\"text\"",
      R"({"baseUrlUS": 5})",
      R"({"pins": []})",
      R"({"pins": {"EU": "x"}})",
      R"({"pins": {"US": {"backup": 1}}})",
      R"({"seedM": 2147483648})",
      R"({"seedB": -2147483649})",
      R"({"seedM": 1.5})",
      R"({"seedM": "1"})",
      R"({"seedD": -1})",
      R"({"seedD": 1e3})",
      R"({"sdkBundleIdentifier": null})",
      R"({"logPasswordWord": true})",
      // Keys it does not know are ignored, but not a value nested 100,000 levels deep.
      R"({"baseUrlUS": "https://a.example", "other": )" + test::nestedJson() + "}",
  };
  for (const std::string& text : bad) {
    // Keeps the deeply nested input from flooding the failure message.
    SCOPED_TRACE(text.substr(0, 60));
    const auto r = Deployment::fromJson(text);
    EXPECT_FALSE(r.value.has_value());
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->domain, "ZLMDeploymentErrorDomain");
    EXPECT_FALSE(r.error->localizedDescription().empty());
  }
}

}  // namespace
}  // namespace zlm
