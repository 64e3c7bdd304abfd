// Authentication sessions a host drives itself, against the local service: a token scanned from
// a QR code validated, waited for and decided, and the user's answer sent as the choice table
// says. The waits between polls run on the manual clock; the exchanges take real time.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/HostTest.h"
#include "zelmor/ZLMUserSelectionObject.h"
#include "zelmor/Zelmor.h"

namespace zlm {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr char kPollType[] = "get_authentication_token_info";
// The tests count this log line to learn how many token waits have begun.
constexpr char kPollingStarted[] = "Started Token Info Polling";
constexpr uint64_t kNotSet = ZLMUserSelectionObject::kNotSet;

class AuthenticationTokens : public test::HostTest {
 protected:
  AuthenticationTokens() : HostTest(/*manualClock=*/true) {}

  // Every wait that started has sent its first poll before the exchanges are let go: none may
  // still be queued when the process ends.
  void TearDown() override {
    // The queues are emptied first, so that a wait still to start has logged its line before the
    // counts are compared. One wait may poll several times, hence "at least" in the comparison.
    settleQueues();
    EXPECT_TRUE(waitFor([&] { return requestsOf(kPollType).size() >= logged(kPollingStarted); }));
    HostTest::TearDown();
  }

  // A failed ASSERT leaves only this helper, and the calling test runs on. The tests also post a
  // known sessionId again to change some of its fields while the session goes on.
  void session(const Json& fields) {
    ASSERT_FALSE(control("POST", "/control/session", fields).is_null());
  }
  Json sessionRecord(const std::string& sessionId) {
    // A session that the service does not know comes back as a null Json.
    return control("GET", "/control/records?table=sessions")["records"].value(sessionId, Json());
  }

  size_t polls(const std::string& sessionId) {
    size_t n = 0;
    for (const auto& request : requestsOf(kPollType)) {
      // A request without a session_id counts for no session.
      if (request.value("session_id", "") == sessionId) ++n;
    }
    return n;
  }

  // Moves the clock and runs what became due on the main queue.
  void advance(std::chrono::milliseconds by) {
    // Advancing the clock only makes timers due; draining the main queue is what runs their blocks
    // on this thread.
    env_.clock->advance(by);
    env_.env().mainQueue()->drain();
  }
  // Runs what the main and background queues hold, and what that hands on (the push-permission
  // answer comes from a later background block): a token wait that was asked for has then
  // started its polling, or logged why not.
  void settleQueues() { test::drainPlatformQueues(); }

  // Validates `token` and waits for the delegate's first word on it.
  TokenStatus validate(const std::string& token) {
    // The count is taken before the call, since the delegate may be told before the first look.
    // The entry at `before` is returned rather than the last one, because the final status of the
    // same token may already have followed.
    const size_t before = tokenStatuses().size();
    Zelmor::validateAuthenticationToken(token);
    if (!waitFor([&] { return tokenStatuses().size() > before; })) {
      ADD_FAILURE() << "the delegate heard nothing of " << token;
      return {};
    }
    return tokenStatuses()[before];
  }

  // Turns the completion into a return value: no error means that the answer was accepted.
  std::optional<Error> select(const ZLMUserSelectionObject& selection) {
    return await([&](Zelmor::ErrorCompletion done) {
      Zelmor::setAuthenticationUserSelection(selection, std::move(done));
    });
  }
};

TEST_F(AuthenticationTokens, AValidatedTokenReachesTheDelegateNowAndAgainWithItsFinalStatus) {
  pairAsHost();
  // decideAfterPolls is both what the service is told and the number of polls expected at the end.
  // The decided row has to stay last, because the count of delegate calls below assumes that each
  // row before it was heard twice.
  const struct {
    const char* status;
    int decideAfterPolls;  // 0: decided already
  } rows[] = {{"WEB_USER_SELECTION", 3}, {"PENDING_PUSH_VERIFICATION", 2}, {"APPROVED", 0}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    // Each row has its own session and token, so the polls and records of an earlier row cannot
    // satisfy a later one.
    const std::string id = "S-qr-" + std::to_string(++n);
    const std::string token = "qr-token-" + std::to_string(n);
    Json fields = {{"sessionId", id},
                   {"authenticationToken", token},
                   {"status", row.status},
                   {"hostingAppData", {{"site", "web"}, {"step", "scanned"}}}};
    if (row.decideAfterPolls > 0) fields["decideAfterPolls"] = row.decideAfterPolls;
    session(fields);
    // Both marks are taken before the validation, so that what follows is measured for this row
    // alone.
    const int64_t since = exchangeCount();
    const size_t startedBefore = logged(kPollingStarted);

    const TokenStatus now = validate(token);
    EXPECT_FALSE(now.error);
    EXPECT_EQ(now.sessionInfo, (Json{{"site", "web"}, {"step", "scanned"}}));
    EXPECT_EQ(now.thread, "URLSession");
    EXPECT_EQ(Zelmor::sharedInstance().sessionId(), id);
    const Json sent = exchangesOf("validate_authentication_token", since);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["envelope"], "signed");
    EXPECT_EQ(sent[0]["request"]["authentication_token"], token);
    // The log is counted over the whole test, so this holds only while the rows have different
    // statuses.
    EXPECT_EQ(logged(std::string("validateAuthenticationToken status: ") + row.status), 1u);

    if (row.decideAfterPolls == 0) {
      settleQueues();
      EXPECT_EQ(logged(kPollingStarted), startedBefore);
      EXPECT_EQ(polls(id), 0u);
      // The two rows before this one were heard twice each, so on the third row 3 * 2 - 1 = 5
      // means one call now and no second one.
      EXPECT_EQ(tokenStatuses().size(), static_cast<size_t>(n) * 2 - 1);
      continue;
    }
    // What the web side decides meanwhile is what the final poll brings.
    session({{"sessionId", id}, {"hostingAppData", {{"site", "web"}, {"step", "decided"}}}});
    // Each pending answer asks again 2 s later, until the service decides.
    ASSERT_TRUE(waitFor([&] {
      // The clock moves inside the condition because each answer arrives in real time and only
      // then sets the next timer. A single jump over several intervals would fire just the timer
      // that is already set.
      advance(2s);
      return tokenStatuses().size() == static_cast<size_t>(n) * 2;
    }));
    const TokenStatus final = tokenStatuses().back();
    EXPECT_FALSE(final.error);
    EXPECT_EQ(final.sessionInfo, (Json{{"site", "web"}, {"step", "decided"}}));
    EXPECT_EQ(final.thread, "URLSession");
    // The poll that brings the decision is counted too: 3 stands for two pending answers and a
    // final one.
    EXPECT_EQ(polls(id), static_cast<size_t>(row.decideAfterPolls));
    EXPECT_EQ(sessionRecord(id)["status"], "APPROVED");
  }
  // The prefix is common to the tokens of all rows, so a log line with any one of them fails the
  // test.
  EXPECT_EQ(logged("qr-token-"), 0u) << "a token is a secret";
}

TEST_F(AuthenticationTokens, AFailedValidationReachesTheDelegateAsAnErrorAndKeepsTheSession) {
  pairAsHost();
  session({{"sessionId", "S-kept"}, {"authenticationToken", "qr-kept"}, {"status", "APPROVED"}});
  session({{"sessionId", "S-other"}, {"authenticationToken", "qr-other"}, {"status", "APPROVED"}});
  // This first validation uses the token up, which the first row below depends on, and makes
  // S-kept the current session that each failure must leave in place.
  ASSERT_FALSE(validate("qr-kept").error);
  ASSERT_EQ(Zelmor::sharedInstance().sessionId(), "S-kept");
  // The first two rows are refused by the service itself and need no script. In the last one the
  // token is good but the answer has the wrong signer, so the error carries no response code.
  const struct {
    const char* name;
    const char* token;
    Json script;
    int64_t generalCode;
    int64_t location;
    std::optional<int64_t> responseCode;
  } rows[] = {
      {"a token validated before", "qr-kept", nullptr, -10020, -20011, -34},
      {"an unknown token", "qr-unknown", nullptr, -10015, -20011, -31},
      {"an answer of another signer",
       "qr-other",
       {{"match", "validate_authentication_token"}, {"fault", "otherSigner"}},
       -10006,
       -20012,
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.script.is_null()) script(row.script);
    const TokenStatus heard = validate(row.token);
    EXPECT_FALSE(heard.sessionInfo);
    expectError(heard.error, row.generalCode, row.location, row.responseCode);
    EXPECT_EQ(heard.thread, "URLSession");
    // "qr-other" belongs to S-other, so a session taken over from the refused answer would show
    // here.
    EXPECT_EQ(Zelmor::sharedInstance().sessionId(), "S-kept");
  }
}

TEST_F(AuthenticationTokens, TheUsersSelectionReachesTheServiceAsTheChoiceTableSays) {
  pairAsHost();
  // Before any request: nothing selected, or no session to answer.
  const struct {
    const char* name;
    ZLMUserSelectionObject selection;
    int64_t location;
  } refused[] = {
      {"nothing selected", ZLMUserSelectionObject(kNotSet, kNotSet), -20019},
      {"no session known", ZLMUserSelectionObject(ZLMActionApprove, kNotSet), -20111},
  };
  // These rows must run before "qr-choice" is validated, since that gives the library a session to
  // answer for.
  for (const auto& row : refused) {
    SCOPED_TRACE(row.name);
    const int64_t since = exchangeCount();
    std::optional<Error> error;
    int calls = 0;
    // The lambda writes to locals by reference and nothing waits for it, which works because the
    // completion runs before the call returns.
    Zelmor::setAuthenticationUserSelection(row.selection, [&](std::optional<Error> e) {
      error = std::move(e);
      ++calls;
    });
    EXPECT_EQ(calls, 1) << "completed on the caller's thread before returning";
    expectError(error, -10013, row.location, std::nullopt);
    // No request was made, so the underlying error has no request type to name.
    EXPECT_FALSE(error && error->underlying && error->underlying->userInfo.contains("requestType"));
    EXPECT_EQ(exchangeCount(), since);
  }

  session({{"sessionId", "S-choice"},
           {"authenticationToken", "qr-choice"},
           {"hostingAppData", {{"site", "choice"}}}});
  ASSERT_FALSE(validate("qr-choice").error);
  ASSERT_EQ(Zelmor::sharedInstance().sessionId(), "S-choice");

  // The first five fields are what the user chose; the others are the texts expected in the
  // service's record, where flags are "true" or "false" as strings.
  struct Row {
    uint64_t action;
    uint64_t trustLevel;
    uint64_t unit;
    int64_t count;
    std::optional<std::string> userName;
    // What the service records.
    const char* actionType;
    const char* isPrimary;
    const char* isTrusted;
    const char* isIgnore;
    const char* interval;
    Json username;
  };
  // Unit and count together make the interval: unit 1 with 12 gives "12h" and unit 0 with 0 gives
  // "0M", while unit 6 gives "-1" and its count of 9 does not appear. Such a row also has
  // is_ignore "true". With no unit, the unknown unit 7 or a count of -1, is_ignore stays "false".
  // ZLMTrustLevelIgnore keeps a chosen action, so deny stays deny, and without an action it is
  // recorded as approve. An unknown trust level such as 9 leaves the action as it is.
  const Row rows[] = {
      // Answering a trust question is the user's approval, whatever the action.
      {ZLMActionDeny, ZLMTrustLevelPrimary, 2, 3, "alice", "approve", "true", "false", "true", "3d",
       "alice"},
      {kNotSet, ZLMTrustLevelPrimary, kNotSet, -1, std::nullopt, "approve", "true", "false",
       "false", "", nullptr},
      {ZLMActionBlock, ZLMTrustLevelTrusted, 6, 9, "", "approve", "false", "true", "true", "-1",
       nullptr},
      {kNotSet, ZLMTrustLevelTrusted, 0, 0, std::nullopt, "approve", "false", "true", "true", "0M",
       nullptr},
      {kNotSet, ZLMTrustLevelIgnore, 1, 12, std::nullopt, "approve", "false", "false", "true",
       "12h", nullptr},
      {kNotSet, 5, 7, 1, std::nullopt, "", "false", "false", "false", "", nullptr},
      {ZLMActionApprove, ZLMTrustLevelIgnore, 3, 2, std::nullopt, "approve", "false", "false",
       "true", "2w", nullptr},
      {ZLMActionDeny, ZLMTrustLevelIgnore, 4, 6, std::nullopt, "deny", "false", "false", "true",
       "6m", nullptr},
      {ZLMActionBlock, kNotSet, 5, 1, "bob", "block", "false", "false", "true", "1y", "bob"},
      {7, kNotSet, 1, -1, std::nullopt, "", "false", "false", "false", "", nullptr},
      {ZLMActionDeny, 9, kNotSet, 4, std::nullopt, "deny", "false", "false", "false", "", nullptr},
  };
  // All rows answer the same session, whose inputs pile up; `index` is the number expected so far.
  size_t index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "action " << static_cast<int64_t>(row.action)
                                    << ", trust level " << static_cast<int64_t>(row.trustLevel));
    ZLMUserSelectionObject selection(row.action, row.trustLevel, row.userName);
    selection.setIgnoreIntervalUnit(row.unit);
    selection.setIgnoreInterval(row.count);
    const size_t heard = tokenStatuses().size();
    const std::optional<Error> error = select(selection);
    // The message is built only when the expectation fails, which is when `error` holds a value to
    // describe.
    EXPECT_FALSE(error) << error->description();
    // The answer carries the token's status: the delegate heard of it before the completion.
    ASSERT_EQ(tokenStatuses().size(), heard + 1);
    EXPECT_EQ(tokenStatuses().back().sessionInfo, (Json{{"site", "choice"}}));

    const Json inputs = sessionRecord("S-choice")["inputs"];
    // The size is checked before back() is read: exactly one new entry proves that the last one
    // belongs to this row and is not left from the row before.
    ASSERT_EQ(inputs.size(), ++index);
    EXPECT_EQ(inputs.back(), (Json{{"action_type", row.actionType},
                                   {"is_primary", row.isPrimary},
                                   {"is_trusted", row.isTrusted},
                                   {"is_ignore", row.isIgnore},
                                   {"ignore_interval", row.interval},
                                   {"from_banner", "false"},
                                   {"username", row.username}}));
  }
  // Counted from the start of the test, so this also confirms that the two refused selections sent
  // nothing.
  const Json sent = exchangesOf("validate_user_input");
  ASSERT_EQ(sent.size(), index);
  for (const auto& exchange : sent) {
    EXPECT_EQ(exchange["envelope"], "signed");
    EXPECT_EQ(exchange["request"]["session_id"], "S-choice");
  }
}

TEST_F(AuthenticationTokens, WhatTheAnswerCarriesDecidesWhatTheDelegateHears) {
  pairAsHost();
  session({{"sessionId", "S-push"},
           {"authenticationToken", "qr-push"},
           {"status", "PENDING_PUSH_VERIFICATION"},
           {"hostingAppData", {{"site", "push"}}}});
  session({{"sessionId", "S-plain"}});
  session({{"sessionId", "S-odd"}, {"authenticationToken", "qr-odd"}});
  // The order of the rows matters. "qr-odd" is validated once, in the third row, and a token
  // cannot be validated twice, so the last row returns to S-odd by setting the session ID
  // directly.
  const struct {
    const char* name;
    const char* sessionId;
    const char* token;  // validated first, which makes its session the current one
    Json script;
    std::optional<Json> heard;
    size_t errorLines;                    // "Error with hosting_app_data"
    std::optional<int64_t> responseCode;  // of the completion's error; none: no error
    bool waits;                           // the answer's status starts a wait for the final one
  } rows[] = {
      {"the user's answer decides a pending push", "S-push", "qr-push", nullptr,
       Json{{"site", "push"}}, 0, std::nullopt, false},
      {"a session without a token has no status", "S-plain", nullptr, nullptr, std::nullopt, 1,
       std::nullopt, false},
      {"hosting_app_data that is no map",
       "S-odd",
       "qr-odd",
       {{"match", "validate_user_input"}, {"claims", {{"hosting_app_data", Json::array({1})}}}},
       std::nullopt,
       1,
       std::nullopt,
       true},
      {"a refusal of the service",
       "S-odd",
       nullptr,
       {{"match", "validate_user_input"}, {"status", -36}},
       std::nullopt,
       0,
       -36,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.token) {
      ASSERT_FALSE(validate(row.token).error);
    } else {
      // Stands in for the push that names a session.
      Zelmor::sharedInstance().setSessionId(std::string(row.sessionId));
    }
    ASSERT_EQ(Zelmor::sharedInstance().sessionId(), row.sessionId);
    settleQueues();  // a wait the validation asked for has started
    if (!row.script.is_null()) script(row.script);
    // The counts are taken after the validation, whose own delegate call and wait would otherwise
    // be put down to the user's answer.
    const size_t heard = tokenStatuses().size();
    const size_t errors = loggedAt("ERROR", "Error with hosting_app_data");
    const size_t started = logged(kPollingStarted);

    const std::optional<Error> error = select(ZLMUserSelectionObject(ZLMActionApprove, kNotSet));
    if (row.responseCode) {
      expectError(error, -10010, -20011, *row.responseCode);
    } else {
      EXPECT_FALSE(error) << error->description();
    }
    const std::vector<TokenStatus> statuses = tokenStatuses();
    // No waiting is needed before this comparison: the delegate is told before the completion
    // runs, and select() has already waited for that.
    if (row.heard) {
      ASSERT_EQ(statuses.size(), heard + 1);
      EXPECT_EQ(statuses.back().sessionInfo, *row.heard);
      EXPECT_FALSE(statuses.back().error);
    } else {
      EXPECT_EQ(statuses.size(), heard);
    }
    EXPECT_EQ(loggedAt("ERROR", "Error with hosting_app_data"), errors + row.errorLines);
    // A wait that the answer asked for may still sit in a queue. Draining first makes the count
    // final, both for the row that expects one and for those that expect none.
    settleQueues();
    EXPECT_EQ(logged(kPollingStarted), started + (row.waits ? 1 : 0));
  }
  // The session was posted as pending with no number of polls to decide it, so the approval comes
  // from the user's answer in the first row.
  EXPECT_EQ(sessionRecord("S-push")["status"], "APPROVED");
}

}  // namespace
}  // namespace zlm
