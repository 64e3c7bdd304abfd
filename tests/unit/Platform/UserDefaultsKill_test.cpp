// User-default values survive a host killed at random moments: a child changes values of the
// SDK's suite and of the standard domain, one after the other and over and over, through the file
// user defaults, and is killed with SIGKILL; the next launch (a new provider over the same
// container) must find every value as the child last finished writing it, or for the value it
// was writing when it died that or the new one: never a value missing, and never a suite
// emptied by a damaged file. The values carry on from trial to trial. Then two children, two
// processes of one host, do the same at once, each with values of its own in the same suites.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/KillTrials.h"
#include "support/StepsInTurn.h"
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
  test::StepsInTurn steps(kCount);

  test::KillTrials trials({1000, std::chrono::seconds(30)});
  while (trials.another()) {
    ASSERT_TRUE(steps.killWriter(trials, folder, [&container] {
      // This launch's provider.
      auto provider = std::make_shared<platform::FileUserDefaultsProvider>(container);
      return [provider](int64_t step) {
        const Value& value = kValues[step % kCount];
        // Every change is written through before setObject returns.
        suiteOf(*provider, value)->setObject(value.key, valueOf(step));
        return suiteOf(*provider, value)->objectForKey(value.key) == valueOf(step);
      };
    }));

    platform::FileUserDefaultsProvider reopened(container);  // the next launch
    // Each suite removes the temporaries of its own file when it opens.
    for (const Value& value : kValues) suiteOf(reopened, value);
    EXPECT_EQ(test::temporaryFilesIn(folder), 0u) << "the next launch leaves no temporary copy";
    for (int64_t i = 0; i < kCount; ++i) {
      const auto found = suiteOf(reopened, kValues[i])->objectForKey(kValues[i].key);
      const auto judged = steps.judge(i, [&](int64_t step) { return found == valueOf(step); });
      if (judged != test::StepsInTurn::Found::kLost) continue;
      ADD_FAILURE() << "trial " << trials.trials() << ": " << kValues[i].key << " of "
                    << (kValues[i].suite ? kValues[i].suite : "the standard domain") << " is "
                    << (found ? found->dump().substr(0, 60) : "missing") << ", not step "
                    << steps.stepOf(i) << (steps.interrupted(i) ? " or the next" : "");
      suiteOf(reopened, kValues[i])->setObject(kValues[i].key, valueOf(steps.stepOf(i)));
    }
  }
  trials.report("user defaults", steps.figures(), steps.losses());
}

// Writer w keeps the keys "writer<w>-<n>" of both suites; a relaunch every few steps.
const std::array<Value, 3> kSharedValues[2] = {
    {{{"com.zelmor.sdk", "writer0-a"}, {"com.zelmor.sdk", "writer0-b"}, {nullptr, "writer0-c"}}},
    {{{"com.zelmor.sdk", "writer1-a"}, {"com.zelmor.sdk", "writer1-b"}, {nullptr, "writer1-c"}}},
};
constexpr int64_t kShared = 3;
constexpr int64_t kStepsPerLaunch = 4;

TEST(UserDefaultsKill, TwoProcessesKeepEachOthersValues) {
  test::TestEnvironment env;
  const test::TempDir scratch(test::KillTrials::scratchParent());
  const auto container = scratch.path() / "container";
  {
    platform::FileUserDefaultsProvider first(container);
    for (const auto& values : kSharedValues) {
      for (int64_t step = 0; step < kShared; ++step) {
        suiteOf(first, values[step])->setObject(values[step].key, valueOf(step));
      }
    }
  }
  test::StepsInTurn steps[2] = {test::StepsInTurn(kShared), test::StepsInTurn(kShared)};

  const auto folder = container / "Library" / "Preferences";
  int insideWrite = 0;
  test::KillTrials trials({1000, std::chrono::seconds(30)});
  while (trials.another()) {
    std::unique_ptr<test::KillTrials::Child> children[2];
    for (int w = 0; w < 2; ++w) {
      const int64_t firstStep = steps[w].next();
      children[w] = trials.start([&container, w, firstStep](const test::KillTrials::Reporter& r) {
        std::shared_ptr<platform::FileUserDefaultsProvider> provider;
        for (int64_t step = firstStep;; ++step) {
          if ((step - firstStep) % kStepsPerLaunch == 0) {
            provider = std::make_shared<platform::FileUserDefaultsProvider>(container);
          }
          const Value& value = kSharedValues[w][static_cast<size_t>(step % kShared)];
          suiteOf(*provider, value)->setObject(value.key, valueOf(step));
          if (suiteOf(*provider, value)->objectForKey(value.key) != valueOf(step)) r.fail(1);
          r.report(step);
        }
      });
      ASSERT_TRUE(children[w]);
    }
    ASSERT_TRUE(trials.killBothAtRandomMoments(*children[0], *children[1], 4,
                                               std::chrono::microseconds(500)));
    for (int w = 0; w < 2; ++w) steps[w].killedAfter(children[w]->lastReport());
    if (test::temporaryFilesIn(folder) > 0) ++insideWrite;

    platform::FileUserDefaultsProvider reopened(container);  // the next launch
    for (int w = 0; w < 2; ++w) {
      for (int64_t i = 0; i < kShared; ++i) {
        const Value& value = kSharedValues[w][static_cast<size_t>(i)];
        const auto found = suiteOf(reopened, value)->objectForKey(value.key);
        const auto judged = steps[w].judge(i, [&](int64_t step) { return found == valueOf(step); });
        if (judged != test::StepsInTurn::Found::kLost) continue;
        ADD_FAILURE() << "trial " << trials.trials() << ": " << value.key << " is "
                      << (found ? found->dump().substr(0, 60) : "missing") << ", not step "
                      << steps[w].stepOf(i) << (steps[w].interrupted(i) ? " or the next" : "");
        suiteOf(reopened, value)->setObject(value.key, valueOf(steps[w].stepOf(i)));
      }
    }
  }
  trials.report("two processes on one container's user defaults",
                std::to_string(insideWrite) + " trials with a kill inside a write, " +
                    std::to_string(steps[0].landed() + steps[1].landed()) +
                    " kills after the write landed but before its report",
                steps[0].losses() + steps[1].losses());
}

}  // namespace
}  // namespace zlm
