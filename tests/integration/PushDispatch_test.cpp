// The service's pushes handed in through the facade, as a host hands in its notifications: what
// the host is told for each kind of push, what the library asks the service, and the silent
// push's background task.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "Communication/ZLMCommunicationManager.h"
#include "Helpers/ZLMHelperFunctions.h"
#include "Helpers/ZLMPushManager.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "support/PushTest.h"
#include "zelmor/Zelmor.h"
#include "zelmor/platform/Environment.h"

namespace zlm {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Store = ZLMSecurityHeaderManagement;

// A location source that counts how often updates were started and stopped.
class CountingLocation final : public platform::LocationProvider {
 public:
  bool locationServicesEnabled() override { return true; }
  int authorizationStatus() override { return platform::kLocationAuthorizedWhenInUse; }
  bool headingAvailable() override { return false; }
  // Every manager reports back to this provider, so the starts of however many managers the
  // library makes add up in one counter.
  std::unique_ptr<platform::LocationManager> makeManager() override {
    return std::make_unique<Manager>(*this);
  }

  std::atomic<int> starts{0};
  std::atomic<int> stops{0};

 private:
  class Manager final : public platform::LocationManager {
   public:
    explicit Manager(CountingLocation& owner) : owner_(owner) {}
    // The delegate is dropped, so no position is ever delivered through these managers. A test can
    // see that updates were started, not what would follow from them.
    void setDelegate(std::weak_ptr<platform::LocationDelegate>) override {}
    void setDistanceFilterNone() override {}
    void setDesiredAccuracyBest() override {}
    void setHeadingFilter(double) override {}
    void startUpdatingLocation() override { ++owner_.starts; }
    void stopUpdatingLocation() override { ++owner_.stops; }
    void startUpdatingHeading() override {}
    void stopUpdatingHeading() override {}

   private:
    CountingLocation& owner_;
  };
};

// Fixture that replaces two parts of the push setup: the location source, so that starts can be
// counted, and the host, so that it is not bound to one registration id. Tests call startLibrary()
// themselves, after SetUp has put both in place.
class PushDispatch : public test::PushTest {
 protected:
  void SetUp() override {
    PushTest::SetUp();
    location_ = std::make_shared<CountingLocation>();
    env_.env().setLocation(location_);
    // Pushes queued without an address (through /control/push) reach this host too.
    host_ = std::make_unique<test::PushHost>(*service_, std::nullopt);
  }

  // A push queued as it stands, with the library's part given as an object.
  void queueRaw(Json userInfo) {
    // The argument is a copy, so the caller's table row stays as it was. An object becomes JSON
    // text, the form in which the library's part travels; a string passes unchanged, which is how
    // "{not json" arrives still broken.
    if (userInfo.contains("zelmorsdk") && userInfo["zelmorsdk"].is_object()) {
      userInfo["zelmorsdk"] = userInfo["zelmorsdk"].dump();
    }
    // A failing ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(service_->push(userInfo).value);
  }

  // Lifecycle changes and expirations leave work on the main queue; draining it puts their effects
  // in place before the next step looks at them.
  void drainMain() { env_.env().mainQueue()->drain(); }

  std::shared_ptr<CountingLocation> location_;
};

// One library start serves all rows, so the singletons carry state from row to row and the log
// counts at the end cover the whole table. A new row that takes one of the logged paths must raise
// the matching count.
TEST_F(PushDispatch, EachKindOfPushTellsTheHostWhatToShow) {
  struct Case {
    const char* what;
    bool paired;
    bool background;
    Json push;     // sendPush fields, or {"raw": user info} queued as it stands
    Json session;  // a session the service knows beforehand, or null
    Json script;   // or null
    // In this table 2 goes with a cancel, 1 with an authentication the host has to show, and 0
    // with everything else. An error, where one is expected, accompanies 0.
    int64_t result;
    // There can be fewer levels than questions: the row with four pairing questions expects three
    // levels, 0, 2 and 2.
    Json trustLevels;  // null: none
    Json sessionInfo;  // null: none
    std::optional<int64_t> errorCode;
    // An empty string is not the same as null here: the auth rows expect a request whose
    // "push_type" is present and empty, while null demands that no request was made.
    const char* pushType;  // "push_type" of the one "get_session_info" sent; null: none sent
    // Only a silent push without alert, on a paired device in the background, is expected to start
    // updates; the neighbouring rows change one of these conditions at a time and expect 0.
    int locationStarts;
    bool unpairs;  // the answer unpaired the device
  };
  // The hosting data and the separate client context reach the host merged into one object. The
  // "ü" shows that text outside ASCII survives the way through service and library.
  const Json aliceInfo = {{"user", "alice"}, {"client_context", "Firefox on Linux, Zürich"}};
  // Two contrasts are easy to miss. Auth on an unpaired device depends on the application's state:
  // while active the service is not asked and the host gets 0, in the background it is asked and
  // the host gets 1. And -10010 comes up in two ways: from a push that carries no session id, and
  // from a session the service does not know.
  const Case cases[] = {
      {"cancel",
       true,
       false,
       {{"kind", "cancel"}, {"sessionId", "S-c"}},
       nullptr,
       nullptr,
       2,
       nullptr,
       nullptr,
       std::nullopt,
       nullptr,
       0,
       false},
      {"cancel on an unpaired device",
       false,
       false,
       {{"kind", "cancel"}, {"sessionId", "S-c"}},
       nullptr,
       nullptr,
       2,
       nullptr,
       nullptr,
       std::nullopt,
       nullptr,
       0,
       false},
      {"silent without alert in the background",
       true,
       true,
       {{"kind", "silent"}, {"sessionId", "S-s"}},
       {{"sessionId", "S-s"}},
       nullptr,
       0,
       nullptr,
       nullptr,
       std::nullopt,
       "silent_push",
       1,
       false},
      {"silent with alert in the background",
       true,
       true,
       {{"kind", "silent"}, {"sessionId", "S-s"}, {"alert", true}},
       {{"sessionId", "S-s"}},
       nullptr,
       0,
       nullptr,
       nullptr,
       std::nullopt,
       "silent_push",
       0,
       false},
      {"silent without alert while active",
       true,
       false,
       {{"kind", "silent"}, {"sessionId", "S-s"}},
       {{"sessionId", "S-s"}},
       nullptr,
       0,
       nullptr,
       nullptr,
       std::nullopt,
       "silent_push",
       0,
       false},
      {"silent on an unpaired device",
       false,
       true,
       {{"kind", "silent"}, {"sessionId", "S-s"}},
       {{"sessionId", "S-s"}},
       nullptr,
       0,
       nullptr,
       nullptr,
       std::nullopt,
       nullptr,
       0,
       false},
      {"content-available without the library's part",
       true,
       false,
       {{"raw", {{"aps", {{"content-available", 1}}}}}},
       nullptr,
       nullptr,
       0,
       nullptr,
       nullptr,
       -10010,
       "silent_push",
       0,
       false},
      {"auth with questions",
       true,
       false,
       {{"kind", "auth"},
        {"sessionId", "S-q"},
        {"pairingQuestions", {"IS_PRIMARY", "FAVOURITE_COLOUR", "IGNORE", "IGNORE"}},
        {"hostingAppData", {{"user", "alice"}}},
        {"clientContext", "Firefox on Linux, Zürich"}},
       nullptr,
       nullptr,
       1,
       {0, 2, 2},
       aliceInfo,
       std::nullopt,
       "",
       0,
       false},
      {"auth without questions",
       true,
       false,
       {{"kind", "auth"}, {"sessionId", "S-a"}, {"hostingAppData", {{"user", "bob"}}}},
       nullptr,
       nullptr,
       1,
       nullptr,
       {{"user", "bob"}},
       std::nullopt,
       "",
       0,
       false},
      {"auth whose client context is not Base64 of text",
       true,
       false,
       {{"kind", "auth"},
        {"sessionId", "S-a"},
        {"hostingAppData", {{"client_context", "Firefox on Linux"}, {"n", 1}}}},
       nullptr,
       nullptr,
       1,
       nullptr,
       {{"client_context", "Firefox on Linux"}, {"n", 1}},
       std::nullopt,
       "",
       0,
       false},
      {"auth whose answer went to the delegate (a decided token session)",
       true,
       false,
       {{"kind", "auth"},
        {"sessionId", "S-t"},
        {"session", {{"authenticationToken", "qr-1"}, {"status", "APPROVED"}}}},
       nullptr,
       nullptr,
       0,
       nullptr,
       nullptr,
       std::nullopt,
       "",
       0,
       false},
      {"auth on an unpaired device while active",
       false,
       false,
       {{"kind", "auth"}, {"sessionId", "S-a"}},
       nullptr,
       nullptr,
       0,
       nullptr,
       nullptr,
       std::nullopt,
       nullptr,
       0,
       false},
      {"auth on an unpaired device in the background",
       false,
       true,
       {{"kind", "auth"}, {"sessionId", "S-a"}, {"hostingAppData", {{"user", "carol"}}}},
       nullptr,
       nullptr,
       1,
       nullptr,
       {{"user", "carol"}},
       std::nullopt,
       "",
       0,
       false},
      {"auth whose answer unpairs the device",
       true,
       false,
       {{"kind", "auth"}, {"sessionId", "S-a"}},
       nullptr,
       {{"match", "get_session_info"}, {"status", -21}},
       0,
       nullptr,
       nullptr,
       std::nullopt,
       "",
       0,
       true},
      {"auth for a session the service does not know",
       true,
       false,
       {{"raw", {{"zelmorsdk", {{"msg_type", "auth"}, {"session_id", "S-gone"}}}}}},
       nullptr,
       nullptr,
       0,
       nullptr,
       nullptr,
       -10010,
       "",
       0,
       false},
      {"onboard while no pairing waits",
       true,
       false,
       {{"kind", "onboard"}, {"sessionId", "P-1"}, {"sid", "stray-psid"}},
       nullptr,
       nullptr,
       0,
       nullptr,
       nullptr,
       std::nullopt,
       nullptr,
       0,
       false},
      {"onboard without session id",
       true,
       false,
       {{"raw", {{"aps", Json::object()}, {"zelmorsdk", {{"msg_type", "onboard"}, {"sid", "x"}}}}}},
       nullptr,
       nullptr,
       0,
       nullptr,
       nullptr,
       std::nullopt,
       nullptr,
       0,
       false},
      {"a type the library does not know",
       true,
       false,
       {{"raw", {{"zelmorsdk", {{"msg_type", "promotion"}, {"session_id", "S-p"}}}}}},
       nullptr,
       nullptr,
       0,
       nullptr,
       nullptr,
       std::nullopt,
       nullptr,
       0,
       false},
      {"no type",
       true,
       false,
       {{"raw", {{"zelmorsdk", {{"session_id", "S-n"}}}}}},
       nullptr,
       nullptr,
       0,
       nullptr,
       nullptr,
       std::nullopt,
       nullptr,
       0,
       false},
      {"a library part that is no JSON",
       true,
       false,
       {{"raw", {{"aps", {{"alert", "hello"}}}, {"zelmorsdk", "{not json"}}}},
       nullptr,
       nullptr,
       0,
       nullptr,
       nullptr,
       std::nullopt,
       nullptr,
       0,
       false},
      {"a library part nested 100,000 levels deep",
       true,
       false,
       {{"raw",
         {{"aps", {{"alert", "hello"}}},
          {"zelmorsdk", R"({"msg_type":"auth","sid":"s","x":)" + test::nestedJson() + "}"}}}},
       nullptr,
       nullptr,
       0,
       nullptr,
       nullptr,
       std::nullopt,
       nullptr,
       0,
       false},
  };

  startLibrary();
  ZLMCommunicationManager& manager = ZLMCommunicationManager::sharedInstance();
  EXPECT_TRUE(manager.payLoad().empty()) << "no payload before the first push";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows reuse ids such as S-s and S-a, so the service has to start over for each of them.
    ASSERT_TRUE(service_->reset().value);
    // The pairing of the row before goes as well, so that "paired" alone decides the state
    // asserted below.
    ZLMHelperFunctions::performDeviceDeactivation();
    if (c.paired) {
      pairDevice();
    } else {
      // As after an earlier pairing or an attempt: the service key and a key pair of its own.
      storeServiceKey();
      ASSERT_TRUE(Store::getSignaturePublicKey());
    }
    // Guards the setup: paired and unpaired rows can expect the same result (a silent push gives 0
    // either way), so a pairing that failed unnoticed could let a row pass by the wrong path.
    ASSERT_EQ(Zelmor::isDeviceActive(), c.paired);
    if (c.background) {
      enterBackground();
    } else {
      becomeActive();
    }
    drainMain();  // the lifecycle posts
    if (!c.session.is_null()) {
      ASSERT_FALSE(control("POST", "/control/session", c.session).is_null());
    }
    if (!c.script.is_null()) script(c.script);
    // Taken after pairing, because pairing sets the psid. The row that pushes "stray-psid" is then
    // compared with the value that was there before it.
    const std::optional<std::string> psid = test::textOf(Store::getPsid());
    // The provider lives through the whole table, so its counter never goes back. Only the
    // difference belongs to the row: 1 - 0 for the first row that starts updates, 1 - 1 for one
    // after it that does not.
    const int startsBefore = location_->starts.load();
    // Taken last, after pairing, session and script, so that the exchanges of the setup do not
    // count as requests caused by the push.
    const int64_t since = exchangeCount();

    std::optional<std::string> session;
    if (c.push.contains("raw")) {
      queueRaw(c.push["raw"]);
      // For the malformed and the deeply nested part this yields a string, not an object, so
      // "session" stays empty and the library is expected to have no session id either.
      const Json part = c.push["raw"].value("zelmorsdk", Json());
      if (part.is_object() && part.contains("session_id")) session = part["session_id"];
    } else {
      session = sendPush(c.push)["sessionId"].get<std::string>();
    }
    const test::PushHost::Handled handled = host_->deliverNext();

    EXPECT_EQ(handled.result, c.result);
    // An absent optional is turned into JSON null, which is also what a row's nullptr holds, so
    // one comparison covers both "none" and a value.
    EXPECT_EQ(handled.trustLevels.value_or(nullptr), c.trustLevels);
    EXPECT_EQ(handled.sessionInfo.value_or(nullptr), c.sessionInfo);
    if (c.errorCode) {
      ASSERT_TRUE(handled.error);
      EXPECT_EQ(handled.error->code, *c.errorCode) << handled.error->description();
    } else {
      // The streamed text is evaluated only when the check fails, that is, when there is an error;
      // an empty optional is not dereferenced here.
      EXPECT_FALSE(handled.error) << handled.error->description();
    }
    // The facade and both managers have to agree, also on having no id. The row "no type" leaves
    // S-n behind, and the next one, whose part is no JSON, must clear it in all three places
    // rather than keep the old id.
    EXPECT_EQ(Zelmor::sharedInstance().sessionId(), session);
    EXPECT_EQ(manager.sessionId(), session);
    EXPECT_EQ(ZLMPushManager::sharedInstance().sessionID(), session);

    const Json asked = requestsOf("get_session_info", since);
    if (c.pushType == nullptr) {
      // Stricter than finding "asked" empty: requests of other kinds are ruled out too.
      expectOnlyMarkerSince(since);
    } else {
      // An ASSERT, because the lines below index the first element. Exactly one also rules out a
      // repeated request.
      ASSERT_EQ(asked.size(), 1u);
      // Without a session id the body ends before it, so "push_type" is left out as well.
      EXPECT_EQ(asked[0].value("push_type", Json()), session ? Json(c.pushType) : Json());
      // Example: the content-available row has no session, so null is expected, and value()
      // returns its null default because the field is absent.
      EXPECT_EQ(asked[0].value("session_id", Json()), session ? Json(*session) : Json());
      // The random value of the payload that the first push had built.
      ASSERT_TRUE(manager.payLoad().contains("random"));
      EXPECT_EQ(asked[0]["random"], manager.payLoad()["random"]);
      EXPECT_EQ(asked[0].contains("posture"), false) << "root detection is off";
    }
    EXPECT_EQ(location_->starts.load() - startsBefore, c.locationStarts);
    // With the scripted status -21 a paired device ends up inactive: true && !true is false. The
    // host still gets 0 and no error for that push.
    EXPECT_EQ(Zelmor::isDeviceActive(), c.paired && !c.unpairs);
    // The snapshot was taken while the device was paired, so it says nothing about a device that
    // the answer has just unpaired.
    if (!c.unpairs) {
      EXPECT_EQ(Store::getPsid(), psid) << "no push but the awaited onboard one sets it";
    }
  }
  EXPECT_EQ(host_->extraCompletions(), 0);
  EXPECT_EQ(logged("push notification arrived but the user is not activated"), 1u);
  EXPECT_EQ(logged("Auth push was sent to delegate"), 1u);
  // Equals the number of rows that expect a "silent_push" request: three silent ones and the
  // content-available one.
  EXPECT_EQ(logged("Silent push notification arrived"), 4u);
}

// The result of a push decided without the service comes on the host's own thread, before the
// call returns; one that needed the service comes on a transport thread.
TEST_F(PushDispatch, ResultsComeOnTheThreadWhereTheyArise) {
  startLibrary();
  pairDevice();
  for (const bool asksService : {false, true}) {
    SCOPED_TRACE(asksService ? "auth" : "cancel");
    sendPush({{"kind", asksService ? "auth" : "cancel"}, {"sessionId", "S-1"}});
    const Json push = *host_->nextPush();
    std::atomic<int> calls{0};
    std::promise<std::thread::id> where;
    // Handed in directly instead of through the test host, because the thread that runs the
    // completion has to be recorded. The lambda captures locals of this round by reference, so the
    // round waits for the completion.
    Zelmor::handleRemoteNotification(push, [&](int64_t, auto, auto, auto) {
      // A second set_value would throw; the guard lets a repeated completion show up in the count
      // checked at the end instead.
      if (calls++ == 0) where.set_value(std::this_thread::get_id());
    });
    if (!asksService) {
      EXPECT_EQ(calls.load(), 1) << "completed before returning";
    }
    auto future = where.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    // For "cancel" both ids must be equal, for "auth" they must differ; comparing the equality
    // with !asksService states both in one line.
    EXPECT_EQ(future.get() == std::this_thread::get_id(), !asksService);
    // The count is read here, after the completion, so the push's own request is left out: what is
    // checked is that nothing more follows it.
    expectOnlyMarkerSince(exchangeCount());
    EXPECT_EQ(calls.load(), 1);
  }
}

// The background task of a silent push ends exactly once: when the answer comes, or when the
// host's background time runs out first.
TEST_F(PushDispatch, TheSilentPushsBackgroundTaskEndsOnceOnAnswerOrExpiration) {
  startLibrary();
  auto application = env_.env().application();
  auto& push = ZLMPushManager::sharedInstance();
  const auto endedTwice = [&] {
    size_t n = 0;
    for (const auto& line : env_.console->lines()) {
      // rfind with position 0 can match only at the start of the line, so this is a prefix test.
      // The lines of both rounds are counted together, and the expected number stays 0.
      if (line.rfind("Can't end BackgroundTask", 0) == 0) ++n;
    }
    return n;
  };
  for (const bool expiresFirst : {false, true}) {
    SCOPED_TRACE(expiresFirst ? "the time runs out first" : "the answer comes first");
    ASSERT_TRUE(service_->reset().value);
    pairDevice();
    ASSERT_FALSE(control("POST", "/control/session", {{"sessionId", "S-s"}}).is_null());
    // The held-back answer opens the window this test needs: without it the request could finish
    // before the task is looked at, or before the time is made to run out.
    script({{"match", "get_session_info"}, {"delayMs", 1500}});
    sendPush({{"kind", "silent"}, {"sessionId", "S-s"}});
    const Json userInfo = *host_->nextPush();

    std::promise<std::optional<Error>> answered;
    std::atomic<int> calls{0};
    Zelmor::handleRemoteNotification(userInfo, [&](int64_t result, auto, auto, auto error) {
      EXPECT_EQ(result, 0);
      if (calls++ == 0) answered.set_value(error);
    });
    // Read without waiting, so the task must have begun by the time the call returns.
    const auto task = push.bgTask();
    ASSERT_NE(task, platform::Application::kInvalidBackgroundTask);
    EXPECT_EQ(application->backgroundTasks(), std::vector{task}) << "begun for the request";

    if (expiresFirst) {
      application->expireBackgroundTasks();
      drainMain();
      EXPECT_TRUE(application->backgroundTasks().empty()) << "ended by its expiration";
      EXPECT_EQ(push.bgTask(), platform::Application::kInvalidBackgroundTask);
      // Running out of time ends the task but does not complete the push; the host still gets its
      // one completion from the answer.
      EXPECT_EQ(calls.load(), 0) << "the answer is still on its way";
    }
    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(future.get());
    // Checked right after the completion, with no further wait, so in the round where the answer
    // comes first the library must end the task before it calls the host back.
    EXPECT_TRUE(application->backgroundTasks().empty()) << "ended by the answer";
    EXPECT_EQ(push.bgTask(), platform::Application::kInvalidBackgroundTask);
    // An expiration now finds nothing left to end.
    application->expireBackgroundTasks();
    drainMain();
    EXPECT_EQ(endedTwice(), 0u);
    EXPECT_EQ(calls.load(), 1);
  }
}

}  // namespace
}  // namespace zlm
