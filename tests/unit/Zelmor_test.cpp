// The facade without the service: its one instance, the configuration setters, start-up's local
// steps, the paired-state queries, erasing the local data, the lifecycle reactions of an unpaired
// device, and the push manager's registration id.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Communication/ZLMCommunicationManager.h"
#include "Helpers/ZLMHelperFunctions.h"
#include "Helpers/ZLMPushManager.h"
#include "Security/ZLMSecurity.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "Utilities/ZLMDefaults.h"
#include "support/TestEnvironment.h"
#include "support/TrackedTransport.h"
#include "zelmor/Zelmor.h"
#include "zelmor/platform/Environment.h"

namespace zlm {
namespace {

using test::quoted;
using test::run;

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Store = ZLMSecurityHeaderManagement;
using Permission = platform::PushPermissionProvider;

// Waits until every push-permission test asked for before has answered, and what its answer set
// off on the platform queues has run.
void waitForEarlierPermissionAnswers() {
  test::drainPlatformQueues();
}

// Shared base of the tests below. Each test gets its own env_, and the helpers return running
// totals from it, so a test that repeats an action takes a count first and checks the difference
// afterwards.
class ZelmorFacade : public ::testing::Test {
 protected:
  // The flag reaches env_ in the initializer because env_ is built before any test body runs; a
  // derived fixture that needs to step time itself passes true.
  explicit ZelmorFacade(bool manualClock = false) : env_(manualClock) {}

  static Zelmor& facade() { return Zelmor::sharedInstance(); }

  // Rereads the records on each call and counts those that contain the text anywhere. A short text
  // therefore also matches longer records: "DataCenter " counts a record of any data centre, while
  // "DataCenter EU selected" counts just one kind.
  size_t logged(const std::string& text) const {
    const auto records = test::readLogRecords(env_.logFolder());
    return static_cast<size_t>(std::count_if(records.begin(), records.end(), [&](const auto& r) {
      return r.find(text) != std::string::npos;
    }));
  }

  // Unlike logged(), this compares whole lines, so a line with extra text before or after is not
  // counted.
  size_t printed(const std::string& line) const {
    const auto lines = env_.console->lines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }

  // Moves the registered flag and the authorization status together, so a result does not depend
  // on which of the two the code under test asks.
  void allowPush(bool allowed) {
    env_.push->setRegistered(allowed);
    env_.push->setAuthorizationStatus(allowed ? Permission::kAuthorized : Permission::kDenied);
  }

  test::TestEnvironment env_;
};

TEST_F(ZelmorFacade, OneInstanceAnnouncedOnceAndOnlyWhenFirstNeeded) {
  // Has to be in place before the first use of the instance, because the line expected below
  // carries both values: "3.2.1" and "77" become "[Zelmor SDK Version 3.2.1 (77)]".
  Deployment deployment;
  deployment.sdkVersion = "3.2.1";
  deployment.sdkBuild = "77";
  env_.env().setDeployment(deployment);

  // Calls that only read or change stored state make no instance.
  EXPECT_FALSE(Zelmor::isDeviceActive());
  EXPECT_FALSE(Zelmor::isDeviceTrusted());
  Zelmor::setDataCenterIdentifier(2);
  Zelmor::setDebugMode(true);
  Zelmor::setKeepTrustedDeviceAfterReinstall(false);
  EXPECT_FALSE(Zelmor::getKeepTrustedDeviceAfterReinstall());
  Zelmor::removeZelmorSDKLocalData();
  // Making the instance prints its line to the console, so an empty console shows that none of the
  // static calls above made one. Calling facade() earlier in this test would break this.
  EXPECT_TRUE(env_.console->lines().empty());

  // The eight slots exist before any thread starts. Each thread writes its own element and the
  // vector never grows meanwhile, so the references stay valid and no lock is needed; the joins
  // come before the first read.
  std::vector<Zelmor*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &Zelmor::sharedInstance(); });
  for (auto& t : threads) t.join();
  for (Zelmor* instance : seen) EXPECT_EQ(instance, &Zelmor::sharedInstance());

  // Comparing the whole list checks the text and the count at once: a second instance made by a
  // racing thread would add a second line.
  EXPECT_EQ(env_.console->lines(), std::vector<std::string>{"[Zelmor SDK Version 3.2.1 (77)]"});
  EXPECT_EQ(&facade().pushManager(), &ZLMPushManager::sharedInstance());
  EXPECT_EQ(facade().currentFlowState(), 0);
}

TEST_F(ZelmorFacade, DataCenterIdentifiersSelectTheirCodeOrNothing) {
  struct Row {
    uint64_t identifier;
    const char* code;     // none: stays as it was
    const char* logText;  // none: nothing logged
  };
  // The default identifier and NA share one code and one text. The last two rows match no data
  // centre, and for them both the code and the log must stay untouched.
  const Row rows[] = {
      {ZLMDataCenterTypeDefault, "US", "DataCenter NA selected"},
      {ZLMDataCenterTypeNA, "US", "DataCenter NA selected"},
      {ZLMDataCenterTypeAU, "AUS", "DataCenter AU selected"},
      {ZLMDataCenterTypeEU, "EU", "DataCenter EU selected"},
      {4, nullptr, nullptr},
      {UINT64_MAX, nullptr, nullptr},
  };
  auto& manager = ZLMCommunicationManager::sharedInstance();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.identifier);
    // Put back for each row so that "unchanged" can be seen. Without it the row for 4 would find
    // "EU" left over from the row before it.
    manager.setCurrentDataCenter("before");
    const size_t before = logged("DataCenter ");
    // Default and NA log the same text, so the NA row starts with one such record already there
    // and expects two; an absolute count would fail.
    const size_t sameText = row.logText ? logged(row.logText) : 0;
    Zelmor::setDataCenterIdentifier(row.identifier);
    EXPECT_EQ(manager.currentDataCenter(), row.code ? row.code : "before");
    EXPECT_EQ(logged("DataCenter "), before + (row.logText ? 1 : 0));
    if (row.logText) {
      EXPECT_EQ(logged(row.logText), sameText + 1);
    }
  }
}

TEST_F(ZelmorFacade, DebugModeGoesOnWhateverTheArgument) {
  auto& manager = ZLMCommunicationManager::sharedInstance();
  // Debug mode must start off, or the check after the first call would pass even if that call did
  // nothing.
  ASSERT_FALSE(manager.isDebugMode());
  Zelmor::setDebugMode(false);
  EXPECT_TRUE(manager.isDebugMode());
  Zelmor::setDebugMode(true);
  Zelmor::setDebugMode(false);
  EXPECT_TRUE(manager.isDebugMode());
}

TEST_F(ZelmorFacade, StartUpNamesTheModeAndHandsItToThePushManager) {
  struct Row {
    std::optional<uint64_t> mode;  // none: the one-argument start-up
    uint64_t stored;
    const char* text;
  };
  // Mode 3 has no name of its own, yet it is stored as given and logged as "Not selected". The row
  // without a mode expects the same result as mode 0.
  const Row rows[] = {
      {0, 0, "Automatic"},    {1, 1, "EnforcePush"},          {2, 2, "DisablePush"},
      {3, 3, "Not selected"}, {std::nullopt, 0, "Automatic"},
  };
  int n = 0;
  for (const auto& row : rows) {
    // A new id per row, "app-0" to "app-4", lets the log check below expect exactly one record
    // without counting beforehand.
    const std::string appId = "app-" + std::to_string(n++);
    SCOPED_TRACE(appId);
    if (row.mode) {
      Zelmor::initWithAppID(appId, *row.mode);
    } else {
      // Plants a value that no row expects, so the 0 found afterwards must have been written by
      // the one-argument start-up.
      facade().pushManager().setMfaType(9);
      Zelmor::initWithAppID(appId);
    }
    EXPECT_EQ(logged("SDK inited with App id:" + appId + " . MFA Mode: " + row.text), 1u);
    EXPECT_EQ(facade().pushManager().mfaType(), row.stored);
    EXPECT_EQ(facade().appID(), appId);
    EXPECT_EQ(ZLMCommunicationManager::sharedInstance().appId(), appId);
  }
  // Nothing paired and no keychain copy: the reinstall check stopped at once.
  EXPECT_EQ(logged("activated in kc"), 0u);
}

TEST_F(ZelmorFacade, StartUpPrintsMissingPermissionsAndStartsLocationUpdates) {
  env_.location->setServicesEnabled(true);
  struct Row {
    int locationAuthorization;
    bool pushAllowed;
  };
  // The rows cover the four combinations of the two messages: both, neither, push only, location
  // only.
  const Row rows[] = {
      {platform::kLocationNotDetermined, false},
      {platform::kLocationAuthorizedWhenInUse, true},
      {platform::kLocationAuthorizedAlways, false},
      {platform::kLocationDenied, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.locationAuthorization << " " << row.pushAllowed);
    env_.location->setAuthorizationStatus(row.locationAuthorization);
    allowPush(row.pushAllowed);
    const size_t location = printed("Location services permission is missing");
    const size_t push = printed("Push notifications permission is missing");
    Zelmor::initWithAppID("app-1");
    // The push answer comes through the platform queues, so the console is read only once they
    // have run; otherwise the push message could still be on its way.
    waitForEarlierPermissionAnswers();
    // Relies on numeric order: a status at or above kLocationAuthorizedAlways counts as permitted,
    // which has to include the when-in-use one.
    const bool locationPermitted = row.locationAuthorization >= platform::kLocationAuthorizedAlways;
    EXPECT_EQ(printed("Location services permission is missing"),
              location + (locationPermitted ? 0 : 1));
    EXPECT_EQ(printed("Push notifications permission is missing"),
              push + (row.pushAllowed ? 0 : 1));
    // Stays at one through four start-ups in a row, the denied one included, so a repeated
    // start-up must not add a second updating manager.
    EXPECT_EQ(env_.location->updatingManagers(), 1);
  }
}

TEST_F(ZelmorFacade, PairedStateIsExactlyTheUserDefaultsText) {
  struct Row {
    std::optional<Json> value;
    bool paired;
  };
  // Only the exact string pairs the device. Different case, a trailing space, an empty string and
  // JSON values that are not strings, such as 1 or true, all read as unpaired.
  const Row rows[] = {
      {std::nullopt, false},
      {Json("ZLMactivated"), true},
      {Json("zlmactivated"), false},
      {Json("ZLMactivated "), false},
      {Json(""), false},
      {Json(1), false},
      {Json(true), false},
  };
  // The keychain copy alone does not make the device paired.
  Store::setDeviceActiveKc();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value ? row.value->dump() : "(absent)");
    if (row.value) {
      ZLMDefaults::setUDActivated(*row.value);
    } else {
      ZLMDefaults::removeUDActivated();
    }
    EXPECT_EQ(Zelmor::isDeviceActive(), row.paired);
    EXPECT_EQ(Zelmor::isDeviceTrusted(), row.paired);
  }
}

TEST_F(ZelmorFacade, RemovingLocalDataUnpairsAndKeepsWhatDeactivationKeeps) {
  facade().setAppID("app-1");
  facade().setActivationCode("K7QZ3MWP9TXA");
  ZLMDefaults::setUDActivated(std::string("ZLMactivated"));
  Store::setDeviceActiveKc();
  Store::setDeviceID("dev-7");
  Store::setPsid("psid-1");
  Store::setDeviceToken("00ff");
  Store::setRDActivated(true);
  Zelmor::setKeepTrustedDeviceAfterReinstall(true);
  // Shows that the setting really was on, so the false expected after the removal is the work of
  // the removal.
  ASSERT_TRUE(Zelmor::getKeepTrustedDeviceAfterReinstall());
  // Read before the removal, because a fingerprint made anew afterwards would otherwise have
  // nothing to differ from.
  const auto fingerprint = Store::getDeviceFP();

  Zelmor::removeZelmorSDKLocalData();

  EXPECT_FALSE(Zelmor::isDeviceActive());
  EXPECT_FALSE(Zelmor::getDeviceId());
  EXPECT_FALSE(Zelmor::getKeepTrustedDeviceAfterReinstall());
  EXPECT_FALSE(Store::getDeviceActiveKc());
  EXPECT_FALSE(Store::getPsid());
  // From here on come the things that survive: fingerprint, device token and RD flag in the store,
  // and the app id and activation code held by the instance.
  EXPECT_EQ(Store::getDeviceFP(), fingerprint);
  EXPECT_EQ(Store::getDeviceToken(), "00ff");
  EXPECT_TRUE(Store::getRDActivated());
  EXPECT_EQ(facade().appID(), "app-1");
  EXPECT_EQ(facade().activationCode(), "K7QZ3MWP9TXA");
  EXPECT_EQ(logged("removeZelmorSDKLocalData"), 1u);
}

class ZelmorLifecycle : public ZelmorFacade {
 protected:
  ZelmorLifecycle() : ZelmorFacade(/*manualClock=*/true) {}
  // Runs what waits on the main queue at a moment the test chooses, so results can be checked
  // between two steps of the clock.
  void drainMain() { env_.env().mainQueue()->drain(); }
};

// Each row takes the app to the background and back to the foreground, then moves the clock in two
// steps around the one-second mark. Location updates must follow at once, while the push check
// must wait for the full second.
TEST_F(ZelmorLifecycle, ReportsMoveLocationUpdatesAndTheCheckComesOneSecondLater) {
  env_.location->setServicesEnabled(true);
  env_.location->setAuthorizationStatus(platform::kLocationAuthorizedWhenInUse);
  facade();  // registers the observers
  const auto app = env_.env().application();
  const std::vector<uint8_t> token{0x00, 0x0f, 0xa0, 0xff};
  struct Row {
    bool pushAllowed;
    std::optional<std::vector<uint8_t>> token;
    const char* logText;
    std::optional<std::string> registrationId;  // none: the push manager is left alone
  };
  // The texts must match the records letter for letter, spelling included, since logged() searches
  // for them as they stand. In the last row the bytes 00 0f a0 ff become "000fa0ff", leading zeros
  // kept.
  const Row rows[] = {
      {true, std::nullopt, "deviceTokenFromApp is empty", std::nullopt},
      {false, token,
       "Entered forground with Push notification diabled by the user. Setting deviceToken as nil",
       "no_push"},
      {true, token, "Entered forground with Push notification enabled by the user.", "000fa0ff"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.logText);
    allowPush(row.pushAllowed);
    facade().setDeviceTokenFromApp(row.token);
    // Cleared so that an id from the row before cannot pass for this row's result, and so that the
    // row without a token can show that nothing was set.
    facade().pushManager().setPushTokenStr(std::nullopt);

    app->didEnterBackground();
    drainMain();
    EXPECT_EQ(env_.location->updatingManagers(), 0);
    EXPECT_EQ(app->applicationState(), platform::Application::State::kBackground);

    const size_t before = logged(row.logText);
    const size_t checks = logged("Entered forground");
    app->willEnterForeground();
    drainMain();
    EXPECT_EQ(env_.location->updatingManagers(), 1);
    // 999 ms and then 1 ms make exactly 1000 ms. The queues are drained after each step, so work
    // that has come due has run before the log is counted.
    env_.clock->advance(999ms);
    drainMain();
    waitForEarlierPermissionAnswers();
    EXPECT_EQ(logged("Entered forground"), checks) << "the check ran before its second";

    env_.clock->advance(1ms);
    drainMain();
    // The check, and the push manager's own permission test after it, run out.
    test::drainPlatformQueues();
    EXPECT_EQ(logged(row.logText), before + 1);
    EXPECT_EQ(facade().pushManager().pushTokenStr(), row.registrationId);
  }
}

class PushManager : public ZelmorFacade {
 protected:
  static ZLMPushManager& manager() { return ZLMPushManager::sharedInstance(); }
};

TEST_F(PushManager, DeviceTokenTextIsTwoLowerCaseDigitsPerByte) {
  const std::vector<std::vector<uint8_t>> tokens = {
      {},
      {0x00},
      {0x0a, 0xb0, 0xff, 0x10},
      std::vector<uint8_t>(32, 0x07),
  };
  for (const auto& token : tokens) {
    // Built from a range, so zero bytes are kept; a C string would end at the first one.
    const std::string bytes(token.begin(), token.end());
    // An outside tool works out the expected digits, so the test does not repeat the conversion it
    // checks. Without -w0 basenc would end its output with a newline. Its digits are upper case
    // and are lowered next: 0a b0 ff 10 gives "0ab0ff10".
    std::string expected = run("basenc --base16 -w0", bytes);
    std::transform(expected.begin(), expected.end(), expected.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_EQ(ZLMPushManager::stringWithDeviceToken(token), expected);
    EXPECT_EQ(ZLMPushManager::stringWithDeviceToken(token).size(), token.size() * 2);
  }
}

TEST_F(PushManager, RegistrationIdIsTheHexOnlyWithATokenPushAndNoPushlessMode) {
  const std::vector<uint8_t> token{0xde, 0xad, 0x00, 0x01};
  struct Row {
    std::optional<std::vector<uint8_t>> token;
    uint64_t mfaType;
    bool pushAllowed;
    std::string registrationId;
    std::vector<std::string> reasons;
  };
  // The hex needs three things at once: a token with bytes in it, permission for push, and a mode
  // other than DisablePush. Each later row takes one of them away and names the records that must
  // explain the "no_push".
  const Row rows[] = {
      {token, ZLMMfaTypeAutomatic, true, "dead0001", {}},
      {token, ZLMMfaTypeEnforcePush, true, "dead0001", {}},
      {token, ZLMMfaTypeDisablePush, true, "no_push", {"No push", "MFA Type: OTP"}},
      {token, ZLMMfaTypeAutomatic, false, "no_push", {"No push"}},
      {std::nullopt, ZLMMfaTypeAutomatic, true, "no_push", {"No push", "Device token is empty"}},
      // Empty bytes are no push address either.
      {std::vector<uint8_t>{}, ZLMMfaTypeAutomatic, true, "no_push", {"Device token is empty"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.registrationId << " mfa=" << row.mfaType);
    allowPush(row.pushAllowed);
    manager().setMfaType(row.mfaType);
    manager().setPushTokenStr(std::nullopt);
    // Filled in the order of row.reasons, so that before[i] belongs to reasons[i] in the check
    // below. "No push" is logged by several rows, hence the difference and not a total.
    std::vector<size_t> before;
    for (const auto& reason : row.reasons) before.push_back(logged(reason));

    manager().setPushToken(row.token);
    // The id is settled only after the permission answer has come through the queues, so reading
    // it before this could still find the nullopt set above.
    test::drainPlatformQueues();
    ASSERT_TRUE(manager().pushTokenStr().has_value());
    EXPECT_EQ(manager().pushTokenStr(), row.registrationId);
    for (size_t i = 0; i < row.reasons.size(); ++i) {
      EXPECT_EQ(logged(row.reasons[i]), before[i] + 1) << row.reasons[i];
    }
  }
  // Four rows carry this token, and two of them end as "no_push": the token is logged whether or
  // not it becomes the registration id.
  EXPECT_EQ(logged("Device Token=dead0001"), 4u);
  // Unpaired: nothing was accepted, so nothing was stored.
  EXPECT_FALSE(Store::getDeviceToken());
}

TEST_F(PushManager, CounterAndRegistrationIdAreOneRawRsaBlockForTheServiceKey) {
  EXPECT_FALSE(manager().encryptOTPCounter("", "abcd")) << "no service key stored";

  // A fresh key pair for this run. The private half stays in the temporary folder for decrypting;
  // only the public half, as base64 DER, goes into the keychain for encryptOTPCounter to find.
  test::TempDir dir;
  const auto key = dir.path() / "service.pem";
  run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + quoted(key) +
      " 2>/dev/null");
  const std::string spki =
      run("openssl pkey -in " + quoted(key) + " -pubout -outform DER | base64 -w0");
  ZLMSecurity::storeKeyInKeychain(ZLMSecurity::iOSPublicKeyWithB64(spki),
                                  ZLMSecurity::kKCPublicKey);

  struct Row {
    std::string counter;
    std::string registrationId;
  };
  const Row rows[] = {{"", "dead0001"}, {"00000000000000a7", "no_push"}};
  for (const auto& row : rows) {
    const auto encrypted = manager().encryptOTPCounter(row.counter, row.registrationId);
    ASSERT_TRUE(encrypted);
    // A 2048-bit key gives a 256-byte block, and base64 turns 256 bytes into 86 groups of four
    // characters: 344.
    EXPECT_EQ(encrypted->size(), 344u);
    // With padding mode none openssl strips nothing and returns all 256 bytes, so the layout of
    // the block itself can be checked.
    const std::string block = run("base64 -d | openssl pkeyutl -decrypt -inkey " + quoted(key) +
                                      " -pkeyopt rsa_padding_mode:none",
                                  *encrypted);
    // Counter first, id right after it with no separator, then zeros to the end. The second row
    // has 16 + 7 = 23 characters and so 233 zero bytes; the first has 8 and 248.
    const std::string text = row.counter + row.registrationId;
    ASSERT_EQ(block.size(), 256u);
    EXPECT_EQ(block.substr(0, text.size()), text);
    EXPECT_EQ(block.find_first_not_of('\0', text.size()), std::string::npos);
  }
}

}  // namespace
}  // namespace zlm
