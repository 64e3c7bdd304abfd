// The passcode counter never goes back when the host is killed: a child hands out passcodes
// (for security headers and for the user, in turn) over the file keychain and reports, through
// a pipe, the counter the store held after each one; it is killed with SIGKILL at a random
// moment, half of the time as soon as the counter's file changes (its in-place write is done, its
// flush and its report may not be). The next launch must find a counter text, never none or a
// damaged one, at least the last one reported (a passcode handed out is never handed out again)
// and at most one beyond (the one call the kill interrupted). The counter carries on from trial
// to trial.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "Platform/AtomicFile.h"
#include "Security/ZLMGenerateOtpModel.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "support/CounterKillHost.h"
#include "support/KillTrials.h"
#include "support/TestEnvironment.h"

namespace zlm {
namespace {

using Store = ZLMSecurityHeaderManagement;
using Host = test::CounterKillHost;

TEST(ZLMPasscodeCounterKill, TheCounterNeverGoesBackAfterAKill) {
  test::TestEnvironment env;
  int64_t counter = 0x5a5a0000;
  const Host host(env, "KILLTESTFINGERPRINT0", "psid-of-the-kill-test-4c1d", counter);
  const auto& folder = host.folder();

  // The counter's file: "kcccccc" in hex, as service and account.
  const auto counterFile = folder / "p6b636363636363.6b636363636363";
  ASSERT_TRUE(std::filesystem::exists(counterFile));
  test::KillTrials trials({1000, std::chrono::seconds(30)});
  int landed = 0, losses = 0, wentBack = 0, jumped = 0;
  int insideWrites = 0;  // kills as soon as the file changed
  int64_t handedOut = 0;
  while (trials.another()) {
    // The counter's file as the moment's first poll finds it, after the reports awaited: a
    // snapshot taken before them would differ at once and put the kill anywhere.
    bool polled = false;
    std::optional<std::string> before;
    const auto written = [&] {
      const auto now = platform::AtomicFile::read(counterFile);
      if (!polled) {
        polled = true;
        before = now;
        return false;
      }
      if (now == before) return false;
      ++insideWrites;
      return true;
    };
    const auto child = trials.killAtRandomMoment(
        [&folder](const test::KillTrials::Reporter& reporter) {
          Host::launch(folder);
          for (int i = 0;; ++i) {
            const auto passcode = i % 2 == 0 ? Store::getNextOTP() : Store::getClickedNextOTP();
            if (!passcode || passcode->size() != 8) reporter.fail(1);
            const auto text = Store::getCurrentOTPCounter();
            const auto now =
                text ? ZLMGenerateOtpModel::hexStringToOtpCounter(*text) : std::nullopt;
            if (!now) reporter.fail(2);
            reporter.report(*now);
          }
        },
        3, std::chrono::microseconds(500), written);
    ASSERT_TRUE(child);
    // Each passcode moved the counter by exactly one.
    int64_t expected = counter;
    for (const int64_t reported : child->reports()) {
      ASSERT_EQ(reported, ++expected) << "trial " << trials.trials();
    }
    handedOut += static_cast<int64_t>(child->reports().size());
    const int64_t last = child->lastReport().value_or(counter);

    Host::launch(folder);
    EXPECT_EQ(test::temporaryFilesIn(folder), 0u) << "the next launch leaves no temporary copy";
    const std::optional<int64_t> found = Host::storedCounter();
    if (!found) {
      ++losses;
      ADD_FAILURE() << "trial " << trials.trials() << ": no counter after the kill";
      ASSERT_TRUE(Store::storeOTPCounter(ZLMGenerateOtpModel::otpCounterToHexString(last)));
      counter = last;
      continue;
    }
    if (*found < last) {
      ++wentBack;
      ADD_FAILURE() << "trial " << trials.trials() << ": the counter went back from " << last
                    << " to " << *found;
    } else if (*found > last + 1) {
      ++jumped;
      ADD_FAILURE() << "trial " << trials.trials() << ": the counter jumped from " << last << " to "
                    << *found;
    } else if (*found == last + 1) {
      ++landed;
    }
    counter = *found;
  }
  trials.report("passcode counter",
                std::to_string(handedOut) + " passcodes handed out, " +
                    std::to_string(insideWrites) +
                    " kills as soon as the counter's file changed, " + std::to_string(landed) +
                    " kills after the counter was stored but before its passcode was reported, " +
                    std::to_string(losses) + " counters lost, " + std::to_string(wentBack) +
                    " went back, " + std::to_string(jumped) + " jumped",
                losses + wentBack + jumped);
}

}  // namespace
}  // namespace zlm
