#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "Communication/ZLMCommunicationManager.h"
#include "Other/ZLMLogContext.h"
#include "support/TestEnvironment.h"

namespace zlm {
namespace {

using platform::Reachability;

// The order is part of the expectation. Tests compare a header with the first n entries, so adding
// or moving a key also changes the counts 10, 13, 14 and 15 in EndsAtTheFirstAbsentValue.
constexpr const char* kKeys[] = {
    "app_id",
    "api_version",
    "hosting_app_version",
    "sdk_version",
    "os_version",
    "device_type",
    "vendor",
    "model",
    "pretty_model",
    "networks_info",
    "network_type",
    "locale",
    "is_device_lock",
    "hosting_app_name",
    "bundle_identifier",
};

// ordered_json keeps its keys in insertion order, so the result shows the order in which the
// header was filled. A plain nlohmann::json would return them sorted and hide a wrong order.
std::vector<std::string> keysOf(const nlohmann::ordered_json& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

// n must not exceed the 15 entries of kKeys, as the range is copied unchecked. firstKeys(13), for
// example, ends with "is_device_lock".
std::vector<std::string> firstKeys(size_t n) {
  return {kKeys, kKeys + n};
}

class MetaHeaderTest : public ::testing::Test {
 protected:
  // The default initializers of the members below have run before this body starts, so the
  // providers already exist when they are handed to the environment.
  MetaHeaderTest() {
    auto& e = env.env();
    e.setReachability(reachability);
    e.setLocale(std::make_shared<platform::FixedLocale>(std::vector<std::string>{"en"}, "US"));
    e.setWifi(std::make_shared<platform::FixedWifi>());
    e.setTelephony(std::make_shared<platform::FixedTelephony>());
    e.setInterfaceAddresses(addresses);
    // The header joins these two parts: "4.1" and "483" come back as "4.1(483)".
    Deployment d;
    d.sdkVersion = "4.1";
    d.sdkBuild = "483";
    e.setDeployment(d);
  }

  // Made on first use, after the providers above are in place.
  ZLMCommunicationManager& manager() { return ZLMCommunicationManager::sharedInstance(); }

  test::TestEnvironment env;
  // The environment and the test share this one object, so a status set in the middle of a test
  // shows in the next header although the manager already exists.
  std::shared_ptr<platform::FixedReachability> reachability =
      std::make_shared<platform::FixedReachability>();
  std::shared_ptr<platform::FixedInterfaceAddresses> addresses =
      std::make_shared<platform::FixedInterfaceAddresses>();
};

TEST_F(MetaHeaderTest, EveryKeyInOrder) {
  manager().setAppId("app-123");
  const auto header = manager().metaHeader();
  // Comparing vectors checks order, presence and the lack of extra keys in one step.
  EXPECT_EQ(keysOf(header), firstKeys(std::size(kKeys)));

  // "networks_info" is the one key left out here, because its text is decoded and compared in the
  // next test. The locale "en-US" combines the fixture's language "en" with its region "US".
  const std::pair<const char*, const char*> values[] = {
      {"app_id", "app-123"},
      {"api_version", "16.0"},
      {"hosting_app_version", "2.3(45)"},
      {"sdk_version", "4.1(483)"},
      {"os_version", "12"},
      {"device_type", "iPhone"},
      {"vendor", "Apple"},
      {"model", "x86_64"},
      {"pretty_model", "Simulator"},
      {"network_type", "wifi"},
      {"locale", "en-US"},
      {"is_device_lock", "true"},
      {"hosting_app_name", "Test Host"},
      {"bundle_identifier", "com.example.testhost"},
  };
  // value() with a default gives "" for a missing key, so the check fails with the key's name
  // instead of throwing.
  for (const auto& [key, value] : values) EXPECT_EQ(header.value(key, ""), value) << key;
  for (const auto& [key, value] : header.items()) EXPECT_TRUE(value.is_string()) << key;

  EXPECT_EQ(manager().appVersion(), "2.3(45)");
  EXPECT_EQ(manager().sdkVersion(), "4.1(483)");
  EXPECT_EQ(manager().osVersion(), "12");
}

TEST_F(MetaHeaderTest, NetworksInfoIsTheContextTextInBase64) {
  manager().setAppId("app-123");
  const std::string info = manager().metaHeader()["networks_info"];
  // rfind with start position 0 can match only at the very beginning, which makes it a prefix
  // test.
  ASSERT_EQ(info.rfind("base64:", 0), 0u) << info;
  // coreutils decodes it, not our own Base64.
  int status = 0;
  // "base64:" has seven characters, so substr(7) leaves the bare Base64 text.
  const auto decoded = test::runCommand("base64 -d", info.substr(7), &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(decoded, ZLMCommunicationManager::getNetworkInfo());
  EXPECT_EQ(decoded.rfind("{\n    deviceInfo = {\n", 0), 0u) << decoded;
}

// "app_id" is the first key, so its absence leaves nothing of the header. The result is still an
// empty object and not null.
TEST_F(MetaHeaderTest, EmptyUntilTheAppIdIsSet) {
  const auto header = manager().metaHeader();
  EXPECT_TRUE(header.is_object());
  EXPECT_TRUE(header.empty());
  // The versions are kept all the same.
  EXPECT_EQ(manager().sdkVersion(), "4.1(483)");
}

TEST_F(MetaHeaderTest, EndsAtTheFirstAbsentValue) {
  struct Case {
    const char* name;
    platform::HostBundle bundle;
    Reachability::Status status;
    // How many leading entries of kKeys the header must hold; nothing may follow them.
    size_t keys;
    const char* hostingAppName;  // null: not expected
  };
  // A status without a network type text. As "network_type" is the eleventh key, the header ends
  // after ten.
  const auto monitorOther = static_cast<Reachability::Status>(7);
  // The app name is taken from the third bundle field, or from the fourth when the third is
  // absent, which gives "H" in the second row. With both absent the header stops after 13 keys,
  // and the identifier "id" is not sent although the bundle has one.
  const Case cases[] = {
      // A formatted version text is never absent: the platform writes "(null)" for a missing
      // part, so a bundle without versions still sends the whole header.
      {"no versions",
       {std::nullopt, std::nullopt, "Host", "H", "id"},
       Reachability::kReachableViaWiFi,
       15,
       "Host"},
      {"no display name",
       {"1", "2", std::nullopt, "H", "id"},
       Reachability::kReachableViaWiFi,
       15,
       "H"},
      {"no name at all",
       {"1", "2", std::nullopt, std::nullopt, "id"},
       Reachability::kReachableViaWiFi,
       13,
       nullptr},
      {"no identifier",
       {"1", "2", "Host", "H", std::nullopt},
       Reachability::kReachableViaWiFi,
       14,
       "Host"},
      {"unknown monitor status", {"1", "2", "Host", "H", "id"}, monitorOther, 10, nullptr},
  };
  manager().setAppId("app");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One manager serves all rows. The bundle and the status are replaced between calls, so each
    // header has to be built from their current values.
    env.env().setHostBundle(c.bundle);
    reachability->setStatus(c.status);
    const auto header = manager().metaHeader();
    EXPECT_EQ(keysOf(header), firstKeys(c.keys));
    if (c.hostingAppName) {
      EXPECT_EQ(header["hosting_app_name"], c.hostingAppName);
    }
  }
  env.env().setHostBundle({std::nullopt, std::nullopt, "Host", "H", "id"});
  reachability->setStatus(Reachability::kReachableViaWiFi);
  // The pattern is version(build). With "(null)" in both places it reads "(null)" followed by
  // "((null))".
  EXPECT_EQ(manager().metaHeader()["hosting_app_version"], "(null)((null))");
}

// The mark is added to the version text while debug mode is on and is gone again once it is off.
// The header and sdkVersion() must agree on it.
TEST_F(MetaHeaderTest, DebugModeMarksTheSdkVersion) {
  manager().setAppId("app");
  manager().setIsDebugMode(true);
  EXPECT_EQ(manager().metaHeader()["sdk_version"], "4.1(483)(development)");
  EXPECT_EQ(manager().sdkVersion(), "4.1(483)(development)");
  manager().setIsDebugMode(false);
  EXPECT_EQ(manager().metaHeader()["sdk_version"], "4.1(483)");
}

TEST_F(MetaHeaderTest, DeviceLockFollowsThePasscodeProbe) {
  manager().setAppId("app");
  env.device->setPasscodeSet(false);
  EXPECT_EQ(manager().metaHeader()["is_device_lock"], "false");
  env.device->setPasscodeSet(true);
  EXPECT_EQ(manager().metaHeader()["is_device_lock"], "true");
  env.device->setSystemVersion("7.1");  // only reported
  EXPECT_EQ(manager().metaHeader()["is_device_lock"], "true");
  EXPECT_EQ(manager().metaHeader()["os_version"], "7.1");
  env.device->setPlatformGeneration("7.1");  // no passcode query below generation 8.0
  EXPECT_EQ(manager().metaHeader()["is_device_lock"], "false");
  EXPECT_EQ(manager().metaHeader()["os_version"], "7.1");
}

TEST_F(MetaHeaderTest, OnlineAndNetworkTypeFollowTheMonitor) {
  const auto other = static_cast<Reachability::Status>(7);
  // A required connection takes kReachableViaWWAN offline and turns its type into "other", while
  // kReachableViaWiFi is not affected by it. The unknown status counts as online but has no type,
  // whatever the flag says.
  const struct {
    Reachability::Status status;
    bool required;
    bool online;
    std::optional<std::string> type;
  } cases[] = {
      {Reachability::kNotReachable, false, false, "mobile"},
      {Reachability::kNotReachable, true, false, "other"},
      {Reachability::kReachableViaWiFi, false, true, "wifi"},
      {Reachability::kReachableViaWiFi, true, true, "wifi"},
      {Reachability::kReachableViaWWAN, false, true, "mobile"},
      {Reachability::kReachableViaWWAN, true, false, "other"},
      {other, false, true, std::nullopt},
      {other, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " required=" << c.required);
    reachability->setStatus(c.status);
    reachability->setConnectionRequired(c.required);
    EXPECT_EQ(ZLMCommunicationManager::isOnline(), c.online);
    EXPECT_EQ(ZLMCommunicationManager::getNetworkType(), c.type);
  }
  // No network at all and no connection required: offline, yet "mobile".
  reachability->setStatus(Reachability::kNotReachable);
  reachability->setConnectionRequired(false);
  manager().setAppId("app");
  EXPECT_EQ(manager().metaHeader()["network_type"], "mobile");
}

// Names are matched by their beginning: "enp3s0" passes as an "en" name, while "pdp" is too short
// for "pdp_ip" and is dropped along with "lo0" and "utun0". Each address becomes an object of its
// own, so both "en0" entries survive, in the order given.
TEST_F(MetaHeaderTest, IPAddressesOfEnAndPdpIpInterfaces) {
  addresses->setAddresses({{"lo0", "127.0.0.1"},
                           {"en0", "192.168.1.20"},
                           {"pdp_ip0", "10.1.2.3"},
                           {"utun0", "10.8.0.1"},
                           {"en0", "192.168.1.21"},
                           {"enp3s0", "10.0.0.7"},
                           {"pdp", "1.1.1.1"}});
  EXPECT_EQ(ZLMCommunicationManager::getIPAddress().dump(),
            R"([{"en0":"192.168.1.20"},{"pdp_ip0":"10.1.2.3"},{"en0":"192.168.1.21"},)"
            R"({"enp3s0":"10.0.0.7"}])");
  // Interfaces that cannot be read give an empty array, not null and not the addresses of the call
  // before.
  addresses->setUnreadable();
  EXPECT_EQ(ZLMCommunicationManager::getIPAddress(), nlohmann::ordered_json::array());
}

// The instance and its shared state; no meta header involved, so no fixture.
TEST(CommunicationManager, CreatedOnceWithItsMonitorStarted) {
  test::TestEnvironment env;
  auto monitor = std::make_shared<platform::FixedReachability>();
  env.env().setReachability(monitor);
  // Sized before the threads start, so the slots never move and each thread writes only its own.
  // The joins below make those writes visible to the checks.
  std::vector<ZLMCommunicationManager*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) {
    threads.emplace_back([&slot] { slot = &ZLMCommunicationManager::sharedInstance(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<ZLMCommunicationManager*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(seen[0]->reachability(), monitor);
  EXPECT_TRUE(monitor->notifierStarted());
  // Later replacements of the environment's monitor do not reach the manager.
  env.env().setReachability(std::make_shared<platform::FixedReachability>());
  EXPECT_EQ(ZLMCommunicationManager::sharedInstance().reachability(), monitor);
}

// A value written through either object is read back through the other, and clearing the session
// ID with nullopt reaches the context too.
TEST(CommunicationManager, LogContextAndManagerShareOneTruth) {
  test::TestEnvironment env;
  env.env().setReachability(std::make_shared<platform::FixedReachability>());
  auto& manager = ZLMCommunicationManager::sharedInstance();
  auto& context = ZLMLogContext::shared();

  manager.setAppId("app");
  manager.setSessionId("session");
  EXPECT_EQ(context.appId(), "app");
  EXPECT_EQ(context.sessionId(), "session");
  context.setLocalDeviceFp("fp");  // what the device-state store does
  EXPECT_EQ(manager.localDeviceFp(), "fp");
  manager.setSessionId(std::nullopt);
  EXPECT_FALSE(context.sessionId());
}

TEST(CommunicationManager, PayLoadIsACopy) {
  test::TestEnvironment env;
  env.env().setReachability(std::make_shared<platform::FixedReachability>());
  auto& manager = ZLMCommunicationManager::sharedInstance();
  EXPECT_EQ(manager.payLoad(), nlohmann::ordered_json::object());

  nlohmann::ordered_json payload = {{"deviceFp", "fp"}, {"random", "r"}};
  manager.setPayLoadForServer(payload);
  // The caller's object changes after it was handed over. If the manager referred to it instead of
  // holding a copy, the dump below would show "changed".
  payload["random"] = "changed";
  EXPECT_EQ(manager.payLoad().dump(), R"({"deviceFp":"fp","random":"r"})");
  // nullopt resets the payload to an empty object, the same state as before the first set.
  manager.setPayLoadForServer(std::nullopt);
  EXPECT_EQ(manager.payLoad(), nlohmann::ordered_json::object());
}

}  // namespace
}  // namespace zlm
