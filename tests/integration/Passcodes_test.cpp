// Passcodes as a host meets them, against the local service: the delegate hearing of every
// passcode a signed request takes, under the device-posture rule, and the restrictive passcode
// that is handed out only for a posture the service approved.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/HostTest.h"
#include "zelmor/Zelmor.h"
#include "zelmor/ZelmorDelegate.h"

namespace zlm {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Counted with loggedAt at WARNING level. Two tests want a count of zero, which would hold just as
// well if this text drifted from the library's wording; the test without a delegate member needs
// the count to rise, so it is the one that notices such a drift.
constexpr char kNoDelegateWarning[] = "No delegate was set inside sendDevOTP";
constexpr int64_t kPostureRequestTypeNumber = 4013;  // "validate_device_posture"

// The service's configuration of one organisation for each posture status; none leaves the
// stored organisations as they are.
Json configurationFor(uint64_t status) {
  // Once an organisation is stored, this null cannot bring status 2 back, so a test has to run its
  // status 2 cases before it applies 0 or 1.
  if (status == 2) return nullptr;
  // The flag runs opposite to the status: an organisation that requires validation (1) gives
  // status 0, and one that does not (0) gives status 1.
  return {{"account_id", "acct-1"}, {"validate_device_posture", status == 0 ? 1 : 0}};
}

// The tests follow one pattern: applyPosture() sets up the service and syncs so that the library
// stores the outcome, the test then makes a signed request or calls restrictive(), and the
// passcodes the delegate heard are compared with those the service recorded. Counts and exchange
// numbers are taken just before the step under test, because these records keep growing through a
// test.
class Passcodes : public test::HostTest {
 protected:
  // A signed request of the host's own: the device-information sync.
  void sync() {
    const std::optional<Error> error =
        await([](Zelmor::ErrorCompletion done) { Zelmor::sharedInstance().getDeviceInfo(done); });
    // The message is evaluated only on failure, when there is an error to describe. A fatal
    // assertion in a helper leaves the helper, by default not the test that called it.
    ASSERT_FALSE(error) << error->description();
  }

  // What the service tells the device at its next sync, and that sync. `clearVerdict` has the
  // sync's answer clear the stored verdict with an analysis-less "posture_analysis".
  void applyPosture(uint64_t status, const Json& verdict, bool withholdVerdict = false,
                    bool clearVerdict = false) {
    // The service has to hold the new configuration before the sync, whose answer carries it to
    // the device. A null reply from the control endpoint counts as failure.
    ASSERT_FALSE(control("POST", "/control/devicePosture",
                         {{"fingerprint", fingerprint_},
                          {"configuration", configurationFor(status)},
                          {"verdict", verdict},
                          {"withholdVerdict", withholdVerdict}})
                     .is_null());
    if (clearVerdict) {
      script({{"match", "get_device_info"}, {"claims", {{"posture_analysis", Json::object()}}}});
    }
    sync();
    // Shows that the sync's answer was taken in. Without this check a row could run under the
    // previous row's status and still pass.
    ASSERT_EQ(Zelmor::getValidateDevicePostureStatus(), status);
  }

  // The counter the service matched last in a security header.
  int64_t lastMatchedCounter() {
    // Stays -1 while no exchange has matched a counter. Later exchanges overwrite earlier ones,
    // and those whose "otpCounter" is not an integer are skipped; the key itself must be present,
    // since reading a missing key of a const Json is not allowed.
    int64_t counter = -1;
    for (const auto& exchange : exchanges()) {
      if (exchange["otpCounter"].is_number_integer()) counter = exchange["otpCounter"];
    }
    return counter;
  }

  struct Restrictive {
    std::string passcode;
    // This default survives only in the object returned when no completion arrived.
    int64_t result = -99;
    std::optional<Error> error;
    // True means that the completion ran inside the library call itself: afterwards the calling
    // thread is blocked on the future and could not run it.
    bool onCallersThread = false;
  };
  // Turns the completion into a return value. The promise and the call counter are shared with the
  // callback, not captured by reference, because a completion that comes after the 60 second limit
  // would otherwise write to locals that are gone.
  Restrictive restrictive() {
    auto promise = std::make_shared<std::promise<Restrictive>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    const std::thread::id caller = std::this_thread::get_id();
    Zelmor::getNextRestrictiveOneTimePasscode(
        [promise, calls, caller](std::string passcode, int64_t result, std::optional<Error> error) {
          // fetch_add returns the count before the call: 0 for the first completion, 1 for a
          // second, which is reported here. Without the guard, the second set_value would throw on
          // whatever thread the library used.
          if (calls->fetch_add(1) != 0) {
            ADD_FAILURE() << "a second completion";
            return;
          }
          promise->set_value({std::move(passcode), result, std::move(error),
                              std::this_thread::get_id() == caller});
        });
    auto future = promise->get_future();
    if (future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "no completion";
      return {};
    }
    return future.get();
  }
};

// The length check is needed as well as the search, which finds nothing wrong with an empty
// string. "003456" passes; "12345a" and "3456" do not.
bool isSixDigits(const std::string& passcode) {
  return passcode.size() == 6 && passcode.find_first_not_of("0123456789") == std::string::npos;
}

TEST_F(Passcodes, TheDelegateHearsEverySignedRequestsPasscodeOnceInSixDigits) {
  // The delegate calls back into the library from another thread while it runs: a lock of the
  // library held around the delegate call (the counter's, the facade's, the organisations')
  // would stall that call.
  auto stalled = std::make_shared<std::atomic<int>>(0);
  onPasscode([stalled](const std::string&) {
    // The future of std::async waits in its destructor, so this callback returns only when the
    // other thread's calls have ended, even if the 10 second limit was missed.
    auto other = std::async(std::launch::async, [] {
      (void)Zelmor::sharedInstance().sessionId();
      (void)Zelmor::getValidateDevicePostureStatus();
      return Zelmor::getNextOneTimePasscode();
    });
    // Counted here and checked at the end of the test, on the test's own thread; the shared
    // counter stays valid for as long as the delegate's function does.
    if (other.wait_for(10s) != std::future_status::ready) stalled->fetch_add(1);
  });

  // Unpaired, a signed request takes no passcode, and the delegate hears nothing of it (nor
  // can the device check the answer without the service's key).
  expectError(
      await([](Zelmor::ErrorCompletion done) { Zelmor::sharedInstance().getDeviceInfo(done); }),
      -10000, -20013, std::nullopt);
  EXPECT_TRUE(securityHeaderPasscodes().empty());
  EXPECT_TRUE(passcodes().empty());

  pairAsHost();  // its passcode test and finalisation are signed
  sync();
  sync();
  // The service moves the device's counter to one whose next passcode begins with zeros.
  const Json plan =
      control("POST", "/control/resync", {{"fingerprint", fingerprint_}, {"leadingZeros", 2}});
  ASSERT_TRUE(plan["resync"].is_object()) << plan.dump();
  sync();  // its answer hands the counter over
  // Only this sync uses the counter handed over, so it has to be the last request: heard.back() is
  // compared with the planned passcode below.
  sync();

  const std::vector<Heard> heard = passcodes();
  const std::vector<std::string> sent = securityHeaderPasscodes();
  // Equal sizes, and then equal entries at each index, rule out a passcode that was dropped,
  // announced twice or announced out of order.
  ASSERT_EQ(heard.size(), sent.size());
  // Two signed requests from pairing and the four syncs above make six.
  ASSERT_GE(sent.size(), 6u);
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(sent[i].size(), 8u);
    // The header carries eight digits and the delegate gets the last six, so a header with
    // "00123456" is heard as "123456".
    EXPECT_EQ(heard[i].passcode, sent[i].substr(2));
    EXPECT_EQ(heard[i].thread, "ZLMOperationQueue");
  }
  const std::string zeros = plan["resync"]["nextPasscode"].get<std::string>().substr(2);
  // Confirms that the planned case really occurred. With it, a passcode that went through a number
  // on its way would show up: "003456" would arrive as "3456".
  ASSERT_EQ(zeros.substr(0, 2), "00");
  EXPECT_EQ(heard.back().passcode, zeros);
  for (const auto& exchange : exchanges()) {
    // Exchanges for which the service checked no passcode have no boolean here and are passed
    // over.
    if (exchange["otpVerified"].is_boolean()) {
      EXPECT_TRUE(exchange["otpVerified"].get<bool>()) << exchange["otpReason"];
    }
  }
  EXPECT_EQ(stalled->load(), 0);
  EXPECT_EQ(loggedAt("WARNING", kNoDelegateWarning), 0u);
}

TEST_F(Passcodes, OnlyAPasscodeOfEightDigitsReachesTheDelegate) {
  // With no organisation stored, the posture rule lets passcodes through, so the form of the
  // passcode alone decides the rows below.
  ASSERT_EQ(Zelmor::getValidateDevicePostureStatus(), 2u);
  // A row without `heard` expects no call at all. "1234567a" and " 1234567" have the right length
  // but a character that is not a digit, so checking the length would not be enough. The last two
  // rows show that the first two characters are dropped whatever they are, and that zeros after
  // them are kept.
  const struct {
    std::optional<std::string> passcode;
    std::optional<std::string> heard;
  } rows[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},         {"1234567", std::nullopt},
      {"123456789", std::nullopt},  {"1234567a", std::nullopt}, {" 1234567", std::nullopt},
      {"00123456", "123456"},       {"12003456", "003456"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.passcode.value_or("(none)"));
    const size_t before = passcodes().size();
    Zelmor::sharedInstance().sendDevOTP(row.passcode);
    const std::vector<Heard> heard = passcodes();
    if (row.heard) {
      ASSERT_EQ(heard.size(), before + 1);
      EXPECT_EQ(heard.back().passcode, *row.heard);
    } else {
      EXPECT_EQ(heard.size(), before);
    }
  }
}

// The 18 rows combine three statuses, three verdicts and both connection states. Under status 2
// and 1 the delegate hears in each case; under status 0 it hears in one case of six, online with
// "approve". An approval that is already stored does not help while offline.
TEST_F(Passcodes, UnderPostureValidationTheDelegateHearsOnlyWhileOnlineAndApproved) {
  const struct Row {
    uint64_t status;
    const char* verdict;  // the service's verdict at the sync before; none: no verdict
    bool online;
    bool heard;
  } rows[] = {
      {2, nullptr, true, true},     {2, nullptr, false, true},  {2, "approve", true, true},
      {2, "approve", false, true},  {2, "deny", true, true},    {2, "deny", false, true},
      {1, nullptr, true, true},     {1, nullptr, false, true},  {1, "approve", true, true},
      {1, "approve", false, true},  {1, "deny", true, true},    {1, "deny", false, true},
      {0, nullptr, true, false},    {0, nullptr, false, false}, {0, "approve", true, true},
      {0, "approve", false, false}, {0, "deny", true, false},   {0, "deny", false, false},
  };
  // The rows' order matters: no organisation is stored only until the first is.
  pairAsHost();
  // The row whose posture was applied last. Each online row is followed by its offline twin, which
  // reuses the stored state, so the pair differs in the connection alone.
  const Row* applied = nullptr;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "status " << row.status << ", verdict " << (row.verdict ? row.verdict : "none")
                 << ", " << (row.online ? "online" : "offline"));
    const auto text = [](const char* verdict) { return std::string(verdict ? verdict : ""); };
    // The lambda maps a missing verdict to an empty text, so that null can be compared and the
    // texts are compared by content, not by pointer.
    if (!applied || applied->status != row.status || text(applied->verdict) != text(row.verdict)) {
      // A row without a verdict asks for the stored one to be cleared; otherwise the "deny" of the
      // previous status would still be in force when the first row of status 1 or 0 runs.
      applyPosture(row.status, row.verdict ? Json(row.verdict) : Json(), false, !row.verdict);
      applied = &row;
    }

    setOnline(row.online);
    // Taken after applyPosture(), whose own sync must not count among the exchanges of this row.
    const int64_t since = exchangeCount();
    const size_t before = passcodes().size();
    sync();
    // Restored before the assertions, so that the next row's posture is applied online.
    setOnline(true);
    const std::vector<std::string> sent = securityHeaderPasscodes(since);
    // Holds for offline rows too: the request still goes out with its passcode, and only the call
    // to the delegate depends on the connection state.
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<Heard> heard = passcodes();
    if (row.heard) {
      ASSERT_EQ(heard.size(), before + 1);
      EXPECT_EQ(heard.back().passcode, sent[0].substr(2));
    } else {
      EXPECT_EQ(heard.size(), before);
    }
  }
  EXPECT_EQ(loggedAt("WARNING", kNoDelegateWarning), 0u);
}

TEST_F(Passcodes, WithoutItsMemberTheDelegateHearsNothingAndEachPasscodeLogsOneWarning) {
  pairAsHost();
  const size_t heardBefore = passcodes().size();
  // Held by the test for its whole length, so this row is about a delegate that exists but lacks
  // the passcode member, unlike the last row.
  auto untrustOnly = std::make_shared<ZelmorDelegate>();
  untrustOnly->didUntrustDevice = [] {};
  const struct {
    const char* name;
    std::function<void()> set;
  } rows[] = {
      {"a delegate with only didUntrustDevice", [&] { Zelmor::setZelmorDelegate(untrustOnly); }},
      {"no delegate", [] { Zelmor::setZelmorDelegate(nullptr); }},
      {"a delegate the host let go",
       [] {
         // This is the only owner, so the delegate is gone when the lambda returns, provided that
         // the library keeps no owning reference. If it did keep one, the function below would run
         // and fail the test.
         auto gone = std::make_shared<ZelmorDelegate>();
         gone->didRefreshOneTimePasscode = [](const std::string&) {
           ADD_FAILURE() << "a delegate the host let go was called";
         };
         Zelmor::setZelmorDelegate(gone);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.set();
    const size_t warnings = loggedAt("WARNING", kNoDelegateWarning);
    const int64_t since = exchangeCount();
    sync();
    sync();
    EXPECT_EQ(securityHeaderPasscodes(since).size(), 2u);
    // Two syncs take two passcodes, and each logs the warning once. The difference is compared
    // because the log runs on: from 0, the three rows would end at 2, 4 and 6.
    EXPECT_EQ(loggedAt("WARNING", kNoDelegateWarning), warnings + 2);
  }
  EXPECT_EQ(passcodes().size(), heardBefore);
}

// The rows depend on their order: the unpaired one comes before pairing, the one without an
// organisation before any is stored, and the one about an approval stored before comes right after
// the row that gets it. Where no request is needed to decide, the completion runs on the caller's
// thread; once the service is involved, it runs on another.
TEST_F(Passcodes, TheRestrictivePasscodeIsGrantedOnlyForAnApprovedPosture) {
  struct Row {
    const char* name;
    bool paired;
    uint64_t status;
    bool online;
    Json verdict;  // what the service says of the device; null: its own judgement
    // Unlike a null verdict, with which the service judges for itself, this makes it give no
    // verdict at all.
    bool withholdVerdict;
    Json script;  // a script for the exchanges of the call; null: none
    int64_t result;
    bool onCallersThread;
    // The error of every result but 0.
    int64_t generalCode;
    int64_t location;
    std::optional<int64_t> responseCode;
    // Looked up in the underlying error's userInfo; none means that the key must be absent there.
    std::optional<int64_t> requestType;
  };
  // An approval one level down, inside "payload". One row uses it with "replaceClaims", so that it
  // is the only verdict in the answer, and it counts. Another leaves the service's own "deny" at
  // the top level, and the denial wins.
  const Json nestedApproval = {{"payload", {{"posture_analysis", {{"analysis", "approve"}}}}}};
  const Row rows[] = {
      {"unpaired: no passcode can be made", false, 2, true, nullptr, false, nullptr,
       ZLMRestrictivePasscodeValidationFailed, true, -10000, -20110, std::nullopt, std::nullopt},
      {"no organisation stored", true, 2, true, nullptr, false, nullptr,
       ZLMRestrictivePasscodeGranted, true, 0, 0, std::nullopt, std::nullopt},
      {"no organisation requires validation", true, 1, true, nullptr, false, nullptr,
       ZLMRestrictivePasscodeGranted, true, 0, 0, std::nullopt, std::nullopt},
      {"offline", true, 0, false, nullptr, false, nullptr, ZLMRestrictivePasscodeOffline, true,
       -10005, -20002, -23, kPostureRequestTypeNumber},
      {"the heartbeat fails",
       true,
       0,
       true,
       nullptr,
       false,
       {{"match", "heartbeat"}, {"fault", "noTimestamp"}},
       ZLMRestrictivePasscodeValidationFailed,
       false,
       -10009,
       -20014,
       -23,
       kPostureRequestTypeNumber},
      {"the service refuses the validation",
       true,
       0,
       true,
       nullptr,
       false,
       {{"match", "validate_device_posture"}, {"status", -36}},
       ZLMRestrictivePasscodeValidationFailed,
       false,
       -10010,
       -20011,
       -36,
       kPostureRequestTypeNumber},
      {"another signer answers",
       true,
       0,
       true,
       nullptr,
       false,
       {{"match", "validate_device_posture"}, {"fault", "otherSigner"}},
       ZLMRestrictivePasscodeValidationFailed,
       false,
       -10006,
       -20012,
       std::nullopt,
       kPostureRequestTypeNumber},
      {"the service denies", true, 0, true, "deny", false, nullptr,
       ZLMRestrictivePasscodeNotApproved, false, -10021, -20024, std::nullopt,
       kPostureRequestTypeNumber},
      {"the service approves", true, 0, true, nullptr, false, nullptr,
       ZLMRestrictivePasscodeGranted, false, 0, 0, std::nullopt, std::nullopt},
      {"no verdict, an approval stored before", true, 0, true, nullptr, true, nullptr,
       ZLMRestrictivePasscodeNotApproved, false, -10021, -20024, std::nullopt,
       kPostureRequestTypeNumber},
      {"an approval only in the answer's payload",
       true,
       0,
       true,
       nullptr,
       false,
       {{"match", "validate_device_posture"}, {"replaceClaims", true}, {"claims", nestedApproval}},
       ZLMRestrictivePasscodeGranted,
       false,
       0,
       0,
       std::nullopt,
       std::nullopt},
      {"a denial on top of an approval in the payload",
       true,
       0,
       true,
       "deny",
       false,
       {{"match", "validate_device_posture"}, {"claims", nestedApproval}},
       ZLMRestrictivePasscodeNotApproved,
       false,
       -10021,
       -20024,
       std::nullopt,
       kPostureRequestTypeNumber},
  };
  bool paired = false;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.paired && !paired) {
      pairAsHost();
      // The service judges the posture token that root detection adds.
      Zelmor::setRootDetection(true, ZLMDataCenterTypeNA, nullptr);
      paired = true;
    }
    // Applying a posture takes a signed sync, which needs a paired device.
    if (paired) applyPosture(row.status, row.verdict, row.withholdVerdict);
    setOnline(row.online);
    // Installed only now, because applyPosture() makes exchanges of its own that the script could
    // match first.
    if (!row.script.is_null()) script(row.script);
    const int64_t since = exchangeCount();
    const int64_t counter = lastMatchedCounter();

    const Restrictive outcome = restrictive();
    setOnline(true);
    EXPECT_EQ(outcome.result, row.result);
    EXPECT_EQ(outcome.onCallersThread, row.onCallersThread);
    if (row.result == ZLMRestrictivePasscodeGranted) {
      EXPECT_FALSE(outcome.error) << outcome.error->description();
      ASSERT_TRUE(isSixDigits(outcome.passcode)) << outcome.passcode;
      // A granted passcode must also be one the service verifies, not merely six digits.
      EXPECT_TRUE(serviceAccepts(outcome.passcode));
    } else {
      EXPECT_EQ(outcome.passcode, "");
      expectError(outcome.error, row.generalCode, row.location, row.responseCode);
      if (outcome.error && outcome.error->underlying) {
        // A missing key reads as null, the same value that a row without a request type expects.
        EXPECT_EQ(outcome.error->underlying->userInfo.value("requestType", Json()),
                  row.requestType ? Json(*row.requestType) : Json());
      }
    }
    const bool validated = !requestsOf("validate_device_posture", since).empty();
    // The type is checked first because indexing a const null Json by key throws.
    const bool heartbeatFails = row.script.is_object() && row.script["match"] == "heartbeat";
    // The validation request goes out only under status 0, online and after a heartbeat that
    // succeeded. In the other rows the result has to come about without it.
    EXPECT_EQ(validated, row.status == 0 && row.online && !heartbeatFails);
    if (paired && row.result == ZLMRestrictivePasscodeOffline) {
      // Nothing was taken: the next signed request has the passcode of the next counter.
      sync();
      // If the last matched counter was 7, this sync must match 8; a 9 would mean that the refused
      // call had used up a passcode.
      EXPECT_EQ(lastMatchedCounter(), counter + 1);
    }
  }
}

}  // namespace
}  // namespace zlm
