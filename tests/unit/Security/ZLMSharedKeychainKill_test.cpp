// Two processes of one host share the keychain folder: each makes passcodes (for security headers
// and for the user, in turn) and writes an item of its own over and over, opening the keychain
// afresh every few steps as a relaunched host does, and reports each passcode and each item write
// through a pipe. Both are killed with SIGKILL at random moments. Afterwards no passcode may have
// come from a counter value that another one came from (0 repeated), the stored counter may not
// be below one that a passcode came from (0 back), and each item holds the last value its writer
// finished writing or the one it was writing (0 lost). The state carries on from trial to trial.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Security/ZLMGenerateOtpModel.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "support/CounterKillHost.h"
#include "support/KillTrials.h"
#include "support/TestEnvironment.h"

namespace zlm {
namespace {

using Store = ZLMSecurityHeaderManagement;
using Host = test::CounterKillHost;

constexpr const char* kFingerprint = "SHAREDKILLFINGERPRT0";
constexpr const char* kPsid = "psid-of-the-shared-kill-test-77c1";
// A relaunch every this many steps: its opening of the keychain must spare the other's writes.
constexpr int kStepsPerLaunch = 5;

// Writer 0 keeps the device id, writer 1 the registration id.
void writeItem(int writer, const std::string& value) {
  writer == 0 ? Store::setDeviceID(value) : Store::setDeviceToken(value);
}

std::optional<std::string> readItem(int writer) {
  return writer == 0 ? Store::getDeviceID() : Store::getDeviceToken();
}

std::string itemValue(int writer, int64_t step) {
  return "writer " + std::to_string(writer) + " step " + std::to_string(step) +
         std::string(static_cast<size_t>((step % 97 + 97) % 97), 'i');
}

std::string passcodeOf(int64_t counter) {
  return ZLMGenerateOtpModel::generateOTPWithPSID(SecretBytes(std::string(kPsid)),
                                                  static_cast<uint64_t>(counter), 8, false, -1,
                                                  std::string(kFingerprint))
      .value();
}

// Reports: a passcode as its number (0 to 99,999,999), the item write of step s as -(s + 1).
test::KillTrials::Writer writer(const std::filesystem::path& folder, int who, int64_t firstStep) {
  return [folder, who, firstStep](const test::KillTrials::Reporter& reporter) {
    for (int64_t step = firstStep;; ++step) {
      if ((step - firstStep) % kStepsPerLaunch == 0) Host::launch(folder);
      const auto passcode = step % 2 == 0 ? Store::getNextOTP() : Store::getClickedNextOTP();
      if (!passcode || passcode->size() != 8) reporter.fail(1);
      reporter.report(std::stoll(*passcode));
      const std::string value = itemValue(who, step);
      writeItem(who, value);
      // The store reports no failed write; read it back.
      if (readItem(who) != value) reporter.fail(2);
      reporter.report(-(step + 1));
    }
  };
}

struct Totals {
  int64_t passcodes = 0;
  int repeated = 0;   // two passcodes of one counter value
  int back = 0;       // the counter below a value a passcode came from
  int foreign = 0;    // a passcode of no counter value the trial could have used
  int itemsLost = 0;  // an item holding neither its last value nor the one being written
  int bothWritingWhenKilled = 0;
};

TEST(ZLMSharedKeychainKill, TwoProcessesNeverShareACounterValueNorLoseAnItem) {
  test::TestEnvironment env;
  const Host host(env, kFingerprint, kPsid, 0x3c3c0000);
  const auto& folder = host.folder();
  int64_t nextStep[2] = {0, 0};
  for (int w = 0; w < 2; ++w) writeItem(w, itemValue(w, -1));

  test::KillTrials trials({1000, std::chrono::seconds(30)});
  Totals totals;
  while (trials.another()) {
    const std::optional<int64_t> before = Host::storedCounter();
    ASSERT_TRUE(before);
    std::unique_ptr<test::KillTrials::Child> children[2];
    for (int w = 0; w < 2; ++w) {
      children[w] = trials.start(writer(folder, w, nextStep[w]));
      ASSERT_TRUE(children[w]);
    }
    ASSERT_TRUE(trials.killBothAtRandomMoments(*children[0], *children[1], 6,
                                               std::chrono::microseconds(500)));

    Host::launch(folder);  // the next launch
    EXPECT_EQ(test::temporaryFilesIn(folder), 0u) << "the next launch leaves no temporary copy";
    const std::optional<int64_t> after = Host::storedCounter();
    ASSERT_TRUE(after) << "trial " << trials.trials() << ": no counter after the kills";

    // Every passcode belongs to one counter value the trial used, none to one used twice.
    std::vector<int64_t> passcodes;
    int64_t lastItemStep[2] = {nextStep[0] - 1, nextStep[1] - 1};
    for (int w = 0; w < 2; ++w) {
      for (const int64_t report : children[w]->reports()) {
        if (report >= 0) {
          passcodes.push_back(report);
        } else {
          lastItemStep[w] = -report - 1;
        }
      }
    }
    std::map<std::string, std::vector<int64_t>> unused;  // passcode -> counters not yet matched
    for (int64_t c = *before + 1; c <= *after; ++c) unused[passcodeOf(c)].push_back(c);
    for (const int64_t number : passcodes) {
      char text[16];
      std::snprintf(text, sizeof text, "%08lld", static_cast<long long>(number));
      auto match = unused.find(text);
      if (match != unused.end() && !match->second.empty()) {
        match->second.pop_back();
        continue;
      }
      // Handed out before in this trial, or of a counter the store no longer reaches.
      bool twice = match != unused.end();
      bool above = false;
      for (int64_t c = *after + 1; !twice && c <= *after + 64; ++c) above |= passcodeOf(c) == text;
      if (twice) {
        ++totals.repeated;
      } else if (above) {
        ++totals.back;
      } else {
        ++totals.foreign;
      }
      ADD_FAILURE() << "trial " << trials.trials() << ": passcode " << text
                    << (twice   ? " handed out twice"
                        : above ? " of a counter above the stored one"
                                : " of no counter of the trial");
    }
    totals.passcodes += static_cast<int64_t>(passcodes.size());

    // Each item holds its writer's last value, or the one it was writing when killed.
    for (int w = 0; w < 2; ++w) {
      const auto value = readItem(w);
      const int64_t last = lastItemStep[w];
      if (value == itemValue(w, last)) {
        nextStep[w] = last + 1;
      } else if (value == itemValue(w, last + 1)) {
        nextStep[w] = last + 2;
      } else {
        ++totals.itemsLost;
        ADD_FAILURE() << "trial " << trials.trials() << ": the item of writer " << w << " holds "
                      << value.value_or("nothing") << ", not step " << last << " or the next";
        writeItem(w, itemValue(w, last));
        nextStep[w] = last + 1;
      }
    }
    if (!children[0]->reports().empty() && !children[1]->reports().empty()) {
      ++totals.bothWritingWhenKilled;
    }
  }
  trials.report("two processes on one keychain",
                std::to_string(totals.passcodes) + " passcodes handed out, " +
                    std::to_string(totals.bothWritingWhenKilled) + " trials with both writing, " +
                    std::to_string(totals.repeated) + " repeated, " + std::to_string(totals.back) +
                    " back, " + std::to_string(totals.foreign) + " of no counter, " +
                    std::to_string(totals.itemsLost) + " items lost",
                totals.repeated + totals.back + totals.foreign + totals.itemsLost);
}

// Processes of a new device that start together each ask for the fingerprint, which none has made
// yet: all of them hand out the one fingerprint that stays stored. A fingerprint made by one and
// replaced by another's would already have gone out in the first one's payloads and headers.
TEST(ZLMSharedKeychainKill, ProcessesOfANewDeviceShareItsFirstFingerprint) {
  test::TestEnvironment env;
  const test::TempDir scratch(test::KillTrials::scratchParent());
  constexpr int kProcesses = 4;
  test::KillTrials trials({200, std::chrono::seconds(30)});
  int differing = 0;
  while (trials.another()) {
    const auto folder = scratch.path() / ("keychain-" + std::to_string(trials.trials()));
    // Every child waits on the pipe until the parent closes it, so that they ask at one moment.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::unique_ptr<test::KillTrials::Child> children[kProcesses];
    for (auto& child : children) {
      child = trials.start([folder, wait = go[0], closeMe = go[1]](const auto& reporter) {
        ::close(closeMe);
        Host::launch(folder);
        char byte;
        while (::read(wait, &byte, 1) < 0 && errno == EINTR) {
        }
        const std::optional<std::string> fingerprint = Store::getDeviceFP();
        if (!fingerprint || fingerprint->size() != 20) reporter.fail(1);
        reporter.report(static_cast<int64_t>(std::hash<std::string>{}(*fingerprint) >> 1));
      });
      ASSERT_TRUE(child);
    }
    ::close(go[0]);
    ::close(go[1]);
    std::set<int64_t> handedOut;
    for (auto& child : children) {
      ASSERT_TRUE(child->finish()) << "wait status " << child->waitStatus();
      ASSERT_EQ(child->reports().size(), 1u);
      handedOut.insert(child->reports().front());
    }
    Host::launch(folder);
    const std::optional<std::string> stored = Store::getDeviceFP();
    ASSERT_TRUE(stored);
    handedOut.insert(static_cast<int64_t>(std::hash<std::string>{}(*stored) >> 1));
    if (handedOut.size() != 1) {
      ++differing;
      ADD_FAILURE() << "trial " << trials.trials() << ": " << handedOut.size()
                    << " fingerprints handed out and stored";
    }
  }
  trials.report("processes of a new device asking for its fingerprint together",
                std::to_string(kProcesses) + " processes a trial", differing);
}

}  // namespace
}  // namespace zlm
