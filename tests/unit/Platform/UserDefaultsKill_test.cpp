// User-default values survive a host killed at random moments: a child changes values of the
// SDK's suite and of the standard domain, one after the other and over and over, through the file
// user defaults, and is killed with SIGKILL; the next launch (a new provider over the same
// container) must find every value as the child last finished writing it, or for the value it
// was writing when it died that or the new one: never a value missing, and never a suite
// emptied by a damaged file. The values carry on from trial to trial.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>

#include "support/KillTrials.h"
#include "support/TestEnvironment.h"
#include "zelmor/platform/UserDefaults.h"

namespace zlm {
namespace {

using Json = nlohmann::ordered_json;

struct Value {
  const char* suite;  // null: the standard domain
  const char* key;
};

const std::array<Value, 4> kValues = {{
    {"com.zelmor.sdk", "ZLMactivated"},
    {"com.zelmor.sdk", "ZLMappDisabled"},
    {"com.zelmor.sdk", "kill-test"},
    {nullptr, "kill-test"},
}};
constexpr int64_t kCount = static_cast<int64_t>(kValues.size());

std::shared_ptr<platform::UserDefaults> suiteOf(platform::UserDefaultsProvider& provider,
                                                const Value& value) {
  return value.suite ? provider.suite(value.suite) : provider.standard();
}

// Which value a step writes is step % kCount; the sizes differ from step to step, so the files
// change length with every write.
Json valueOf(int64_t step) {
  return {{"step", step}, {"padding", std::string((step * 53) % 700, 'd')}};
}

TEST(UserDefaultsKill, EveryValueIsItsOldOrItsNewOneAfterAKill) {
  test::TestEnvironment env;
  const test::TempDir scratch(test::KillTrials::scratchParent());
  const auto container = scratch.path() / "container";
  const auto folder = container / "Library" / "Preferences";
  {
    platform::FileUserDefaultsProvider first(container);
    for (int64_t step = 0; step < kCount; ++step) {
      suiteOf(first, kValues[step])->setObject(kValues[step].key, valueOf(step));
    }
  }
  std::array<int64_t, kValues.size()> stored{0, 1, 2, 3};  // the step each value holds
  int64_t next = kCount;

  test::KillTrials trials({100, 1000, std::chrono::milliseconds(2500)});
  int insideWrite = 0, landed = 0, losses = 0;
  while (trials.another()) {
    const int64_t first = next;
    auto child = trials.start([first, &container](const test::KillTrials::Reporter& reporter) {
      platform::FileUserDefaultsProvider provider(container);  // this launch's
      for (int64_t step = first;; ++step) {
        const Value& value = kValues[step % kCount];
        // Every change is written through before setObject returns.
        suiteOf(provider, value)->setObject(value.key, valueOf(step));
        reporter.report(step);
      }
    });
    ASSERT_TRUE(child);
    ASSERT_TRUE(trials.waitForRandomMoment(*child, 3, std::chrono::microseconds(500),
                                           [&] { return test::temporaryFilesIn(folder) > 0; }))
        << "the writer ended by itself: " << child->waitStatus();
    ASSERT_TRUE(child->kill()) << "the writer ended by itself: " << child->waitStatus();
    const int64_t last = child->lastReport().value_or(first - 1);
    for (int64_t step = first; step <= last; ++step) stored[step % kCount] = step;
    if (test::temporaryFilesIn(folder) > 0) ++insideWrite;

    platform::FileUserDefaultsProvider reopened(container);  // the next launch
    // Each suite removes the temporaries of its own file when it opens.
    for (const Value& value : kValues) suiteOf(reopened, value);
    EXPECT_EQ(test::temporaryFilesIn(folder), 0u) << "the next launch leaves no temporary copy";
    const int64_t inFlight = last + 1;
    next = inFlight;
    for (int64_t i = 0; i < kCount; ++i) {
      const auto found = suiteOf(reopened, kValues[i])->objectForKey(kValues[i].key);
      if (found == valueOf(stored[i])) continue;
      if (i == inFlight % kCount && found == valueOf(inFlight)) {
        stored[i] = inFlight;
        next = inFlight + 1;
        ++landed;
        continue;
      }
      ++losses;
      ADD_FAILURE() << "trial " << trials.trials() << ": " << kValues[i].key << " of "
                    << (kValues[i].suite ? kValues[i].suite : "the standard domain") << " is "
                    << (found ? found->dump().substr(0, 60) : "missing") << ", not step "
                    << stored[i] << (i == inFlight % kCount ? " or the next" : "");
      suiteOf(reopened, kValues[i])->setObject(kValues[i].key, valueOf(stored[i]));
    }
  }
  std::printf(
      "kill test, user defaults: %d trials in %.1f s, %d kills inside a write, %d kills after "
      "the write landed but before its report, %d values lost or damaged\n",
      trials.trials(), trials.seconds(), insideWrite, landed, losses);
  RecordProperty("trials", trials.trials());
  RecordProperty("losses", losses);
  EXPECT_EQ(losses, 0);
}

}  // namespace
}  // namespace zlm
