/*
 * Checks the Linux default of local authentication: for both device-owner policies the up-front
 * check and the later reply give the same biometry-not-available error. The reply runs on another
 * thread, so a promise carries that thread's name back to the test, which then compares it.
 */
#include "zelmor/platform/LocalAuthentication.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "support/TestEnvironment.h"
#include "zelmor/platform/Environment.h"

namespace zlm::platform {
namespace {

TEST(LocalAuthentication, TheLinuxDefaultReportsBiometricsNotAvailable) {
  test::TestEnvironment env;
  const auto context = env.env().localAuthentication()->makeContext();
  ASSERT_TRUE(context);
  for (const int64_t policy :
       {LAPolicyDeviceOwnerAuthenticationWithBiometrics, LAPolicyDeviceOwnerAuthentication}) {
    SCOPED_TRACE(policy);
    const Result<bool> check = context->canEvaluatePolicy(policy);
    EXPECT_EQ(check.value, false);
    ASSERT_TRUE(check.error);
    EXPECT_EQ(check.error->domain, "com.apple.LocalAuthentication");
    EXPECT_EQ(check.error->code, kLAErrorBiometryNotAvailable);
    EXPECT_FALSE(check.error->localizedDescription().empty());

    // The reply comes on the background queue, never on the caller's thread.
    std::promise<std::string> replied;
    // A promise takes a value only once, so each policy gets a new one. The callback holds it by
    // reference and must run while this loop pass is still waiting.
    context->evaluatePolicy(policy, "Confirm the sign-in",
                            [&](bool success, std::optional<Error> error) {
                              EXPECT_FALSE(success);
                              EXPECT_EQ(error.value_or(Error()).code, kLAErrorBiometryNotAvailable);
                              replied.set_value(currentThreadName());
                            });
    auto future = replied.get_future();
    // The time limit turns a reply that does not come into a failure instead of a hang.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(), "BackgroundQueue");
  }

  EXPECT_FALSE(context->localizedFallbackTitle());
  context->setLocalizedFallbackTitle("");
  EXPECT_EQ(context->localizedFallbackTitle(), "") << "an empty title hides the button";
}

}  // namespace
}  // namespace zlm::platform
