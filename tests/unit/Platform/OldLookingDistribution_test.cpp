// A Linux whose distribution numbers its releases like an old generation of the mobile platform
// (RHEL 9, Alpine 3.18, CentOS 7), seen through the real device provider: every report carries
// that number, and every switch between the platform's old and current code paths takes the
// current one.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Communication/ZLMCommunicationManager.h"
#include "Communication/ZLMInfoCollector/ZLMDeviceInfo.h"
#include "Helpers/ZLMHelperFunctions.h"
#include "JWE/JWEBase64Url.h"
#include "JWE/JWEBuilder.h"
#include "Other/ZLMErrorBuilder.h"
#include "Other/ZLMLogger.h"
#include "Security/ZLMSecurity.h"
#include "support/FakeLocalAuthentication.h"
#include "support/TestEnvironment.h"
#include "support/TrackedTransport.h"
#include "zelmor/Zelmor.h"
#include "zelmor/platform/Environment.h"
#include "zelmor/platform/Network.h"

namespace zlm {
namespace {

using test::quoted;
using test::run;

constexpr char kPosture[] = R"({"type":"ios","data":"{}","metadata":{"detectionDelta":0}})";

class OldLookingDistribution : public ::testing::Test {
 protected:
  OldLookingDistribution() {
    auto& e = env_.env();
    e.setReachability(std::make_shared<platform::FixedReachability>());
    e.setWifi(std::make_shared<platform::FixedWifi>());
    e.setTelephony(std::make_shared<platform::FixedTelephony>());
    e.setInterfaceAddresses(std::make_shared<platform::FixedInterfaceAddresses>());
    e.setLocalAuthentication(la_);
    e.setDeployment(test::exampleDeployment());
    // The service key, made by the openssl CLI.
    run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + quoted(servicePem_));
    const std::string der =
        run("openssl rsa -in " + quoted(servicePem_) + " -RSAPublicKey_out -outform DER");
    ZLMSecurity::storeKeyInKeychain(std::vector<uint8_t>(der.begin(), der.end()),
                                    ZLMSecurity::kKCPublicKey);
  }

  // The real device provider over a release file that gives `version`.
  void runOn(const std::string& version) {
    const auto release = test::writeFile(env_.dir.path(), "os-release-" + version,
                                         "ID=old\nVERSION_ID=\"" + version + "\"\n");
    env_.env().setDevice(
        std::make_shared<platform::LinuxDevice>(env_.roots().appContainer, release));
    console_ = std::make_shared<platform::CapturingConsole>();
    env_.env().setConsole(console_);
  }

  // The key-management algorithm of a posture token, and whether the openssl CLI unwraps its
  // content key with RSA-OAEP (SHA-256).
  std::pair<std::string, bool> postureToken() {
    JWEBuilder builder;
    builder.setBuilder(kPosture);
    const std::string token = builder.builder();
    const auto dot = token.find('.');
    const auto second = token.find('.', dot + 1);
    if (dot == std::string::npos || second == std::string::npos) return {"no token", false};
    const auto header = JWEBase64Url::decode(token.substr(0, dot));
    const auto wrapped = JWEBase64Url::decode(token.substr(dot + 1, second - dot - 1));
    if (!header || !wrapped) return {"no token", false};
    const auto file = test::writeFile(env_.dir.path(), "wrapped-key",
                                      std::string(wrapped->begin(), wrapped->end()));
    int status = -1;
    const std::string key =
        test::runCommand("openssl pkeyutl -decrypt -inkey " + quoted(servicePem_) +
                             " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -in " +
                             quoted(file) + " 2>/dev/null",
                         "", &status);
    return {nlohmann::json::parse(header->begin(), header->end()).value("alg", ""),
            status == 0 && key.size() == 64};
  }

  // The callback that the biometric prompt with passcode fallback ran, once the user confirmed.
  std::string promptWithFallback() {
    auto outcome = std::make_shared<std::promise<std::string>>();
    auto seen = outcome->get_future();
    Zelmor::generateFingerprintCallWithText(
        "Confirm the sign-in", la_->makeContext(), true, [outcome] { outcome->set_value("done"); },
        [outcome](std::optional<Error>) { outcome->set_value("fail"); },
        [outcome](std::optional<Error>) { outcome->set_value("cancel"); });
    test::drainPlatformQueues();
    return seen.wait_for(std::chrono::seconds(30)) == std::future_status::ready ? seen.get()
                                                                                : "no callback";
  }

  // The push-permission test's answer for a host registered for remote notifications whose user
  // turned notifications off.
  bool pushPermittedWhileDenied() {
    env_.push->setRegistered(true);
    env_.push->setAuthorizationStatus(platform::PushPermissionProvider::kDenied);
    auto answer = std::make_shared<std::promise<bool>>();
    auto permitted = answer->get_future();
    ZLMHelperFunctions::isPushNotificationEnabled([answer](bool on) { answer->set_value(on); });
    test::drainPlatformQueues();
    if (permitted.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the push-permission test never answered";
      return false;
    }
    return permitted.get();
  }

  test::TestEnvironment env_;
  const std::shared_ptr<test::FakeLocalAuthentication> la_ =
      std::make_shared<test::FakeLocalAuthentication>();
  std::shared_ptr<platform::CapturingConsole> console_;
  const std::filesystem::path servicePem_ = env_.dir.path() / "service.pem";
};

TEST_F(OldLookingDistribution, ReportsItsVersionAndTakesEveryCurrentPath) {
  for (const std::string version : {"9", "3.18", "7"}) {
    SCOPED_TRACE("VERSION_ID " + version);
    runOn(version);

    // Reported as it is: the device, the meta header, the device information, the log header
    // and the upload's file name.
    EXPECT_EQ(env_.env().device()->systemVersion(), version);
    auto& manager = ZLMCommunicationManager::sharedInstance();
    manager.setAppId("app");
    const auto meta = manager.metaHeader();
    EXPECT_EQ(meta.value("os_version", ""), version);
    EXPECT_EQ(ZLMDeviceInfo().deviceSystemVersion(), version);
    ZLM_LOG(ZLMLogLevelInfo, "OldLookingDistribution", "", "marker " + version);
    const auto records = test::readLogRecords(env_.logFolder());
    ASSERT_FALSE(records.empty());
    EXPECT_NE(records.back().find("os_version=\"" + version + "\""), std::string::npos)
        << records.back();
    EXPECT_EQ(ZLMLogger::generateFileName().rfind("iOS_" + version + "_", 0), 0u);

    // The posture token wraps its key with RSA-OAEP-256, and only the PKCS#1 v1.5 wrap prints.
    EXPECT_EQ(postureToken(), std::make_pair(std::string("RSA-OAEP-256"), true));
    EXPECT_TRUE(console_->lines().empty());

    // The passcode probe asks the keychain (the machine has its passcode, its login).
    EXPECT_TRUE(ZLMSecurity::deviceHasPasscode());
    EXPECT_EQ(meta.value("is_device_lock", ""), "true");

    // The prompt with fallback asks the local-authentication context, not the dummy item.
    const size_t asked = la_->evaluations().size();
    EXPECT_EQ(promptWithFallback(), "done");
    EXPECT_EQ(la_->evaluations().size(), asked + 1);
    EXPECT_EQ(la_->evaluations().back().policy, platform::LAPolicyDeviceOwnerAuthentication);

    // The push permission follows the user's notification setting, not the registration alone.
    EXPECT_FALSE(pushPermittedWhileDenied());

    // The errors carry their internal error only as the underlying error.
    const Error error = ZLMErrorBuilder::buildErrorWithGeneralCode(-10001, "provision", -5, -20101);
    EXPECT_FALSE(error.userInfo.contains("NSUnderlyingErrorString"));
  }
}

}  // namespace
}  // namespace zlm
