/*
 * Checks what the logger writes to its files by logging through the shared instance or ZLM_LOG and
 * reading the records back decrypted from the test environment's log folder. Device, host bundle,
 * clock and context values are read when a record is made, so a test sets them before it logs, and
 * the order of the records then tells which state they show. The log password depends on the
 * identifier for vendor and the bundle identifier, so tests that change the device or bundle keep
 * these two if earlier records must stay readable. Python and openssl serve as independent
 * references for time stamps and encryption.
 */
#include "Other/ZLMLogger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "Other/ZLMLogContext.h"
#include "support/TestEnvironment.h"

namespace zlm {
namespace {

// The fixture is built anew for each test, and env_ with it. ContextValuesAndAbsentEntries counts
// on this: its first record must show no value that another test put into the shared context.
class LoggerTest : public ::testing::Test {
 protected:
  test::TestEnvironment env_;

  std::vector<std::string> records() { return test::readLogRecords(env_.logFolder()); }
  // Returns the raw, still encrypted lines of one log file, without their line feeds. A file that
  // cannot be opened gives an empty vector, so callers check the size before they index.
  std::vector<std::string> fileLines(const char* name) {
    std::ifstream in(env_.logFolder() / name);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
};

// The level filter is tried on both ways in, the direct call and the macro. The three higher
// levels then prove that the silence came from the level and not from a logger that writes nothing
// at all.
TEST_F(LoggerTest, VerboseAndDebugWriteNothing) {
  ZLMLogger::sharedInstance().logType(ZLMLogLevelVerbose, "", LogSender::current(1, "T"), "v");
  ZLMLogger::sharedInstance().logType(ZLMLogLevelDebug, "", LogSender::current(2, "T"), "d");
  ZLM_LOG(ZLMLogLevelDebug, "T", "", "d");
  EXPECT_TRUE(records().empty());
  ZLM_LOG(ZLMLogLevelInfo, "T", "", "i");
  ZLM_LOG(ZLMLogLevelWarning, "T", "", "w");
  ZLM_LOG(ZLMLogLevelError, "T", "", "e");
  EXPECT_EQ(records().size(), 3u);
}

TEST_F(LoggerTest, RecordLayout) {
  ZLMLogContext::shared().setAppId("app-123");
  // The sender is built by hand so that the result does not depend on the thread running the test:
  // false and the queue name give BackgroundThread_ZLMOperationQueue, the class name and 42 give
  // the component. "status=7" ends up behind args.
  ZLMLogger::sharedInstance().logType(ZLMLogLevelWarning, "status=7",
                                      LogSender{false, "ZLMOperationQueue", 42, "ZLMErrorBuilder"},
                                      ZLMLogger::message("ZLMErrorBuilder::build", 42, "Error=x"));
  const auto all = records();
  ASSERT_EQ(all.size(), 1u);
  // regex_match must consume the whole record, so spacing, field order and the closing line feed
  // are all fixed here. A change to the layout has to be made in this pattern too.
  const std::regex layout(
      R"(\[ZLMC\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} thread="BackgroundThread_ZLMOperationQueue" )"
      R"(device_fp="Empty" log_level="WARNING" app_id="app-123" auth_session_id="" )"
      R"(component="iOS\.ZLMErrorBuilder\.42 sdk_version="1\.0\.0" sdk_build="1"  )"
      R"(hosting_app_version="2\.3" hosting_app_build="45" hosting_app_name="Test Host" )"
      R"(bundle_identifier="com\.example\.testhost" api_version="16\.0" os_version="12" )"
      R"(device="Simulator" raw_device="x86_64" )"
      R"(method=ZLMErrorBuilder::build Line=42 description=Error=x args: "status=7"\n)");
  EXPECT_TRUE(std::regex_match(all[0], layout)) << all[0];
}

TEST_F(LoggerTest, ContextValuesAndAbsentEntries) {
  // The bundle identifier is part of the log password, so only the other entries go missing.
  env_.env().setHostBundle(
      {std::nullopt, std::nullopt, std::nullopt, "Plain", "com.example.testhost"});
  ZLM_LOG(ZLMLogLevelInfo, "T", "", "before");
  ZLMLogContext::shared().setLocalDeviceFp("fp0123456789");
  ZLMLogContext::shared().setSessionId("sess-9");
  ZLMLogContext::shared().setAppId("app");
  ZLM_LOG(ZLMLogLevelInfo, "T", "", "after");
  const auto all = records();
  ASSERT_EQ(all.size(), 2u);
  // Absent values do not all look alike: the device_fp falls back to Empty, the session id to an
  // empty string, and the app id and bundle entries to (null).
  for (const char* part : {"device_fp=\"Empty\"", "app_id=\"(null)\"", "auth_session_id=\"\"",
                           "hosting_app_version=\"(null)\"", "hosting_app_build=\"(null)\"",
                           "hosting_app_name=\"Plain\""}) {
    EXPECT_NE(all[0].find(part), std::string::npos) << part;
  }
  for (const char* part :
       {"device_fp=\"fp0123456789\"", "app_id=\"app\"", "auth_session_id=\"sess-9\""}) {
    EXPECT_NE(all[1].find(part), std::string::npos) << part;
  }
}

TEST_F(LoggerTest, MainQueueRecordsSayMainThread) {
  auto main = env_.env().mainQueue();
  main->async([] { ZLM_LOG(ZLMLogLevelInfo, "T", "", "on main"); });
  // Draining here, before the second log call, makes the queued record the first one, which the
  // indexes below rely on.
  main->drain();
  ZLM_LOG(ZLMLogLevelInfo, "T", "", "elsewhere");
  const auto all = records();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[0].find("thread=\"MainThread\""), std::string::npos);
  // The quote right after the underscore matters: the test's own thread has no name, so nothing
  // follows the prefix.
  EXPECT_NE(all[1].find("thread=\"BackgroundThread_\""), std::string::npos);
}

TEST_F(LoggerTest, TimeStampIsMountainStandardTime) {
  auto clock = std::make_shared<platform::ManualClock>(
      platform::WallTime(std::chrono::milliseconds(1'700'000'000'123)));  // 2023-11-14 22:13:20 UTC
  env_.env().setClock(clock);
  ZLM_LOG(ZLMLogLevelInfo, "T", "", "x");
  const auto all = records();
  ASSERT_EQ(all.size(), 1u);
  // The prefix is 31 characters: 7 for the tag and its space, 23 for the time stamp, 1 for the
  // space after it. Seven hours before 22:13:20 UTC is 15:13:20, and the last 123 ms of the
  // instant follow the comma.
  EXPECT_EQ(all[0].substr(0, 31), "[ZLMC] 2023-11-14 15:13:20,123 ");
}

// Instants around the edges of the calendar arithmetic (days, months, leap days, years, the
// epoch, before it, the last millisecond of a second), against Python's datetime.
TEST_F(LoggerTest, TimeStampsAcrossCalendarEdgesMatchPython) {
  const std::vector<int64_t> instants = {
      0,                   // the epoch: 1969-12-31 17:00 in MST
      25'199'999,          // the last millisecond before midnight MST of 1970-01-01
      25'200'000,          // that midnight
      -1,                  // just before the epoch
      -2'208'988'800'000,  // 1900-01-01 UTC, in no leap year
      951'868'800'000,     // 2000-03-01 UTC: MST is still 2000-02-29, a leap day
      1'709'193'599'999,   // 2024-02-29 07:59:59,999 UTC
      1'704'092'399'999,   // 2024-01-01 06:59:59,999 UTC: MST is still 2023
      4'102'444'800'000,   // 2100-01-01 UTC, after a century year that is no leap year
      7'258'118'399'999,   // 2199-12-31 23:59:59,999 UTC, near the end of the wall clock's range
  };
  // The instants become a Python tuple in the same order as the records, so line i of the output
  // belongs to record i.
  std::string script = "import datetime\nfor ms in (";
  for (const int64_t ms : instants) {
    env_.env().setClock(
        std::make_shared<platform::ManualClock>(platform::WallTime(std::chrono::milliseconds(ms))));
    ZLM_LOG(ZLMLogLevelInfo, "T", "", "x");
    script += std::to_string(ms) + ",";
  }
  // Shifting by 7 hours, 25,200,000 ms, before formatting gives MST without any time zone data.
  // For 25,199,999 the sum is -1 ms, hence 1969-12-31 23:59:59,999. The milliseconds are cut from
  // the microseconds, not rounded.
  script +=
      "):\n"
      "    t = datetime.datetime(1970, 1, 1) + datetime.timedelta(milliseconds=ms - 7 * 3600000)\n"
      "    print(t.strftime('%Y-%m-%d %H:%M:%S,') + '%03d' % (t.microsecond // 1000))\n";
  int status = -1;
  const std::string peer = test::runCommand("/usr/bin/python3 -", script, &status);
  // A failed interpreter run must stop the test here, with its output shown, or the comparison
  // below would blame the logger.
  ASSERT_EQ(status, 0) << peer;
  const auto all = records();
  ASSERT_EQ(all.size(), instants.size());
  std::istringstream expected(peer);
  for (size_t i = 0; i < all.size(); ++i) {
    std::string line;
    ASSERT_TRUE(std::getline(expected, line));
    EXPECT_EQ(all[i].substr(0, 31), "[ZLMC] " + line + " ") << instants[i];
  }
}

// The version header is made once and reused while nothing it shows changes: every change of
// the deployment, the host's bundle or the device, also one made inside the same device object,
// must reach the next record.
TEST_F(LoggerTest, VersionHeaderFollowsEveryChangeOfItsValues) {
  auto& env = env_.env();
  struct Step {
    const char* name;
    std::function<void()> change;
    const char* shown;
  };
  // The steps build on each other and run in this order, each logging one record after its change.
  // A step must therefore show a value that differs from what the steps before it left behind.
  const std::vector<Step> steps = {
      {"as set up", [] {}, "os_version=\"12\""},
      {"system version of the same device", [&] { env_.device->setSystemVersion("13.1"); },
       "os_version=\"13.1\""},
      {"model of the same device", [&] { env_.device->setModelIdentifier("iPhone10,3"); },
       "device=\"iPhone X\" raw_device=\"iPhone10,3\""},
      {"another device",
       [&] {
         auto device = std::make_shared<platform::FixedDevice>();
         // The identifier is part of the log password. With another one, the records before and
         // after this step would be encrypted under different passwords and could not be read back
         // together.
         device->setIdentifierForVendor(env_.device->identifierForVendor());
         device->setSystemVersion("14");
         env.setDevice(device);
       },
       "os_version=\"14\" device=\"Simulator\" raw_device=\"x86_64\""},
      {"host bundle",
       [&] {
         // Starting from the current bundle keeps the bundle identifier, the other part of the
         // password, and changes just the version.
         platform::HostBundle bundle = env.hostBundle();
         bundle.shortVersion = "9.9";
         env.setHostBundle(bundle);
       },
       "hosting_app_version=\"9.9\""},
      {"deployment",
       [&] {
         Deployment deployment = env.deployment();
         deployment.sdkVersion = "7.7.7";
         env.setDeployment(deployment);
       },
       "sdk_version=\"7.7.7\""},
  };
  for (const Step& step : steps) {
    step.change();
    ZLM_LOG(ZLMLogLevelInfo, "T", "", step.name);
  }
  const auto all = records();
  ASSERT_EQ(all.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_NE(all[i].find(steps[i].shown), std::string::npos) << steps[i].name << ": " << all[i];
  }
}

TEST_F(LoggerTest, EachFileLineIsOneOpensslDecryptableRecord) {
  ZLM_LOG(ZLMLogLevelInfo, "T", "a=1", "first");
  ZLM_LOG(ZLMLogLevelError, "T", "", "second");
  const auto lines = fileLines(ZLMLogFiles::kFileA);
  ASSERT_EQ(lines.size(), 2u);

  // The password, recomputed independently: identifier for vendor + bundle id, XOR the word.
  const auto idfv = *env_.device->identifierForVendor();
  // The word repeats over the source: it has 15 letters, so byte 15, counted from 0, meets its
  // first letter again. The SHA-256 digest of the result, in hex, is the key.
  const std::string py =
      "import hashlib,sys\n"
      "src=b'" +
      idfv +
      "com.example.testhost'\n"
      "word=b'ZLMSecurityLogs'\n"
      "pw=bytes(c ^ word[i % len(word)] for i, c in enumerate(src))\n"
      "sys.stdout.write(hashlib.sha256(pw).hexdigest())\n";
  test::TempDir tmp;
  const auto script = test::writeFile(tmp.path(), "key.py", py);
  const std::string key = test::runCommand("/usr/bin/python3 '" + script.string() + "'");
  // 64 hex digits are the 32 bytes that AES-256 needs. A script that failed would print something
  // else and stop the test here.
  ASSERT_EQ(key.size(), 64u);

  // -K takes the key as it is, so openssl derives nothing and expects no salt header. -a with -A
  // reads the Base64 as one unbroken line, which is how a record lies in the file.
  const auto plain = test::runCommand(
      "openssl enc -d -aes-256-cbc -K " + key + " -iv 00000000000000000000000000000000 -a -A",
      lines[0]);
  EXPECT_EQ(plain.rfind("[ZLMC] ", 0), 0u) << plain;
  EXPECT_NE(plain.find("description=first args: \"a=1\"\n"), std::string::npos) << plain;
  // This line feed is inside the encrypted text and belongs to the record, apart from the one that
  // separates lines in the file.
  EXPECT_EQ(plain.back(), '\n');
}

TEST_F(LoggerTest, RecordLoggedWhileWritingIsDroppedNotDeadlocked) {
  // Without an identifier for vendor the cipher cannot be created; it logs that failure from
  // inside the record being written.
  env_.device->setIdentifierForVendor(std::nullopt);
  ZLM_LOG(ZLMLogLevelError, "T", "", "unencryptable");
  env_.device->setIdentifierForVendor("11111111-2222-4333-8444-555555555555");
  ZLM_LOG(ZLMLogLevelInfo, "T", "", "fine");
  const auto all = records();
  // One record means that neither the unencryptable one nor the failure logged from inside it left
  // a line. If the nested call waited for the record in progress, the test would hang at the first
  // log call instead.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_NE(all[0].find("description=fine"), std::string::npos);
}

TEST_F(LoggerTest, ConcurrentWritersLoseNoRecordAndEveryLineDecrypts) {
  constexpr int kThreads = 8, kPerThread = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // The name is set before the first record because it appears in the thread field, where it
      // is later matched against the number in the message.
      platform::setCurrentThreadName("writer" + std::to_string(t));
      for (int i = 0; i < kPerThread; ++i) {
        ZLM_LOG(ZLMLogLevelInfo, "T", "",
                "rec-" + std::to_string(t) + "-" + std::to_string(i) + "-end");
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> seen;
  // The closing -end keeps a cut-off message from passing as another: without it, rec-1-14 could
  // be what remains of rec-1-149.
  const std::regex tag("rec-(\\d+)-(\\d+)-end");
  for (const auto& r : records()) {
    ASSERT_NE(r, "<undecryptable>");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r, m, tag)) << r;
    EXPECT_NE(r.find("thread=\"BackgroundThread_writer" + m[1].str() + "\""), std::string::npos);
    seen.insert(m[0]);
  }
  // The set counts distinct tags, so 8 x 150 = 1200 means that no thread lost a record.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST_F(LoggerTest, UploadFileNameCannotLeaveTheFolder) {
  env_.device->setSystemVersion("../../etc\npasswd");
  env_.device->setModelIdentifier("iPhone9,1/..");
  ZLMLogContext::shared().setLocalDeviceFp("ab/../\r\ncd");
  // The three values just set all go into the name. A slash or two dots in a row could point it to
  // another folder, and a line break would split it.
  const auto name = ZLMLogger::generateFileName();
  EXPECT_EQ(name.find('/'), std::string::npos) << name;
  EXPECT_EQ(name.find(".."), std::string::npos) << name;
  EXPECT_EQ(name.find('\n'), std::string::npos) << name;
  EXPECT_EQ(name.find('\r'), std::string::npos) << name;
  EXPECT_EQ(name.rfind("iOS_", 0), 0u);

  env_.device->setSystemVersion("12.4");
  env_.device->setModelIdentifier("iPhone9,1");
  ZLMLogContext::shared().setLocalDeviceFp(std::nullopt);
  // With ordinary values the name keeps its single dots, comma and parentheses, so the cleaning
  // must not strip these. An absent device_fp reads Empty here as it does in the records.
  EXPECT_TRUE(std::regex_match(ZLMLogger::generateFileName(),
                               std::regex(R"(iOS_12\.4_iPhone9,1_1\.0\.0\(1\)_Empty_\d{12})")))
      << ZLMLogger::generateFileName();
}

}  // namespace
}  // namespace zlm
