// Keychain items survive a host killed at random moments: a child replaces the psid, the device
// id, the registration id and the data center, one after the other and over and over, through
// the device-state store over the file keychain, and is killed with SIGKILL; the next launch
// (a new file keychain over the same folder) must find every item holding the last value the
// child finished writing, or for the item it was writing when it died that or the new value:
// never no item, an empty one or a damaged one. The items carry on from trial to trial, so every
// launch also writes over what a killed one left.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "Security/ZLMSecurityHeaderManagement.h"
#include "support/KillTrials.h"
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
  std::array<int64_t, kItems.size()> stored{0, 1, 2, 3};  // the step each item holds
  int64_t next = kCount;

  test::KillTrials trials({100, 1000, std::chrono::milliseconds(2500)});
  int insideWrite = 0, landed = 0, losses = 0;
  while (trials.another()) {
    const int64_t first = next;
    auto child = trials.start([first, &folder](const test::KillTrials::Reporter& reporter) {
      launch(folder);
      for (int64_t step = first;; ++step) {
        const Item& item = kItems[step % kCount];
        const std::string value = valueOf(step);
        item.write(value);
        // The store reports no failed write; a value that did not stick ends the child.
        if (item.read() != value) reporter.fail(1);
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

    launch(folder);
    EXPECT_EQ(test::temporaryFilesIn(folder), 0u) << "the next launch leaves no temporary copy";
    const int64_t inFlight = last + 1;
    next = inFlight;
    for (int64_t i = 0; i < kCount; ++i) {
      const std::optional<std::string> value = kItems[i].read();
      if (value == valueOf(stored[i])) continue;
      if (i == inFlight % kCount && value == valueOf(inFlight)) {
        stored[i] = inFlight;
        next = inFlight + 1;
        ++landed;
        continue;
      }
      ++losses;
      ADD_FAILURE() << "trial " << trials.trials() << ": the " << kItems[i].name << " holds "
                    << (value ? "\"" + value->substr(0, 60) + "\"" : "nothing")
                    << ", not generation " << stored[i] / kCount
                    << (i == inFlight % kCount ? " or the next" : "");
      // Carry on from a known state.
      kItems[i].write(valueOf(stored[i]));
    }
  }
  std::printf(
      "kill test, keychain items: %d trials in %.1f s, %d kills inside a write, %d kills after "
      "the write landed but before its report, %d items lost or damaged\n",
      trials.trials(), trials.seconds(), insideWrite, landed, losses);
  RecordProperty("trials", trials.trials());
  RecordProperty("losses", losses);
  EXPECT_EQ(losses, 0);
}

}  // namespace
}  // namespace zlm
