// User-default values survive a host killed at random moments: a child changes values of the
// SDK's suite and of the standard domain, one after the other and over and over, through the file
// user defaults, and is killed with SIGKILL; the next launch (a new provider over the same
// container) must find every value as the child last finished writing it, or for the value it
// was writing when it died that or the new one: never a value missing, and never a suite
// emptied by a damaged file. The values carry on from trial to trial.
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

}  // namespace
}  // namespace zlm
