// Keychain items survive a host killed at random moments: a child replaces the psid, the device
// id, the registration id and the data center, one after the other and over and over, through
// the device-state store over the file keychain, and is killed with SIGKILL; the next launch
// (a new file keychain over the same folder) must find every item holding the last value the
// child finished writing, or for the item it was writing when it died that or the new value:
// never no item, an empty one or a damaged one. The items carry on from trial to trial, so every
// launch also writes over what a killed one left.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "Security/ZLMSecurityHeaderManagement.h"
#include "support/KillTrials.h"
#include "support/StepsInTurn.h"
#include "support/TestEnvironment.h"

namespace zlm {
namespace {

using Store = ZLMSecurityHeaderManagement;

struct Item {
  const char* name;
  std::function<void(const std::string&)> write;
  std::function<std::optional<std::string>()> read;
};

const std::array<Item, 4> kItems = {{
    {"psid", [](const std::string& v) { Store::setPsid(SecretBytes(v)); },
     [] { return test::textOf(Store::getPsid()); }},
    {"device id", [](const std::string& v) { Store::setDeviceID(v); }, &Store::getDeviceID},
    {"registration id", [](const std::string& v) { Store::setDeviceToken(v); },
     &Store::getDeviceToken},
    {"data center", [](const std::string& v) { Store::setDataCenterIdentifier(v); },
     &Store::getDataCenterIdentifier},
}};
constexpr int64_t kCount = static_cast<int64_t>(kItems.size());

// The value of one step: which item it writes is step % kCount, its generation step / kCount.
// Lengths differ from step to step, so a record cut short or mixed with its old bytes shows.
std::string valueOf(int64_t step) {
  const int64_t generation = step / kCount;
  return std::string(kItems[step % kCount].name) + " of generation " + std::to_string(generation) +
         " " + std::string((generation * 37 + step) % 300, 'v');
}

// The next launch: a keychain object of its own over the folder.
void launch(const std::filesystem::path& folder) {
  platform::Environment::shared().setKeychain(std::make_shared<platform::FileKeychain>(folder));
}

TEST(ZLMKeychainItemsKill, EveryItemHoldsItsOldOrItsNewValueAfterAKill) {
  test::TestEnvironment env;
  const test::TempDir scratch(test::KillTrials::scratchParent());
  const auto folder = scratch.path() / "keychain";
  launch(folder);
  // Generation 0 of every item, then the children carry on with the next step.
  for (int64_t step = 0; step < kCount; ++step) kItems[step % kCount].write(valueOf(step));
  test::StepsInTurn steps(kCount);

  test::KillTrials trials({1000, std::chrono::seconds(30)});
  while (trials.another()) {
    ASSERT_TRUE(steps.killWriter(trials, folder, [&folder] {
      launch(folder);
      return [](int64_t step) {
        const Item& item = kItems[step % kCount];
        const std::string value = valueOf(step);
        item.write(value);
        // The store reports no failed write; read it back.
        return item.read() == value;
      };
    }));

    launch(folder);
    EXPECT_EQ(test::temporaryFilesIn(folder), 0u) << "the next launch leaves no temporary copy";
    for (int64_t i = 0; i < kCount; ++i) {
      const std::optional<std::string> value = kItems[i].read();
      const auto judged = steps.judge(i, [&](int64_t step) { return value == valueOf(step); });
      if (judged != test::StepsInTurn::Found::kLost) continue;
      ADD_FAILURE() << "trial " << trials.trials() << ": the " << kItems[i].name << " holds "
                    << (value ? "\"" + value->substr(0, 60) + "\"" : "nothing")
                    << ", not generation " << steps.stepOf(i) / kCount
                    << (steps.interrupted(i) ? " or the next" : "");
      // Carry on from a known state.
      kItems[i].write(valueOf(steps.stepOf(i)));
    }
  }
  trials.report("keychain items", steps.figures(), steps.losses());
}

}  // namespace
}  // namespace zlm
