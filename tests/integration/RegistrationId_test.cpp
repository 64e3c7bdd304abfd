// The registration id through the facade's device-token entry point: what reaches the service
// (it decrypts "enc_count_reg_id" with its own key) and what the device stores as accepted.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "Helpers/ZLMPushManager.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "support/PushTest.h"
#include "support/TestEnvironment.h"
#include "zelmor/Zelmor.h"

namespace zlm {
namespace {

using Json = nlohmann::ordered_json;
using Store = ZLMSecurityHeaderManagement;

constexpr char kOther[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

class RegistrationId : public test::PushTest {
 protected:
  size_t failedUpdates() const {
    const auto lines = env_.console->lines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), "Error Updating token"));
  }

  // The registration id the service decrypted last for the device.
  Json serviceRegistration() {
    const Json records = control("GET", "/control/records?table=registrations");
    return records.value("records", Json::object())
        .value(fingerprint_, Json::object())
        .value("registrationId", Json());
  }
};

TEST_F(RegistrationId, OnlyAChangedIdIsSentAndOnlyAnAcceptedOneStored) {
  pairDevice();
  const std::vector<uint8_t> token = test::fromHex(kRegistrationId);
  const std::vector<uint8_t> other = test::fromHex(kOther);
  struct Row {
    const char* what;
    std::optional<std::vector<uint8_t>> token;
    bool pushAllowed;
    bool refused;      // the service refuses the update
    const char* sent;  // the id the service decrypted; null: nothing sent
    const char* stored;
    const std::vector<uint8_t>* kept;  // the host's token kept for the foreground check
  };
  const Row rows[] = {
      {"a token", token, true, false, kRegistrationId, kRegistrationId, &token},
      {"the same token", token, true, false, nullptr, kRegistrationId, &token},
      {"no token", std::nullopt, true, false, "no_push", "no_push", &token},
      {"no token again", std::nullopt, true, false, nullptr, "no_push", &token},
      {"a token while push is off", token, false, false, nullptr, "no_push", &token},
      {"push on again", token, true, false, kRegistrationId, kRegistrationId, &token},
      {"another token, refused", other, true, true, kOther, kRegistrationId, &other},
      {"the same token, tried again", other, true, false, kOther, kOther, &other},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    allowPush(row.pushAllowed);
    if (row.refused) script({{"match", "update_registration_id"}, {"status", -36}});
    const size_t failures = failedUpdates();
    const int64_t since = exchangeCount();

    Zelmor::setRemoteNotificationsDeviceToken(row.token);
    waitForPermissionAnswers();
    if (row.sent == nullptr) {
      expectOnlyMarkerSince(since);
    } else {
      ASSERT_TRUE(waitFor([&] {
        const Json sent = exchangesOf("update_registration_id", since);
        return sent.size() == 1 && !sent[0]["answer"].is_null();
      }));
      if (row.refused) {
        ASSERT_TRUE(waitFor([&] { return failedUpdates() == failures + 1; }));
      } else {
        EXPECT_EQ(serviceRegistration(), row.sent);
        ASSERT_TRUE(waitFor([&] { return Store::getDeviceToken() == row.stored; }));
      }
    }
    EXPECT_EQ(Store::getDeviceToken(), row.stored);
    EXPECT_EQ(Zelmor::sharedInstance().deviceTokenFromApp(), *row.kept);
  }
  EXPECT_EQ(logged("setRemoteNotificationsDeviceToken was called"), std::size(rows));
}

// A second token while the first one's update is still on its way, whose own update then
// fails: the device must store the id the service accepted, so that the second is sent again.
TEST_F(RegistrationId, OverlappingUpdatesStoreTheIdThatWasSent) {
  pairDevice();
  script({{"scripts",
           {{{"match", "update_registration_id"}, {"delayMs", 1500}},
            {{"match", "update_registration_id"}, {"status", -36}}}}});
  const int64_t first = exchangeCount();
  Zelmor::setRemoteNotificationsDeviceToken(test::fromHex(kRegistrationId));
  waitForPermissionAnswers();
  // The transport sends exchanges side by side; the first update must be the one the service
  // holds back, so the second token goes only once that one took its script.
  ASSERT_TRUE(waitFor([&] {
    const Json sent = exchangesOf("update_registration_id", first);
    return sent.size() == 1 && !sent[0]["script"].is_null();
  }));
  Zelmor::setRemoteNotificationsDeviceToken(test::fromHex(kOther));
  waitForPermissionAnswers();
  ASSERT_EQ(ZLMPushManager::sharedInstance().pushTokenStr(), kOther);
  ASSERT_FALSE(Store::getDeviceToken()) << "the first answer came before the second token";

  ASSERT_TRUE(waitFor([] { return Store::getDeviceToken().has_value(); }));
  ASSERT_TRUE(waitFor([&] { return failedUpdates() == 1; }));
  EXPECT_EQ(Store::getDeviceToken(), kRegistrationId) << "stored an id the service never took";
  EXPECT_EQ(serviceRegistration(), kRegistrationId);

  const int64_t since = exchangeCount();
  Zelmor::setRemoteNotificationsDeviceToken(test::fromHex(kOther));
  waitForPermissionAnswers();
  ASSERT_TRUE(waitFor([] { return Store::getDeviceToken() == kOther; }));
  EXPECT_EQ(exchangesOf("update_registration_id", since).size(), 1u);
  EXPECT_EQ(serviceRegistration(), kOther);
}

}  // namespace
}  // namespace zlm
