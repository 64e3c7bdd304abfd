/*
 * Checks the ZLMDefaults accessors against the user-defaults suite named by the deployment's
 * sdkBundleIdentifier. The accessors are static and take no store, so every test first builds a
 * TestEnvironment, which supplies the store and the deployment they read. Tests then write through
 * one side, accessor or suite, and look at the other. That pins down key names, stored values,
 * separation from the standard defaults, and what reaches the files.
 */
#include "Utilities/ZLMDefaults.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/TestEnvironment.h"

namespace zlm {
namespace {

using Json = nlohmann::ordered_json;

// The identifier is read at call time, so a suite fetched before a deployment change belongs to
// the earlier identifier.
std::shared_ptr<platform::UserDefaults> sdkSuite(test::TestEnvironment& env) {
  return env.defaults->suite(env.env().deployment().sdkBundleIdentifier);
}

TEST(ZLMDefaults, EmptySuiteHoldsNothing) {
  test::TestEnvironment env;
  EXPECT_FALSE(ZLMDefaults::getUDActivated());
  EXPECT_FALSE(ZLMDefaults::isAppDisabled());
  EXPECT_FALSE(ZLMDefaults::getTempValue());
}

TEST(ZLMDefaults, EachFlagIsWrittenReadAndRemovedUnderItsKey) {
  test::TestEnvironment env;
  // The last column is the exact JSON expected in the suite. setTempValue takes no argument, yet
  // the key ZLMValue must then hold the string "ZLMValue".
  const struct {
    const char* key;
    std::function<void()> set;
    std::function<std::optional<Json>()> get;
    std::function<void()> remove;
    Json stored;
  } cases[] = {
      {"ZLMactivated", [] { ZLMDefaults::setUDActivated("ZLMactivated"); },
       ZLMDefaults::getUDActivated, ZLMDefaults::removeUDActivated, "ZLMactivated"},
      {"ZLMappDisabled", [] { ZLMDefaults::setAppDisabled(1); }, ZLMDefaults::isAppDisabled,
       ZLMDefaults::removeAppDisabled, 1},
      {"ZLMValue", ZLMDefaults::setTempValue, ZLMDefaults::getTempValue,
       ZLMDefaults::removeTempValue, "ZLMValue"},
  };
  auto suite = sdkSuite(env);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    c.set();
    // An empty optional must stop the test here, since the next line dereferences it.
    ASSERT_TRUE(c.get());
    EXPECT_EQ(*c.get(), c.stored);
    // The value sits in the SDK's own suite under exactly this key.
    ASSERT_TRUE(suite->objectForKey(c.key));
    EXPECT_EQ(*suite->objectForKey(c.key), c.stored);
    c.remove();
    EXPECT_FALSE(c.get());
    EXPECT_FALSE(suite->objectForKey(c.key));
  }
}

TEST(ZLMDefaults, StandardDefaultsWithTheSameKeysHaveNoEffect) {
  test::TestEnvironment env;
  auto standard = env.defaults->standard();
  standard->setObject("ZLMactivated", "ZLMactivated");
  standard->setObject("ZLMappDisabled", 1);
  standard->setObject("ZLMValue", "ZLMValue");
  EXPECT_FALSE(ZLMDefaults::getUDActivated());
  EXPECT_FALSE(ZLMDefaults::isAppDisabled());
  EXPECT_FALSE(ZLMDefaults::getTempValue());

  // Setting and removing through the accessor must leave the standard copy written above
  // untouched.
  ZLMDefaults::setUDActivated("ZLMactivated");
  ZLMDefaults::removeUDActivated();
  EXPECT_EQ(standard->objectForKey("ZLMactivated"), Json("ZLMactivated"));
}

TEST(ZLMDefaults, SuiteFollowsTheSdkBundleIdentifier) {
  test::TestEnvironment env;
  // This is a copy, so the new identifier takes effect only through setDeployment, which must come
  // before the write.
  auto deployment = env.env().deployment();
  deployment.sdkBundleIdentifier = "com.example.other-sdk";
  env.env().setDeployment(deployment);
  ZLMDefaults::setUDActivated("ZLMactivated");
  EXPECT_EQ(env.defaults->suite("com.example.other-sdk")->objectForKey("ZLMactivated"),
            Json("ZLMactivated"));
}

TEST(ZLMDefaults, RemoveRDActivatedRemovesOnlyTheLegacyKey) {
  test::TestEnvironment env;
  auto suite = sdkSuite(env);
  suite->setObject("ZLMRDActivated", true);
  suite->setObject("5a4c4d5244416374697661746564", "kept");
  ZLMDefaults::setUDActivated("ZLMactivated");
  ZLMDefaults::removeRDActivated();
  EXPECT_FALSE(suite->objectForKey("ZLMRDActivated"));
  EXPECT_TRUE(suite->objectForKey("5a4c4d5244416374697661746564"));
  EXPECT_TRUE(ZLMDefaults::getUDActivated());
}

TEST(ZLMDefaults, SynchronizedValuesAreOnStorage) {
  test::TestEnvironment env;
  // The file-backed provider must be in place before the first write, or the values would land in
  // the previous one.
  env.env().setUserDefaults(
      std::make_shared<platform::FileUserDefaultsProvider>(env.roots().appContainer));
  ZLMDefaults::setUDActivated("ZLMactivated");
  ZLMDefaults::setAppDisabled(1);
  EXPECT_TRUE(ZLMDefaults::synchronize());

  // A fresh provider reads only what reached the files.
  platform::FileUserDefaultsProvider reread(env.roots().appContainer);
  auto suite = reread.suite(env.env().deployment().sdkBundleIdentifier);
  EXPECT_EQ(suite->objectForKey("ZLMactivated"), Json("ZLMactivated"));
  EXPECT_EQ(suite->objectForKey("ZLMappDisabled"), Json(1));
}

}  // namespace
}  // namespace zlm
