/*
 * Sets up a file keychain as a first run would leave it, and reads the counter back from whatever
 * keychain is current. The constructor installs the seed constants, then launches, then stores the
 * items, since a launch replaces the process-wide keychain.
 */
#include "support/CounterKillHost.h"

#include <gtest/gtest.h>

#include <memory>

#include "Security/ZLMBriskKeychain.h"
#include "Security/ZLMGenerateOtpModel.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "support/KillTrials.h"

namespace zlm::test {

using Store = ZLMSecurityHeaderManagement;

CounterKillHost::CounterKillHost(TestEnvironment& env, const std::string& fingerprint,
                                 const SecretBytes& psid, int64_t firstCounter)
    : scratch_(KillTrials::scratchParent()), folder_(scratch_.path() / "keychain") {
  Deployment deployment;
  deployment.seedM = 5;
  deployment.seedB = 2;
  deployment.seedD = 10;
  env.env().setDeployment(deployment);
  launch(folder_);
  Store::setDeviceFP(fingerprint);
  Store::setPsid(psid);
  EXPECT_TRUE(Store::storeOTPCounter(ZLMGenerateOtpModel::otpCounterToHexString(firstCounter)))
      << "the first counter";
}

void CounterKillHost::launch(const std::filesystem::path& folder) {
  platform::Environment::shared().setKeychain(std::make_shared<platform::FileKeychain>(folder));
}

std::optional<int64_t> CounterKillHost::storedCounter() {
  const std::optional<std::string> text = ZLMBriskKeychain::loadValueForKey(Store::kOTPCounter);
  // The form is checked before converting, so a damaged item gives none rather than some number:
  // 15 digits or an upper-case "A" are enough to be turned down.
  if (!text || text->size() != 16 ||
      text->find_first_not_of("0123456789abcdef") != std::string::npos) {
    return std::nullopt;
  }
  return ZLMGenerateOtpModel::hexStringToOtpCounter(*text);
}

}  // namespace zlm::test
