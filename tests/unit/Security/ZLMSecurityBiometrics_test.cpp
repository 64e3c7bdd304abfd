// The biometric prompt and the user-presence dummy item, driven through the facade as a host
// would drive them.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/FakeLocalAuthentication.h"
#include "support/TestEnvironment.h"
#include "support/TrackedTransport.h"
#include "zelmor/Zelmor.h"
#include "zelmor/platform/Environment.h"

namespace zlm {
namespace {

using namespace std::chrono_literals;
using platform::Environment;

// Drives the fingerprint prompt and the dummy-item calls of Zelmor against fake platform services
// put into a TestEnvironment, and checks the callbacks and keychain calls that result. The prompt
// tests take each table row through the same steps: set up the fakes, ask, drain the platform
// queues, compare what a Prompt recorded. The drain has to come before the comparison, because
// replies and callbacks travel through queues. The dummy-item test runs one parameter row at a
// time against a keychain that logs calls, and steps a manual clock over the retry delay.
constexpr char kService[] = "fingerprint";
// Compared character for character with localizedDescription(), so the spelling here has to match
// the library's text exactly. The escaped pair is a single backslash at run time.
constexpr char kDescription[] =
    "Cannot recieve fingerprint. User canceled or fingerprint\\passcode incorrect";

// --- The prompt ---

// What the three callbacks saw.
struct Outcome {
  std::string callback;  // "completion", "fail" or "cancel"
  std::optional<Error> error;
  // Sampled inside the callback, the one place where the delivering thread can be observed.
  bool onMain = false;
};

// Its callbacks capture a raw `this`, so a Prompt has to outlive every callback it hands out; the
// tests drain the queues before it leaves scope. The recorded outcomes are never cleared, so each
// ask needs a fresh Prompt.
class Prompt {
 public:
  void ask(const std::shared_ptr<platform::LocalAuthenticationContext>& context, bool fallback) {
    Zelmor::generateFingerprintCallWithText(
        "Confirm the sign-in", context, fallback, [this] { record("completion", std::nullopt); },
        [this](std::optional<Error> e) { record("fail", std::move(e)); },
        [this](std::optional<Error> e) { record("cancel", std::move(e)); });
  }
  // Exactly one callback ran, `callback`, on the main queue; a fail or cancel callback with an
  // error of `domain` and `code` (and in "zelmor", the prompt error's description).
  void expectOnly(const std::string& callback, const std::string& domain = "", int64_t code = 0) {
    // Copied under the lock so that the assertions below run without holding it.
    std::vector<Outcome> seen;
    {
      std::lock_guard lock(mutex_);
      seen = outcomes_;
    }
    // Catches a lost callback (0) as well as a doubled one (2), and guards the indexing below. A
    // failing ASSERT returns from this helper only; the calling test carries on with its next row.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].callback, callback);
    EXPECT_TRUE(seen[0].onMain);
    if (callback == "completion") {
      EXPECT_FALSE(seen[0].error);
      return;
    }
    ASSERT_TRUE(seen[0].error);
    EXPECT_EQ(seen[0].error->domain, domain);
    EXPECT_EQ(seen[0].error->code, code);
    // Errors of any other domain are held to domain and code alone.
    if (domain == "zelmor") {
      EXPECT_EQ(seen[0].error->localizedDescription(), kDescription);
    }
  }

 private:
  // Runs on whichever thread delivers the callback, hence the lock and the thread check made here
  // rather than in expectOnly.
  void record(const char* callback, std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    outcomes_.push_back({callback, std::move(error), platform::isMainThread()});
  }

  std::mutex mutex_;
  std::vector<Outcome> outcomes_;  // guarded by mutex_
};

// Runs every row with and without the fallback and expects the same callback both times; only the
// policy and the fallback title differ. The context's own errors should arrive with domain and
// code unchanged: a system cancel goes to the cancel callback as -4, a lockout to the fail
// callback as -8.
TEST(BiometricPrompt, EachReplyOfTheContextGivesExactlyOneCallbackOnTheMainQueue) {
  test::TestEnvironment env;
  const auto la = std::make_shared<test::FakeLocalAuthentication>();
  env.env().setLocalAuthentication(la);

  struct Case {
    const char* name;
    std::optional<int64_t> error;  // the context's error; none replies without one
    bool success;                  // the reply's success flag when there is no error
    const char* callback;
    const char* domain;  // of the callback's error
    int64_t code;
  };
  // Two rows expect code -1 and are told apart by domain: an unrecognised finger is the context's
  // own error and goes to cancel, while a reply with neither success nor error becomes a "zelmor"
  // error and goes to fail.
  const Case cases[] = {
      {"success", std::nullopt, true, "completion", "", 0},
      {"user cancel", platform::kLAErrorUserCancel, false, "cancel", platform::kLAErrorDomain, -2},
      {"not recognised", platform::kLAErrorAuthenticationFailed, false, "cancel",
       platform::kLAErrorDomain, -1},
      {"system cancel", platform::kLAErrorSystemCancel, false, "cancel", platform::kLAErrorDomain,
       -4},
      {"locked out", platform::kLAErrorBiometryLockout, false, "fail", platform::kLAErrorDomain,
       -8},
      {"no success, no error", std::nullopt, false, "fail", "zelmor", -1},
  };
  for (const bool fallback : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fallback ? ", with fallback" : ", without fallback"));
      // The fake is shared by all rows, so both settings are written each time; otherwise the
      // error of one row would carry over into the next.
      la->setEvaluateError(c.error);
      la->setSucceedWithoutError(c.success);
      const auto context = la->makeContext();
      Prompt prompt;
      prompt.ask(context, fallback);
      // Lets the reply and the callback run while `prompt` still exists, since the callbacks point
      // into it.
      test::drainPlatformQueues();
      prompt.expectOnly(c.callback, c.domain, c.code);

      // Biometrics or the passcode with the fallback; biometrics only, button hidden, without.
      const auto asked = la->evaluations().back();
      // The fake's log grows over all rows, so its last entry is the one belonging to this row.
      EXPECT_EQ(asked.reason, "Confirm the sign-in");
      EXPECT_EQ(asked.policy, fallback ? platform::LAPolicyDeviceOwnerAuthentication
                                       : platform::LAPolicyDeviceOwnerAuthenticationWithBiometrics);
      EXPECT_EQ(asked.fallbackTitle, fallback ? std::nullopt : std::optional<std::string>(""));
    }
  }
}

// A context that replies twice, as a faulty provider might.
class TwiceReplyingContext final : public platform::LocalAuthenticationContext {
 public:
  Result<bool> canEvaluatePolicy(int64_t) override { return Result<bool>::success(true); }
  // Sends both replies from one queued block, so success always comes before the cancel. The reply
  // is moved into the block because it is used after this function has returned.
  void evaluatePolicy(int64_t, const std::string&, Reply reply) override {
    Environment::shared().backgroundQueue()->async([reply = std::move(reply)] {
      reply(true, std::nullopt);
      reply(false, platform::makeLAError(platform::kLAErrorUserCancel));
    });
  }
};

// A null context has to end in the fail callback with a "zelmor" error rather than in silence.
// With two replies the first one wins: completion runs, and the later cancel must not reach any
// callback, which the count of one in expectOnly verifies.
TEST(BiometricPrompt, NoContextOrASecondReplyStillGivesOneCallback) {
  test::TestEnvironment env;
  struct Case {
    const char* name;
    std::shared_ptr<platform::LocalAuthenticationContext> context;
    const char* callback;
    const char* domain;
    int64_t code;
  };
  const Case cases[] = {
      {"no context", nullptr, "fail", "zelmor", -1},
      {"two replies", std::make_shared<TwiceReplyingContext>(), "completion", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Prompt prompt;
    prompt.ask(c.context, false);
    test::drainPlatformQueues();
    prompt.expectOnly(c.callback, c.domain, c.code);
  }
}

// On generations below 9 with the fallback, the prompt comes from the keychain when it reads the
// protected dummy item, so the outcome is a keychain status. That changes where a cancel lands: on
// 8.4.1 a user cancel goes to fail as kKeychainUserCanceled in "zelmor", while on 9.0 the same
// refusal goes to cancel as -2 in the context's domain.
TEST(BiometricPrompt, BelowGenerationNineWithFallbackReadingTheDummyItemAsks) {
  test::TestEnvironment env;
  const auto la = std::make_shared<test::FakeLocalAuthentication>();
  env.env().setLocalAuthentication(la);
  const platform::AccessControl presence{platform::Accessibility::kWhenUnlockedThisDeviceOnly,
                                         true};

  struct Case {
    const char* name;
    const char* version;
    bool item;                       // the dummy item exists
    std::optional<int64_t> refusal;  // the user's answer; none confirms
    const char* callback;
    const char* domain;
    int64_t code;
    bool keychainAsks;  // the keychain asked with the prompt, not the context
  };
  const Case cases[] = {
      {"no dummy item", "8.4", false, std::nullopt, "fail", "zelmor", -25300, false},
      {"confirmed", "8.4", true, std::nullopt, "completion", "", 0, true},
      {"cancelled", "8.4.1", true, platform::kLAErrorUserCancel, "fail", "zelmor",
       platform::kKeychainUserCanceled, true},
      {"not recognised", "7", true, platform::kLAErrorAuthenticationFailed, "fail", "zelmor",
       platform::kKeychainAuthFailed, true},
      {"version 9 uses the context", "9.0", false, platform::kLAErrorUserCancel, "cancel",
       platform::kLAErrorDomain, -2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.device->setPlatformGeneration(c.version);
    // The keychain is shared by the rows, so the item of the previous row has to go before this
    // one sets its own state. The status is ignored because there may be nothing to delete.
    env.keychain->deleteGenericPassword(kService, "");
    if (c.item) {
      ASSERT_EQ(env.keychain->addGenericPassword(kService, "", SecretBytes("DUMMY_ITEM_VALUE_ABC"),
                                                 presence, {}),
                platform::kKeychainSuccess);
    }
    // One answer serves both routes: the fake replies with it whether the keychain or the context
    // does the asking.
    la->setEvaluateError(c.refusal);
    const auto context = la->makeContext();
    // Taken before the ask, because the log still holds the evaluations of earlier rows.
    const size_t asked = la->evaluations().size();
    Prompt prompt;
    prompt.ask(context, true);
    test::drainPlatformQueues();
    prompt.expectOnly(c.callback, c.domain, c.code);
    const auto evaluations = la->evaluations();
    const bool contextAsks = std::string(c.version) == "9.0";
    // Requires one new evaluation if either route asked, and none otherwise. In the row without a
    // dummy item the read fails with -25300 before anyone is asked, so the count stays put. The
    // ASSERT also keeps back() below from reading an older entry.
    ASSERT_EQ(evaluations.size(), asked + (c.keychainAsks || contextAsks ? 1 : 0));
    if (c.keychainAsks) {
      // The text given to the facade has to reach the keychain's prompt too, under the policy that
      // also accepts the passcode.
      EXPECT_EQ(evaluations.back().reason, "Confirm the sign-in");
      EXPECT_EQ(evaluations.back().policy, platform::LAPolicyDeviceOwnerAuthentication);
    }
  }
}

// --- The dummy item ---

// One call on the keychain, as the scripted keychain saw it.
struct Call {
  std::string what;  // "add", "copy" or "delete"
  // What the caller received, whether scripted or from the memory keychain.
  int32_t status;
  std::string thread;
  bool operator==(const Call&) const = default;
};

// Lets a failed comparison of call lists print readable entries such as "add 0 on DefaultQueue".
std::ostream& operator<<(std::ostream& out, const Call& c) {
  return out << c.what << " " << c.status << " on " << c.thread;
}

// Forwards to a memory keychain, but answers the access-controlled adds from a script while it
// lasts, and records every generic-password call on the dummy item's service.
class ScriptedKeychain final : public platform::Keychain {
 public:
  // Statuses are used up front to back, one for each access-controlled add; an empty script
  // forwards every add.
  explicit ScriptedKeychain(std::deque<int32_t> addStatuses) : script_(std::move(addStatuses)) {}

  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  platform::AccessControl lastAccessControl() {
    std::lock_guard lock(mutex_);
    return lastAccessControl_;
  }
  bool lastAddHadNoInterface() {
    std::lock_guard lock(mutex_);
    return lastNoInterface_;
  }
  // Calls made through this reference skip both the script and the log, which suits preparing an
  // item and reading the final value.
  platform::Keychain& inner() { return inner_; }

  // A scripted status replaces the real add: nothing is stored, and an item already present stays
  // as it was. The access control and interaction flag are noted in either case.
  int32_t addGenericPassword(const std::string& s, const std::string& a, const SecretBytes& v,
                             const platform::AccessControl& c,
                             const platform::UserInteraction& i) override {
    std::optional<int32_t> scripted;
    {
      // The lock ends with this block because record() takes the same non-recursive mutex; holding
      // it any longer would deadlock.
      std::lock_guard lock(mutex_);
      lastAccessControl_ = c;
      lastNoInterface_ = i.noAuthenticationUI;
      if (!script_.empty()) {
        scripted = script_.front();
        script_.pop_front();
      }
    }
    // Only the chosen branch of the conditional is evaluated, so a scripted answer never touches
    // the inner keychain.
    return record("add", s, scripted ? *scripted : inner_.addGenericPassword(s, a, v, c, i));
  }
  int32_t copyGenericPassword(const std::string& s, const std::string& a, SecretBytes* v,
                              const platform::UserInteraction& i) override {
    return record("copy", s, inner_.copyGenericPassword(s, a, v, i));
  }
  // Logged as "copy" just like the overload above, so the expected lists do not depend on which
  // one is called.
  int32_t copyGenericPassword(const std::string& s, const std::string& a, SecretBytes* v) override {
    return record("copy", s, inner_.copyGenericPassword(s, a, v));
  }
  int32_t deleteGenericPassword(const std::string& s, const std::string& a) override {
    return record("delete", s, inner_.deleteGenericPassword(s, a));
  }
  // Neither consumes the script nor appears in calls().
  int32_t addGenericPassword(const std::string& s, const std::string& a, const SecretBytes& v,
                             platform::Accessibility x) override {
    return inner_.addGenericPassword(s, a, v, x);
  }
  int32_t updateGenericPassword(const std::string& s, const std::string& a,
                                const SecretBytes& v) override {
    return inner_.updateGenericPassword(s, a, v);
  }
  int32_t addStatusFor(platform::Accessibility x) override { return inner_.addStatusFor(x); }
  int32_t generateKeyPair(const std::vector<uint8_t>& p, const std::vector<uint8_t>& q, int bits,
                          platform::Accessibility x) override {
    return inner_.generateKeyPair(p, q, bits, x);
  }
  int32_t addKey(const std::vector<uint8_t>& tag, const platform::KeyRef& key,
                 platform::Accessibility x, std::vector<uint8_t>* bits) override {
    return inner_.addKey(tag, key, x, bits);
  }
  int32_t updateKey(const std::vector<uint8_t>& tag, const platform::KeyRef& key) override {
    return inner_.updateKey(tag, key);
  }
  int32_t copyKey(const std::vector<uint8_t>& tag, std::optional<platform::KeyRef>* key) override {
    return inner_.copyKey(tag, key);
  }
  int32_t deleteKeys(const std::vector<uint8_t>& tag) override { return inner_.deleteKeys(tag); }
  int32_t updateKeyAccessibility(const std::vector<uint8_t>& tag,
                                 platform::Accessibility x) override {
    return inner_.updateKeyAccessibility(tag, x);
  }

 private:
  // The status argument is computed before this runs, so an entry is logged after its operation
  // has finished. The thread name is that of the caller. Calls for other services pass through
  // unlogged.
  int32_t record(const char* what, const std::string& service, int32_t status) {
    if (service == kService) {
      std::lock_guard lock(mutex_);
      calls_.push_back({what, status, platform::currentThreadName()});
    }
    return status;
  }

  platform::MemoryKeychain inner_;
  std::mutex mutex_;
  std::deque<int32_t> script_;                 // guarded by mutex_
  std::vector<Call> calls_;                    // guarded by mutex_
  platform::AccessControl lastAccessControl_;  // guarded by mutex_
  bool lastNoInterface_ = false;               // guarded by mutex_
};

struct AddCase {
  const char* name;
  std::deque<int32_t> addStatuses;  // scripted answers to the adds; then the keychain's own
  bool itemBefore;                  // a dummy item is there already
  std::optional<int64_t> refusal;   // the user's answer when a read asks; none confirms
  // Compared in full and in order, including status and thread, so an extra or missing call fails
  // the row.
  std::vector<Call> first;          // the calls the first attempt makes
  std::vector<Call> retry;          // the calls 1.0 s later
  const char* valueAfter;           // the item's value in the end; null: there is none
};

std::ostream& operator<<(std::ostream& out, const AddCase& c) {
  return out << c.name;
}

// The thread name that every logged keychain call has to carry.
constexpr char kQueue[] = "DefaultQueue";
constexpr char kDummy[] = "DUMMY_ITEM_VALUE_ABC";
// Differs from kDummy so that the final read shows whether the old item survived or a new one
// replaced it.
constexpr char kLeftOver[] = "left over";

// One process per case: the count of refused adds lives as long as the process.
class DummyItem : public ::testing::TestWithParam<AddCase> {};

// Checks the log at four points: after the first attempt, at 999 ms, at 1000 ms and a minute
// later. A retry may appear only at the third.
TEST_P(DummyItem, AddStatusesAndTheOneRetry) {
  const AddCase& c = GetParam();
  // With the manual clock, the delay passes only through advance(), which makes the 1 ms boundary
  // exact.
  test::TestEnvironment env(/*manualClock=*/true);
  const auto la = std::make_shared<test::FakeLocalAuthentication>();
  la->setEvaluateError(c.refusal);
  env.env().setLocalAuthentication(la);
  const auto keychain = std::make_shared<ScriptedKeychain>(c.addStatuses);
  env.env().setKeychain(keychain);
  const platform::AccessControl presence{platform::Accessibility::kWhenUnlockedThisDeviceOnly,
                                         true};
  // Stored through inner(), so the preparation neither uses up a scripted status nor shows in the
  // log.
  if (c.itemBefore) {
    ASSERT_EQ(
        keychain->inner().addGenericPassword(kService, "", SecretBytes(kLeftOver), presence, {}),
        platform::kKeychainSuccess);
  }

  Zelmor::addFingerprintDummyItem();
  test::drainPlatformQueues();
  EXPECT_EQ(keychain->calls(), c.first);
  // The item asked for: user presence, when unlocked on this device only, added without asking.
  EXPECT_TRUE(keychain->lastAccessControl().userPresence);
  EXPECT_EQ(keychain->lastAccessControl().accessibility,
            platform::Accessibility::kWhenUnlockedThisDeviceOnly);
  EXPECT_TRUE(keychain->lastAddHadNoInterface());

  env.clock->advance(999ms);
  test::drainPlatformQueues();
  EXPECT_EQ(keychain->calls(), c.first);  // not yet

  // The log is cumulative, so the expected list is the first calls followed by the retry's. Rows
  // with an empty retry expect it unchanged.
  std::vector<Call> all = c.first;
  all.insert(all.end(), c.retry.begin(), c.retry.end());
  env.clock->advance(1ms);
  test::drainPlatformQueues();
  EXPECT_EQ(keychain->calls(), all);

  env.clock->advance(60s);  // nothing more is ever scheduled
  test::drainPlatformQueues();
  EXPECT_EQ(keychain->calls(), all);

  SecretBytes value;
  // The closing read would otherwise be refused in the row where the user cancels, hiding that the
  // item is still there.
  la->setEvaluateError(std::nullopt);
  EXPECT_EQ(keychain->inner().copyGenericPassword(kService, "", &value, {}),
            c.valueAfter ? platform::kKeychainSuccess : platform::kKeychainItemNotFound);
  if (c.valueAfter) {
    EXPECT_EQ(value, SecretBytes(c.valueAfter));
  }
}

constexpr int32_t kRefused = platform::kKeychainInteractionNotAllowed;
constexpr int32_t kParam = platform::kKeychainParam;
constexpr int32_t kOk = platform::kKeychainSuccess;
constexpr int32_t kMissing = platform::kKeychainItemNotFound;

// Traced for refusedTwice: the first add takes the first scripted refusal, the left-over item is
// deleted, and at 1000 ms the second add takes the second refusal. The script is then empty but
// nothing calls again, so no item remains. In the duplicate row the script is empty from the
// start, so the add reaches the inner keychain, which reports the existing item and keeps its
// value. Row names become test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Statuses, DummyItem,
    ::testing::Values(
        AddCase{"added", {}, false, std::nullopt, {{"add", kOk, kQueue}}, {}, kDummy},
        // Refused twice: the refused item is deleted and the add runs once more, 1.0 s later;
        // the second refusal deletes nothing and schedules nothing.
        AddCase{"refusedTwice",
                {kRefused, kRefused},
                true,
                std::nullopt,
                {{"add", kRefused, kQueue}, {"delete", kOk, kQueue}},
                {{"add", kRefused, kQueue}},
                nullptr},
        AddCase{"refusedThenAdded",
                {kRefused},
                true,
                std::nullopt,
                {{"add", kRefused, kQueue}, {"delete", kOk, kQueue}},
                {{"add", kOk, kQueue}},
                kDummy},
        // Nothing to delete: no retry.
        AddCase{"refusedWithoutItem",
                {kRefused},
                false,
                std::nullopt,
                {{"add", kRefused, kQueue}, {"delete", kMissing, kQueue}},
                {},
                nullptr},
        // A parameter error: the item is read, which asks the user, and deleted once read.
        AddCase{"parameterError",
                {kParam},
                true,
                std::nullopt,
                {{"add", kParam, kQueue}, {"copy", kOk, kQueue}, {"delete", kOk, kQueue}},
                {},
                nullptr},
        AddCase{"parameterErrorUserCancels",
                {kParam},
                true,
                platform::kLAErrorUserCancel,
                {{"add", kParam, kQueue}, {"copy", platform::kKeychainUserCanceled, kQueue}},
                {},
                kLeftOver},
        AddCase{"otherStatus",
                {platform::kKeychainIO},
                true,
                std::nullopt,
                {{"add", platform::kKeychainIO, kQueue}},
                {},
                kLeftOver},
        AddCase{"duplicate",
                {},
                true,
                std::nullopt,
                {{"add", platform::kKeychainDuplicateItem, kQueue}},
                {},
                kLeftOver}),
    [](const ::testing::TestParamInfo<AddCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zlm
