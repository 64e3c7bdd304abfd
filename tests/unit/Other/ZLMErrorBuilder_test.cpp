#include "Other/ZLMErrorBuilder.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/TestEnvironment.h"

namespace zlm {
namespace {

using Json = nlohmann::ordered_json;

// One row of expectations: a code and the texts for its three user info keys, in the order in
// which expectedInfo takes them.
struct Texts {
  int64_t code;
  const char* description;
  const char* reason;
  const char* suggestion;
};

// Typed from the error table, not from the builder.
const Texts kAllCodes[] = {
    {-10000, "An internal error occurred.", "An unknown error has occurred.",
     "Please contact Zelmor Support."},
    {-10001, "There was a problem with the pairing process.", "An unknown error has occurred.",
     "Please contact Zelmor Support."},
    {-10002, "The current App Id is disabled in the web portal.",
     "The current App Id is disabled in the web portal.",
     "You can enable the app in the Zelmor Web Portal."},
    {-10003, "", "", ""},
    {-10004, "Remote notification timeout.",
     "The remote notification didn't reach the device. This could be due to a certificate "
     "problem or a connectivity issue.",
     "Make sure the certificates in Zelmor WebPortal are valid for both enviroments. Also, make "
     "sure that you have a working internet connection."},
    {-10005, "There was a problem with your internet connection.",
     "There was a problem with your internet connection.",
     "Check that you have a working internet connection."},
    {-10006, "There was a problem verifying the response from the server.",
     "An unknown error has occurred.", "Please contact Zelmor Support."},
    {-10007, "", "", ""},
    {-10008, "", "", ""},
    {-10009, "There was a problem connecting to the server.",
     "There was a problem connecting to the server.",
     "Check that you have a working internet connection."},
    {-10010, "There was a problem with the server response.",
     "There was a problem with the server response.", "Please contact Zelmor Support."},
    {-10011, "There was a problem with the server response.",
     "There was a problem with the server response.", "Please contact Zelmor Support."},
    {-10012, "There was a problem with the server payload.", "The server payload can't be decoded.",
     "Make sure that you pass the exact payload value you receive from hosting server response "
     "to the setServerPayload method."},
    {-10013, "There was a problem with your ZLMUserSelectionObject.",
     "One or more mandatory items were not selected.",
     "ZLMUserSelectionObject must contain at least a trustLevel or an action."},
    {-10014, "There was a problem finding the device token.",
     "One or more mandatory items were not found.",
     "Zelmor SDK must contain the device token in order to support remote notification MFA."},
    {-10015, "Authentication token does not exist.",
     "An expired or incorrect authentication token was sent to the server.",
     "Check that either the QR code is refreshed automatically on the web page, or the user "
     "should log in again to get a new QR code."},
    {-10016, "There was a problem with the application ID sent in the authentication request. ",
     "The application ID of the authentication request does not match the application ID of "
     "the authentication token. ",
     "Make sure that the mobile scanning app is the same app as for web login."},
    {-10017, "There was a problem with the account ID sent in the authentication request.",
     "No user devices exist for the account ID of the authentication token.",
     "Make sure that you use the correct authentication device for the account."},
    {-10018, "The user is suspended.", "The user is suspended.",
     "Please contact your system administrator."},
    {-10019, "No paired user for the authentication device.",
     "The device used for authentication is not paired with the user.",
     "Make sure that the user's authentication device is paired."},
    {-10020, "Authentication token was already used.",
     "The authentication token may only be used once, and has already been used, or is "
     "currently in progress.",
     "The user must log in again to refresh the token."},
    {-10021, "Device is rooted or jailbroken",
     "The device used for pairing or authentication has been detected as rooted or jailbroken.",
     "Make sure that the authentication device is not rooted or jailbroken."},
    {-10022, "App ID is missing.", "The SDK cannot function without an App ID.",
     "Make sure the initWithAppID method is called first, with an App ID."},
};

// The order of the assignments counts: ordered_json keeps keys as they were inserted, so swapping
// two of these lines would make the comparisons of dumped text fail.
Json expectedInfo(const char* d, const char* r, const char* s) {
  Json info = Json::object();
  info["NSLocalizedDescription"] = d;
  info["NSLocalizedFailureReason"] = r;
  info["NSLocalizedRecoverySuggestion"] = s;
  return info;
}

TEST(ZLMErrorBuilder, EveryGeneralCodeHasItsThreeTexts) {
  test::TestEnvironment env;
  // The codes -10000 to -10022 make 23 rows. Without this check a row lost from the table would
  // only shorten the loop, and its code would go untested.
  ASSERT_EQ(std::size(kAllCodes), 23u);
  for (const auto& c : kAllCodes) {
    SCOPED_TRACE(c.code);
    // The rows for -10003, -10007 and -10008 have empty texts, yet these codes too must produce
    // all three keys.
    const Json expected = expectedInfo(c.description, c.reason, c.suggestion);
    // dump() compares key order as well as values.
    EXPECT_EQ(ZLMErrorBuilder::dictForErrorCodeFetcher(c.code).dump(), expected.dump());

    // Only the internal code is passed besides the general one. It belongs to the inner error and
    // must not turn up in the outer code or user info.
    const Error e =
        ZLMErrorBuilder::buildErrorWithGeneralCode(c.code, std::nullopt, std::nullopt, -20001);
    EXPECT_EQ(e.domain, "ZLMErrorDomain");
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.userInfo.dump(), expected.dump());
    EXPECT_EQ(e.localizedDescription(), c.description);
  }
}

TEST(ZLMErrorBuilder, CodesOutsideTheTableGetEmptyTexts) {
  test::TestEnvironment env;
  // A code that is not in the table still gets the three keys, with empty values, so a reader need
  // not ask whether they exist.
  const Json empty = expectedInfo("", "", "");
  // -10023 and -9999 are the direct neighbours of the range. The two ends of int64_t would expose
  // a table index computed from the code without a range check, or an overflow when the sign is
  // turned.
  for (int64_t code : {int64_t{-10023}, int64_t{-9999}, int64_t{0}, int64_t{1}, int64_t{-1},
                       std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(ZLMErrorBuilder::dictForErrorCodeFetcher(code).dump(), empty.dump());
    const Error e =
        ZLMErrorBuilder::buildErrorWithGeneralCode(code, std::nullopt, std::nullopt, -20000);
    // An unknown code passes through as it is and is not swapped for a general one.
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(e.userInfo.dump(), empty.dump());
  }
}

TEST(ZLMErrorBuilder, RequestTypeNumbers) {
  // Thirteen names have numbers of their own, 4001 to 4013; everything else shares 4000, including
  // two names that look like requests and the absent name. The match is exact, so a capital letter
  // or a trailing space is enough to end up at 4000.
  const struct {
    std::optional<std::string> name;
    int64_t number;
  } cases[] = {
      {"verify_activation_code", 4001},
      {"provision", 4002},
      {"test_otp", 4003},
      {"finalize_onboarding", 4004},
      {"ignore_device", 4005},
      {"validate_user_input", 4006},
      {"update_registration_id", 4007},
      {"app_failed", 4008},
      {"get_session_info", 4009},
      {"get_device_info", 4010},
      {"send_logs", 4011},
      {"validate_authentication_token", 4012},
      {"validate_device_posture", 4013},
      {"get_api_token", 4000},
      {"get_authentication_token_info", 4000},
      {"Provision", 4000},
      {"provision ", 4000},
      {"", 4000},
      {std::nullopt, 4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("<none>"));
    EXPECT_EQ(ZLMErrorBuilder::getRequestTypeNumberForName(c.name), c.number);
  }
}

TEST(ZLMErrorBuilder, InternalErrorCarriesOnlyTheValuesGiven) {
  test::TestEnvironment env;
  // An absent argument leaves no key behind, while a response of 0 is a value and does appear, so
  // the test has to be on the optional and not on the number. In the output responseCode stands
  // before requestType, the reverse of the argument order.
  const struct {
    std::optional<std::string> name;
    std::optional<int64_t> response;
    const char* internalInfo;
  } cases[] = {
      {std::nullopt, std::nullopt, R"({"NSLocalizedDescription":""})"},
      {std::nullopt, -23, R"({"NSLocalizedDescription":"","responseCode":-23})"},
      {"send_logs", std::nullopt, R"({"NSLocalizedDescription":"","requestType":4011})"},
      {"get_api_token", 0, R"({"NSLocalizedDescription":"","responseCode":0,"requestType":4000})"},
      {"provision", -27, R"({"NSLocalizedDescription":"","responseCode":-27,"requestType":4002})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.internalInfo);
    // The two codes part here: -10010 goes to the outer error and -20017 to the one inside it.
    const Error e = ZLMErrorBuilder::buildErrorWithGeneralCode(-10010, c.name, c.response, -20017);
    ASSERT_TRUE(e.underlying);
    EXPECT_EQ(e.underlying->domain, "ZLMInternalErrorDomain");
    EXPECT_EQ(e.underlying->code, -20017);
    EXPECT_EQ(e.underlying->userInfo.dump(), c.internalInfo);
    // The chain is one level deep: the inner error has no cause of its own.
    EXPECT_FALSE(e.underlying->underlying);
    // The current platform generation: the description is never copied up.
    EXPECT_FALSE(e.userInfo.contains("NSUnderlyingErrorString"));
    // The three texts are all that the outer user info holds. The inner error is reached through
    // `underlying` and is no fourth key, although the description prints it like one.
    EXPECT_EQ(e.userInfo.size(), 3u);
  }
}

TEST(ZLMErrorBuilder, DescriptionRendersBothLevels) {
  test::TestEnvironment env;
  const Error e = ZLMErrorBuilder::buildErrorWithGeneralCode(-10005, "provision", -23, -20003);
  // The inner error is rendered by the same rule as the outer one and put in braces as the last
  // entry. The three braces at the end therefore close the inner user info, the inner error and
  // the outer user info. Values stand unquoted, so an empty text leaves nothing between "=" and
  // the comma.
  EXPECT_EQ(e.description(),
            "Error Domain=ZLMErrorDomain Code=-10005 \"There was a problem with your internet "
            "connection.\" UserInfo={NSLocalizedDescription=There was a problem with your "
            "internet connection., NSLocalizedFailureReason=There was a problem with your "
            "internet connection., NSLocalizedRecoverySuggestion=Check that you have a working "
            "internet connection., NSUnderlyingError={Error Domain=ZLMInternalErrorDomain "
            "Code=-20003 \"\" UserInfo={NSLocalizedDescription=, responseCode=-23, "
            "requestType=4002}}}");

  // Errors from elsewhere: no user info, and a description that is not text.
  EXPECT_EQ(Error("NSURLErrorDomain", -1009).description(),
            "Error Domain=NSURLErrorDomain Code=-1009 \"\"");
  // The JSON library throws when a number is read as a string, so the type has to be tested before
  // the text is taken; a wrong type counts as no description.
  EXPECT_EQ(Error("D", 7, Json{{"NSLocalizedDescription", 5}}).localizedDescription(), "");
}

// Before platform generation 9 the internal error's description is also copied up as text,
// whatever the system version reports.
TEST(ZLMErrorBuilder, BeforeGenerationNineTheDescriptionTravelsAsTextToo) {
  test::TestEnvironment env;
  env.device->setSystemVersion("7");
  const struct {
    const char* generation;
    bool copied;
  } cases[] = {{"8.4", true}, {"8", true},     {"0", true}, {"9", false},       {"9.0", false},
               {"10", false}, {"16.0", false}, {"", false}, {"rolling", false}, {"-1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.generation);
    env.device->setPlatformGeneration(c.generation);
    const Error e = ZLMErrorBuilder::buildErrorWithGeneralCode(-10005, "provision", -23, -20003);
    ASSERT_TRUE(e.underlying);
    if (!c.copied) {
      EXPECT_FALSE(e.userInfo.contains("NSUnderlyingErrorString"));
      continue;
    }
    ASSERT_EQ(e.userInfo.size(), 4u);
    EXPECT_EQ(std::prev(e.userInfo.end()).key(), "NSUnderlyingErrorString");
    EXPECT_EQ(e.userInfo["NSUnderlyingErrorString"],
              "Error Domain=ZLMInternalErrorDomain Code=-20003 \"\" "
              "UserInfo={NSLocalizedDescription=, responseCode=-23, requestType=4002}");
  }
}

TEST(ZLMErrorBuilder, EveryBuiltErrorWritesExactlyOneErrorRecord) {
  test::TestEnvironment env;
  std::vector<Error> built;
  for (const auto& c : kAllCodes) {
    // The response is derived from the code: -10000 gives -1000 and -10022 gives -1022. With the
    // code itself it makes each description unique, so a record can match only the error at its
    // own position.
    built.push_back(
        ZLMErrorBuilder::buildErrorWithGeneralCode(c.code, "test_otp", c.code + 9000, -20005));
  }
  // Covers the plainest error as well: a code outside the table, with neither request name nor
  // response.
  built.push_back(ZLMErrorBuilder::buildErrorWithGeneralCode(0, std::nullopt, std::nullopt, 0));

  const auto records = test::readLogRecords(env.logFolder());
  // Equal counts rule out both a missing record and an error that is logged twice, for example
  // once for each level.
  ASSERT_EQ(records.size(), built.size());
  for (size_t i = 0; i < built.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(records[i].find("log_level=\"ERROR\""), std::string::npos) << records[i];
    // Matched up to the dot only, which leaves open what follows it in the component name.
    EXPECT_NE(records[i].find("component=\"iOS.ZLMErrorBuilder."), std::string::npos) << records[i];
    // The text around the description is part of the match, so a description that was cut short or
    // had something added would not pass.
    EXPECT_NE(records[i].find(" description=Error=" + built[i].description() + " args: \"\""),
              std::string::npos)
        << records[i];
  }
}

}  // namespace
}  // namespace zlm
