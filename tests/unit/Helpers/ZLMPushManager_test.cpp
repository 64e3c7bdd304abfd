// The push manager's parts that need no service: recognising the library's pushes, the
// notification categories and the trust levels of the service's questions.
#include "Helpers/ZLMPushManager.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/TestEnvironment.h"
#include "zelmor/Zelmor.h"
#include "zelmor/platform/Environment.h"

namespace zlm {
namespace {

using Json = nlohmann::ordered_json;

// One environment serves both halves: recognising a push needs no translations, while the
// categories take their button titles from whatever strings are installed when they are fetched.
TEST(ZLMPushManager, TheFacadeRecognisesTheLibrarysPushesAndOffersItsCategories) {
  test::TestEnvironment env;
  // A push counts as the library's when "zelmorsdk" holds text that parses as JSON, whatever the
  // parsed value is: "[1,2]" passes, but an object that was never text does not. The deeply nested
  // row must come back as a plain false; a parser that recursed until the stack ran out would end
  // the whole test program.
  const struct {
    const char* what;
    Json userInfo;
    bool ours;
  } cases[] = {
      {"a JSON object in text", {{"zelmorsdk", R"({"msg_type":"auth"})"}}, true},
      {"JSON that is no object", {{"zelmorsdk", "[1,2]"}}, true},
      {"text that is no JSON", {{"zelmorsdk", "{msg_type"}}, false},
      {"JSON nested 100,000 levels deep", {{"zelmorsdk", test::nestedJson()}}, false},
      {"an object, not text", {{"zelmorsdk", {{"msg_type", "auth"}}}}, false},
      {"missing", {{"aps", {{"alert", "hi"}}}}, false},
      {"no object at all", "zelmorsdk", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Zelmor::isRemoteNotificationFromZelmor(c.userInfo), c.ours) << c.what;
  }
  // The strings go in before the first fetch. The last fetch below sees their replacement, so
  // titles must be looked up on each call and not kept from the first one.
  env.env().setLocalizedStrings(
      std::make_shared<const platform::LocalizedStrings>(std::map<std::string, std::string>{
          {"notification_confirm", "Approve"}, {"notification_deny", "Deny"}}));
  const auto old = Zelmor::getZelmorDeprecatedRemoteNotificationsCategories();
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0].identifier, "auth");
  using Mode = platform::UserNotificationActivationMode;
  // The two trailing flags are set opposite ways for the two actions, so a swap of either the
  // flags or the actions fails the comparison.
  const std::vector<platform::UserNotificationAction> oldActions = {
      {"Authenticate", "Approve", Mode::kBackground, true, false},
      {"Cancel", "Deny", Mode::kBackground, false, true}};
  // Comparing the whole map also pins that kDefault is the only context with actions.
  EXPECT_EQ(old[0].actions, (std::map<platform::UserNotificationActionContext,
                                      std::vector<platform::UserNotificationAction>>{
                                {platform::UserNotificationActionContext::kDefault, oldActions}}));

  const auto current = Zelmor::getZelmorRemoteNotificationsCategories();
  ASSERT_EQ(current.size(), 1u);
  const platform::NotificationCategory expected{
      "auth",
      {{"Authenticate", "Approve", platform::kNotificationActionOptionAuthenticationRequired},
       {"Cancel", "Deny", platform::kNotificationActionOptionDestructive}},
      {},
      platform::kNotificationCategoryOptionNone};
  EXPECT_EQ(current[0], expected);

  // Without translations the keys stand for themselves.
  env.env().setLocalizedStrings(std::make_shared<const platform::LocalizedStrings>());
  const auto untranslated = Zelmor::getZelmorRemoteNotificationsCategories();
  EXPECT_EQ(untranslated[0].actions[0].title, "notification_confirm");
  EXPECT_EQ(untranslated[0].actions[1].title, "notification_deny");
}

// An onboard push's psid is read apart from the payload: the fields every reader gets show it
// masked, and only the payload as read holds it, in wiping memory.
TEST(ZLMPushManager, ThePsidOfAPushIsReadApartFromItsFields) {
  test::TestEnvironment env;
  const Json onboard = {
      {"aps", Json::object()},
      {"zelmorsdk", R"({"msg_type":"onboard","session_id":"s-1","sid":"psid-canary-7f3a"})"}};
  const auto payload = ZLMPushManager::readPushPayload(onboard);
  ASSERT_TRUE(payload);
  ASSERT_TRUE(payload->sid);
  EXPECT_EQ(payload->sid->view(), "psid-canary-7f3a");
  const Json masked = {{"msg_type", "onboard"}, {"session_id", "s-1"}, {"sid", "<masked>"}};
  EXPECT_EQ(payload->fields, masked);
  EXPECT_EQ(ZLMPushManager::pushPayloadOf(onboard), masked);

  // No "sid" text, no secret; the fields as they came.
  const struct {
    const char* text;
    Json fields;
  } others[] = {
      {R"({"msg_type":"auth","session_id":"s-2"})", {{"msg_type", "auth"}, {"session_id", "s-2"}}},
      {R"({"msg_type":"onboard","sid":7})", {{"msg_type", "onboard"}, {"sid", 7}}},
      {R"({"x":{"sid":"deeper"}})", {{"x", {{"sid", "deeper"}}}}},
  };
  for (const auto& c : others) {
    const auto read = ZLMPushManager::readPushPayload(Json{{"zelmorsdk", c.text}});
    ASSERT_TRUE(read) << c.text;
    EXPECT_FALSE(read->sid) << c.text;
    EXPECT_EQ(read->fields, c.fields) << c.text;
  }
  EXPECT_FALSE(ZLMPushManager::readPushPayload(Json{{"zelmorsdk", R"(["sid","x"])"}}));
}

TEST(ZLMPushManager, TrustLevelsFollowTheQuestionsInTheirOrder) {
  test::TestEnvironment env;
  // IS_PRIMARY gives 0, IS_TRUSTED 1 and IGNORE 2. Anything else is dropped without a placeholder,
  // so {"IGNORE", "SOMETHING_ELSE", "IS_PRIMARY"} gives {2, 0} and positions may shift; duplicates
  // stay. Matching is exact, as the lower-case word and the one with a trailing blank show. Input
  // that is no array gives an empty array, not null.
  const struct {
    Json questions;
    Json levels;
  } cases[] = {
      {{"IGNORE", "SOMETHING_ELSE", "IS_PRIMARY"}, {2, 0}},
      {{"IS_TRUSTED", "IS_TRUSTED", "IS_PRIMARY", "IGNORE"}, {1, 1, 0, 2}},
      {{"is_primary", 1, nullptr, "IS_TRUSTED "}, Json::array()},
      {Json::array(), Json::array()},
      {"IS_PRIMARY", Json::array()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZLMPushManager::sharedInstance().getQuestionTypeArrayFromArray(c.questions), c.levels)
        << c.questions.dump();
  }
}

}  // namespace
}  // namespace zlm
