// Start-up, the reinstall check, root-detection set-up, the lifecycle reactions and the
// registration-id update, against the local service.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Communication/ZLMCommunicationManager.h"
#include "Helpers/ZLMHelperFunctions.h"
#include "Helpers/ZLMPushManager.h"
#include "Security/ZLMRootDetectionActivator.h"
#include "Security/ZLMSecKeyWrapper.h"
#include "Security/ZLMSecurity.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "Utilities/ZLMDefaults.h"
#include "support/ServiceTest.h"
#include "zelmor/Zelmor.h"
#include "zelmor/platform/Environment.h"

namespace zlm {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Store = ZLMSecurityHeaderManagement;
using Permission = platform::PushPermissionProvider;

// Fixture for the start-up tests. A test takes exchangeCount() before the step under test and
// passes that mark on as `since`, so traffic from pairing or from an earlier table row is left out
// of the counts. The clock choice goes straight to ServiceTest.
class Startup : public test::ServiceTest {
 protected:
  explicit Startup(bool manualClock = false) : ServiceTest(manualClock) {}

  static Zelmor& facade() { return Zelmor::sharedInstance(); }

  int64_t exchangeCount() { return static_cast<int64_t>(exchanges().size()); }

  // A reinstall deletes the app container, and the user defaults with it; the keychain stays.
  void reinstall(bool defaultsWritable) {
    // Swapping the provider loses all defaults at once, while the keychain is not touched; that
    // difference is what the reinstall check has to notice.
    auto fresh = std::make_shared<platform::MemoryUserDefaultsProvider>();
    // The suite is made unavailable before the provider is installed, so the library never meets
    // it in a writable state.
    if (!defaultsWritable) {
      fresh->suite(env_.env().deployment().sdkBundleIdentifier)->setUnavailable(true);
    }
    env_.env().setUserDefaults(fresh);
  }

  // Registration and authorization change together, so a test never runs with the two
  // contradicting each other.
  void allowPush(bool allowed) {
    env_.push->setRegistered(allowed);
    env_.push->setAuthorizationStatus(allowed ? Permission::kAuthorized : Permission::kDenied);
  }

  // Proves that nothing else was queued before it: one request of our own, after which exactly
  // `heartbeats` heartbeats (ours included) have been sent since `since`.
  void expectOnlyMarkerSince(int64_t since, size_t heartbeats = 1) {
    std::promise<void> done;
    facade().getApiToken([&done](std::optional<Error>) { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
    // A request brings a heartbeat of its own, so a stray request queued earlier would raise this
    // count. A restored start-up, for example, gives 2: one for its get_device_info and one for
    // the marker.
    EXPECT_EQ(exchangesOf("heartbeat", since).size(), heartbeats);
  }

  static bool isActivated(const std::optional<Json>& value) {
    return value && *value == Json(Store::kActivatedValue);
  }
};

// Runs start-up after a reinstall for each combination of keychain copy, writable defaults and the
// keep choice. The device is restored or erased only when the copy exists and the defaults can be
// written; the keep choice then picks between the two. In the other four rows nothing is sent and
// the keychain state stays as it was.
TEST_F(Startup, ReinstallCheckRestoresErasesOrLeavesAlone) {
  enum class Outcome { kRestored, kErased, kNothing };
  struct Row {
    bool keychainCopy;
    bool defaultsWritable;
    bool keep;
    Outcome outcome;
  };
  const Row rows[] = {
      {true, true, true, Outcome::kRestored}, {true, true, false, Outcome::kErased},
      {false, true, true, Outcome::kNothing}, {false, true, false, Outcome::kNothing},
      {true, false, true, Outcome::kNothing}, {true, false, false, Outcome::kNothing},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "copy=" << row.keychainCopy << " writable="
                                    << row.defaultsWritable << " keep=" << row.keep);
    // Each row pairs again, because the row before may have erased the device and has in any case
    // replaced the defaults.
    pairDevice();
    // Removes just the activation copy. The device id and psid stay in place, and the kNothing
    // branch checks that they are still there afterwards.
    if (!row.keychainCopy) Store::removeDeviceActiveKc();
    // The choice has to outlive the swap of the defaults below: the kNothing rows read it back
    // unchanged after the start-up.
    Zelmor::setKeepTrustedDeviceAfterReinstall(row.keep);
    reinstall(row.defaultsWritable);
    const int64_t since = exchangeCount();
    // Log counts keep growing over the rows, so each row compares against its own starting values.
    const size_t inKeychain = logged("activated in kc");
    const size_t accessible = logged("ud is accessible");
    const size_t removed = logged("Data removed");

    Zelmor::initWithAppID("app-1");

    const bool restored = row.outcome == Outcome::kRestored;
    drain();
    ASSERT_EQ(requestsOf("get_device_info", since).size(), restored ? 1u : 0u);
    expectOnlyMarkerSince(since, restored ? 2 : 1);
    // The three log lines trace how far the check got. With a copy but unwritable defaults the
    // first appears and the second does not; without a copy neither does; the third belongs to the
    // erasing row alone.
    EXPECT_EQ(logged("activated in kc"), inKeychain + (row.keychainCopy ? 1 : 0));
    EXPECT_EQ(logged("ud is accessible"),
              accessible + (row.keychainCopy && row.defaultsWritable ? 1 : 0));
    EXPECT_EQ(logged("Data removed"), removed + (row.outcome == Outcome::kErased ? 1 : 0));
    // The probe value never stays behind.
    EXPECT_FALSE(ZLMDefaults::getTempValue());

    switch (row.outcome) {
      case Outcome::kRestored: {
        EXPECT_TRUE(Zelmor::isDeviceActive());
        EXPECT_EQ(Zelmor::getDeviceId(), "device-42");
        // The old keychain state still signs and makes passcodes the service accepts.
        const auto sent = exchangesOf("get_device_info", since);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]["signatureVerified"], true);
        EXPECT_EQ(sent[0]["otpVerified"], true);
        break;
      }
      case Outcome::kErased:
        EXPECT_FALSE(Zelmor::isDeviceActive());
        EXPECT_FALSE(Zelmor::getDeviceId());
        EXPECT_FALSE(Store::getDeviceActiveKc());
        EXPECT_FALSE(Store::getPsid());
        EXPECT_FALSE(Zelmor::getKeepTrustedDeviceAfterReinstall());
        break;
      case Outcome::kNothing:
        EXPECT_FALSE(Zelmor::isDeviceActive());
        // The device id is still readable although the device is not active: being identified and
        // being active are separate states.
        EXPECT_EQ(Zelmor::getDeviceId(), "device-42");
        EXPECT_TRUE(Store::getPsid());
        EXPECT_EQ(Store::getDeviceActiveKc().has_value(), row.keychainCopy);
        EXPECT_EQ(Zelmor::getKeepTrustedDeviceAfterReinstall(), row.keep);
        break;
    }
  }
}

// With the defaults intact the device already counts as active, so start-up goes straight to the
// device info request. The missing "activated in kc" line shows that the keychain copy was never
// consulted.
TEST_F(Startup, PairedStartUpSyncsDeviceInfoAndNeverRunsTheCheck) {
  pairDevice();
  Zelmor::initWithAppID("app-1", ZLMMfaTypeEnforcePush);
  drain();
  ASSERT_EQ(requestsOf("get_device_info").size(), 1u);
  const auto sent = exchangesOf("get_device_info");
  EXPECT_EQ(sent[0]["envelope"], "signed");
  EXPECT_EQ(sent[0]["signatureVerified"], true);
  EXPECT_EQ(sent[0]["request"]["meta_header"]["app_id"], "app-1");
  EXPECT_EQ(logged("activated in kc"), 0u);
  EXPECT_EQ(logged("SDK inited with App id:app-1 . MFA Mode: EnforcePush"), 1u);
}

TEST_F(Startup, UnpairingAnswerErasesTheDeviceAndTellsTheDelegate) {
  pairDevice();
  auto delegate = std::make_shared<ZelmorDelegate>();
  std::atomic<int> untrusted{0};
  delegate->didUntrustDevice = [&untrusted] { ++untrusted; };
  Zelmor::setZelmorDelegate(delegate);
  // Scripted before the start-up, because initWithAppID itself sets off the request that this
  // answer is for.
  script({{"match", "get_device_info"}, {"status", -21}});

  Zelmor::initWithAppID("app-1");
  drain();
  ASSERT_EQ(untrusted.load(), 1);
  EXPECT_FALSE(Zelmor::isDeviceActive());
  EXPECT_FALSE(Zelmor::getDeviceId());
}

TEST_F(Startup, RootDetectionAsksForTheServiceKeyOnlyWithoutOneAndCompletesOnce) {
  struct Row {
    const char* what;
    bool keyStored;
    std::optional<int64_t> refusal;  // status of the "get_api_token" answer
  };
  const Row rows[] = {
      {"key stored", true, std::nullopt},
      {"no key", false, std::nullopt},
      {"no key, refused", false, -1},
  };
  auto& manager = ZLMCommunicationManager::sharedInstance();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The successful "no key" row leaves a key stored; without this removal the refused row would
    // find it and ask for nothing.
    ZLMSecKeyWrapper().removePeerPublicKey(ZLMSecurity::kKCPublicKey);
    if (row.keyStored) storeServiceKey();
    Store::setRDActivated(false);
    // A value other than the default makes the effect visible: "AUS" survives when the key is
    // stored and becomes "US" when the key must be fetched.
    manager.setCurrentDataCenter("AUS");
    if (row.refusal) script({{"match", "get_api_token"}, {"status", *row.refusal}});
    const int64_t since = exchangeCount();
    // Shared ownership keeps the counter and the error alive for a callback that runs late, even
    // after this iteration has ended.
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto error = std::make_shared<std::optional<Error>>();

    Zelmor::setRootDetection(true, ZLMDataCenterTypeNA, [calls, error](std::optional<Error> e) {
      *error = std::move(e);
      ++*calls;
    });

    // Checked before any drain: activation does not wait for the service's answer.
    EXPECT_TRUE(Store::getRDActivated());
    if (row.keyStored) {
      EXPECT_EQ(calls->load(), 1) << "completes at once";
      EXPECT_FALSE(*error);
      EXPECT_EQ(manager.currentDataCenter(), "AUS");
      expectOnlyMarkerSince(since);
      EXPECT_EQ(requestsOf("get_api_token", since).size(), 1u);  // the marker's own
    } else {
      EXPECT_EQ(manager.currentDataCenter(), "US");
      drain();
      ASSERT_EQ(calls->load(), 1);
      EXPECT_EQ(requestsOf("get_api_token", since).size(), 1u);
      EXPECT_EQ(exchangesOf("get_api_token", since)[0]["envelope"], "unsigned");
      if (row.refusal) {
        ASSERT_TRUE(*error);
        EXPECT_EQ((*error)->domain, "ZLMErrorDomain");
      } else {
        EXPECT_FALSE(*error);
        EXPECT_TRUE(ZLMSecKeyWrapper().getPeerPublicKeyRef(ZLMSecurity::kKCPublicKey));
      }
      expectOnlyMarkerSince(since, 2);
    }
    // Repeated after the marker request has finished, so a second completion arriving late would
    // be caught.
    EXPECT_EQ(calls->load(), 1);
  }
}

// The rows form a sequence, each starting from the id the previous one left stored. "update
// refused" sends dead0001 but keeps no_push, which is why "tried again" sends dead0001 once more.
// Changing the order changes the expected results.
TEST_F(Startup, RegistrationIdGoesToTheServiceOnlyWhenItChangedOnAPairedDevice) {
  pairDevice();
  auto& push = ZLMPushManager::sharedInstance();
  // Becomes "dead0001": two lowercase hex digits per byte, with the zero byte kept as "00".
  const std::vector<uint8_t> token{0xde, 0xad, 0x00, 0x01};
  struct Row {
    const char* what;
    bool paired;
    bool pushAllowed;
    bool refused;      // the update's answer is a refusal
    const char* sent;  // the registration id the service decrypted, or none
    const char* storedAfter;
  };
  const Row rows[] = {
      {"new id", true, true, false, "dead0001", "dead0001"},
      {"same id", true, true, false, nullptr, "dead0001"},
      {"push refused", true, false, false, "no_push", "no_push"},
      {"still refused", true, false, false, nullptr, "no_push"},
      {"update refused", true, true, true, "dead0001", "no_push"},
      {"tried again", true, true, false, "dead0001", "dead0001"},
      {"unpaired", false, false, false, nullptr, "dead0001"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Nothing pairs the device again inside the loop, so the unpaired row has to stay last.
    if (!row.paired) ZLMDefaults::removeUDActivated();
    allowPush(row.pushAllowed);
    if (row.refused) script({{"match", "update_registration_id"}, {"status", -1}});
    const auto errorLines = [&] {
      const auto lines = env_.console->lines();
      return std::count(lines.begin(), lines.end(), "Error Updating token");
    };
    const auto failures = errorLines();
    const int64_t since = exchangeCount();
    // Cleared first, so that the check after the drain proves this row's setPushToken filled it,
    // even with push denied or the device unpaired.
    push.setPushTokenStr(std::nullopt);

    push.setPushToken(token);
    drain();
    ASSERT_TRUE(push.pushTokenStr());
    if (row.sent) {
      ASSERT_EQ(exchangesOf("update_registration_id", since).size(), 1u);
      const auto exchange = exchangesOf("update_registration_id", since)[0];
      EXPECT_EQ(exchange["signatureVerified"], true);
      EXPECT_EQ(exchange["request"]["device_type"], "iPhone");
      // The length is the same for "dead0001" and "no_push", so it does not reveal which was sent.
      EXPECT_EQ(exchange["request"]["enc_count_reg_id"].get<std::string>().size(), 344u);
      if (!row.refused) {
        EXPECT_EQ(Store::getDeviceToken(), row.storedAfter);
        const Json records = control("GET", "/control/records?table=registrations");
        EXPECT_EQ(records["records"][fingerprint_]["registrationId"], row.sent);
      } else {
        EXPECT_EQ(errorLines(), failures + 1);
      }
    } else {
      expectOnlyMarkerSince(since);
    }
    // The new id is stored only once the service has accepted it; after a refusal the old one
    // stays, and the next attempt still sees a change.
    EXPECT_EQ(Store::getDeviceToken(), row.storedAfter);
  }
}

// Uses the manual clock, so the delayed foreground check runs when a test moves the time and not
// before.
class StartupLifecycle : public Startup {
 protected:
  StartupLifecycle() : Startup(/*manualClock=*/true) {}

  void drainMain() { env_.env().mainQueue()->drain(); }

  // Enters the foreground and runs the delayed check.
  void enterForeground() {
    env_.env().application()->willEnterForeground();
    // Lets the foreground handlers run before the clock moves, so that a delay they start is
    // counted from the old time; the second drain then runs what the one second made due.
    drainMain();
    env_.clock->advance(1s);
    drainMain();
  }

  static void requirePostureValidation() {
    ZLMRootDetectionActivator::sharedInctance().saveOrganization(
        {{"account_id", "acct-1"}, {"validate_device_posture", true}});
    // Precondition: saving the requirement alone leaves the status at 0, so a later validation
    // request comes from entering the foreground.
    ASSERT_EQ(Zelmor::getValidateDevicePostureStatus(), 0u);
  }
};

// Push is allowed but the app never handed over a token. The foreground check then logs that and
// skips the registration update, while posture validation and the device info sync still go out
// once each.
TEST_F(StartupLifecycle, PairedForegroundValidatesPostureAndSyncsWithoutAToken) {
  pairDevice();
  requirePostureValidation();
  allowPush(true);
  facade();  // registers the observers

  enterForeground();
  drain();
  EXPECT_EQ(logged("deviceTokenFromApp is empty"), 1u);
  EXPECT_EQ(requestsOf("validate_device_posture").size(), 1u);
  EXPECT_EQ(requestsOf("get_device_info").size(), 1u);
  EXPECT_FALSE(ZLMPushManager::sharedInstance().pushTokenStr());
  EXPECT_TRUE(requestsOf("update_registration_id").empty());
}

TEST_F(StartupLifecycle, UnpairedForegroundSendsNothing) {
  requirePostureValidation();
  allowPush(true);
  // The token is taken over as "0102" on entering the foreground, yet without a paired device it
  // stays local.
  facade().setDeviceTokenFromApp(std::vector<uint8_t>{0x01, 0x02});
  const int64_t since = exchangeCount();

  enterForeground();
  drain();
  EXPECT_EQ(logged("Entered forground with Push notification enabled by the user."), 1u);
  EXPECT_EQ(ZLMPushManager::sharedInstance().pushTokenStr(), "0102");
  expectOnlyMarkerSince(since);
  // Counts exchanges of every type, so a request of an unexpected kind would show up too.
  EXPECT_EQ(exchanges(since).size(), 2u);  // the marker's heartbeat and request
}

}  // namespace
}  // namespace zlm
