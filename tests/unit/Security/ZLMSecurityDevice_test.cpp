#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Security/ZLMBriskKeychain.h"
#include "Security/ZLMSecurity.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "support/TestEnvironment.h"

namespace zlm {
namespace {

constexpr char kFingerprint[] = "Zx9Yw8Vu7Ts6Rq5Po4Nm";
// Has to equal the service and account under which deviceHasPasscode() files its probe item; with
// other names probeItemStatus() would report not found whatever the probe left.
constexpr char kProbeService[] = "PldusKvsojrQgwnoano";
constexpr char kProbeAccount[] = "NoAccount";

// The service's side of the restriction flag, in Python: Base64 of the flag's bytes (given as
// hex) combined with HMAC-SHA1("zqv", fingerprint), the keystream starting over every 20 bytes.
std::string pythonScramble(const std::string& flagHex, const std::string& fingerprint) {
  int status = -1;
  std::string out = test::runCommand(
      "/usr/bin/python3 -c \"import base64,hashlib,hmac,sys; "
      "ks=hmac.new(b'zqv', sys.argv[2].encode(), hashlib.sha1).digest(); "
      "flag=bytes.fromhex(sys.argv[1]); "
      "print(base64.b64encode(bytes(b ^ ks[i % 20] for i, b in enumerate(flag))).decode())\" '" +
          flagHex + "' '" + fingerprint + "'",
      "", &status);
  EXPECT_EQ(status, 0);
  if (!out.empty()) out.pop_back();
  return out;
}

// Hex keeps the flag's bytes, UTF-8 or not, clear of shell quoting on the Python command line.
std::string hexOf(const std::string& text) {
  return test::toHex({text.begin(), text.end()});
}

class DeviceChecksTest : public ::testing::Test {
 protected:
  std::shared_ptr<platform::Keychain> keychain() { return env_.env().keychain(); }

  int32_t probeItemStatus() {
    SecretBytes value;
    return keychain()->copyGenericPassword(kProbeService, kProbeAccount, &value);
  }

  test::TestEnvironment env_;
};

TEST_F(DeviceChecksTest, UnscramblesWhatTheServiceScrambles) {
  ZLMSecurityHeaderManagement::setDeviceFP(kFingerprint);
  // Lengths of 1, 5, 20, 21 and 45 bytes, the last running through the keystream twice and 5 bytes
  // into a third pass; the final case is 9 bytes of UTF-8 for 6 characters.
  const std::string cases[] = {
      "1",
      "false",
      "abcdefghijklmnopqrst",   // exactly one keystream
      "abcdefghijklmnopqrstu",  // byte 20 takes keystream byte 0 again
      std::string(45, 'x'),
      "caf\xC3\xA9 \xE2\x9C\x93",
  };
  for (const std::string& flag : cases) {
    SCOPED_TRACE(flag);
    const std::string scrambled = pythonScramble(hexOf(flag), kFingerprint);
    EXPECT_EQ(ZLMSecurity::decryptPushRestrictive(scrambled), flag);
  }
  EXPECT_EQ(pythonScramble(hexOf("1"), kFingerprint).size(), 4u);
  EXPECT_EQ(ZLMSecurity::decryptPushRestrictive(""), "");
}

TEST_F(DeviceChecksTest, UnscramblerSkipsCharactersOutsideTheAlphabet) {
  ZLMSecurityHeaderManagement::setDeviceFP(kFingerprint);
  const std::string flag = "restricted-by-policy";
  const std::string scrambled = pythonScramble(hexOf(flag), kFingerprint);
  std::string noisy;
  // 20 bytes make 28 Base64 characters. A line break follows every fourth one, even the final
  // padding, and a space and asterisk follow those at 0, 7, 14 and 21, so noise falls both between
  // and inside groups of four.
  for (size_t i = 0; i < scrambled.size(); ++i) {
    noisy += scrambled[i];
    if (i % 4 == 3) noisy += "\r\n";
    if (i % 7 == 0) noisy += " *";
  }
  EXPECT_EQ(ZLMSecurity::decryptPushRestrictive(noisy), flag);
}

TEST_F(DeviceChecksTest, UnscramblerGivesNoneWithoutFingerprintOrUtf8) {
  ZLMSecurityHeaderManagement::setDeviceFP(kFingerprint);
  // The byte 0xFF occurs nowhere in UTF-8, so these three bytes are refused as text even though
  // the fingerprint is right.
  EXPECT_EQ(ZLMSecurity::decryptPushRestrictive(pythonScramble("fffe41", kFingerprint)),
            std::nullopt);
  // Scrambled for another device: the bytes come out as noise.
  EXPECT_NE(
      ZLMSecurity::decryptPushRestrictive(pythonScramble(hexOf("approve"), "Other0device0print00")),
      "approve");

  const std::string scrambled = pythonScramble(hexOf("1"), kFingerprint);
  // An empty item is stored rather than none, since getDeviceFP() fills a missing item with a new
  // fingerprint but leaves an empty one alone.
  ASSERT_TRUE(ZLMBriskKeychain::saveValue("", "kcaaaaa"));  // holds no fingerprint
  EXPECT_EQ(ZLMSecurity::decryptPushRestrictive(scrambled), std::nullopt);
  // With the fingerprint back in place, the lock is the one reason left for the next call to fail.
  ZLMSecurityHeaderManagement::setDeviceFP(kFingerprint);
  keychain()->setLocked(true);
  EXPECT_EQ(ZLMSecurity::decryptPushRestrictive(scrambled), std::nullopt);
}

TEST_F(DeviceChecksTest, PasscodeProbeFollowsThePasscodeAndLeavesNothing) {
  struct Case {
    const char* name;
    bool passcodeSet;
    bool locked;
    bool expected;
  };
  const Case cases[] = {
      {"passcode set", true, false, true},
      {"passcode set, locked", true, true, true},
      {"no passcode", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.device->setPasscodeSet(c.passcodeSet);
    keychain()->setLocked(c.locked);
    EXPECT_EQ(ZLMSecurity::deviceHasPasscode(), c.expected);
    // Unlocked first, so that the status tells whether the item exists and not whether the
    // keychain may be read.
    keychain()->setLocked(false);
    EXPECT_EQ(probeItemStatus(), platform::kKeychainItemNotFound);
  }
}

TEST_F(DeviceChecksTest, PasscodeProbeComparesThePlatformGenerationNumerically) {
  struct Case {
    const char* version;
    bool probes;
  };
  const Case cases[] = {{"7.1", false}, {"7.10.3", false}, {"8", true},
                        {"8.0", true},  {"10.3", true},    {"12", true}};
  const std::string value = "left over";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    env_.device->setPlatformGeneration(c.version);
    // A probe removes this item; below 8.0 the keychain is not touched and it stays.
    keychain()->deleteGenericPassword(kProbeService, kProbeAccount);
    ASSERT_EQ(
        keychain()->addGenericPassword(kProbeService, kProbeAccount, {value.begin(), value.end()},
                                       platform::Accessibility::kAfterFirstUnlockThisDeviceOnly),
        0);
    EXPECT_EQ(ZLMSecurity::deviceHasPasscode(), c.probes);
    EXPECT_EQ(probeItemStatus(),
              c.probes ? platform::kKeychainItemNotFound : platform::kKeychainSuccess);
  }
}

TEST_F(DeviceChecksTest, ConcurrentProbesAllSeeThePasscode) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Six threads make 60 probes of one service and account, so a probe may run into another's item;
  // that must not turn the answer into false.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (!ZLMSecurity::deviceHasPasscode()) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(probeItemStatus(), platform::kKeychainItemNotFound);
}

TEST_F(DeviceChecksTest, FingerprintIsTwentyLettersAndDigits) {
  ZLMSecurity::generateDeviceFingerprint();
  const std::optional<std::string> first = ZLMBriskKeychain::loadValueForKey("kcaaaaa");
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::regex_match(*first, std::regex("[A-Za-z0-9]{20}"))) << *first;
  // Generating again replaces the stored value, where getDeviceFP() would have returned it
  // unchanged.
  ZLMSecurity::generateDeviceFingerprint();
  EXPECT_NE(ZLMBriskKeychain::loadValueForKey("kcaaaaa"), first);
}

TEST_F(DeviceChecksTest, KeychainForwardsReachTheWrapper) {
  ZLMSecurity::storeInKeychain("v\xC3\xA4lue", "kcforward");
  EXPECT_EQ(ZLMSecurity::getFromKeychain("kcforward"), "v\xC3\xA4lue");
  // Storing std::nullopt leaves the old value standing; removal takes resetKeychainIdentifier().
  // The setters of ZLMSecurityHeaderManagement differ, as std::nullopt deletes there.
  ZLMSecurity::storeInKeychain(std::nullopt, "kcforward");
  EXPECT_EQ(ZLMSecurity::getFromKeychain("kcforward"), "v\xC3\xA4lue");
  ZLMSecurity::resetKeychainIdentifier("kcforward");
  EXPECT_EQ(ZLMSecurity::getFromKeychain("kcforward"), std::nullopt);
}

// --- Root test ---

class RootTest : public ::testing::Test {
 protected:
  RootTest() {
    markers_.root = root_.path();
    // Absolute paths, as configured for a device; /etc/hostname exists on this machine but not
    // below the root, so it must not count.
    markers_.files = {"/Applications/Cydia.app/Cydia", "/etc/hostname", "/usr/lib/libjb.dylib"};
    markers_.folders = {"/private/var/stash", "/var/jb"};
    env_.env().setRootMarkers(markers_);
  }

  // relative_path() drops the leading slash. Joining an absolute path with operator/ would discard
  // the root, and "/usr/lib/libjb.dylib" would then be created on the machine running the test.
  void plant(const std::string& path, bool folder) {
    const auto full = root_.path() / std::filesystem::path(path).relative_path();
    if (folder) {
      std::filesystem::create_directories(full);
    } else {
      std::filesystem::create_directories(full.parent_path());
      std::ofstream(full) << "x";
    }
  }

  // Judges an answer as the asker of the challenge would: checkJB is read in single precision,
  // widened, and compared with the value expected for the same a and b.
  static bool matches(const nlohmann::ordered_json& answer, int32_t a, int32_t b) {
    const float checkJB = answer["checkJB"].get<float>();
    return std::fabs(static_cast<double>(checkJB) - ZLMSecurity::rootCheckExpectedValue(a, b)) <=
           ZLMSecurity::kRootCheckTolerance;
  }

  test::TestEnvironment env_;
  test::TempDir root_;
  platform::RootMarkers markers_;
};

TEST_F(RootTest, CleanDeviceAnswersTheChallenge) {
  const std::pair<int32_t, int32_t> challenges[] = {
      {0, 0},
      {1, -1},
      {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()},
      {123456789, -987654321}};
  for (const auto& [a, b] : challenges) {
    SCOPED_TRACE(a);
    const auto answer = ZLMSecurity::isDeJaBr(a, b);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["checkJB"].get<double>(), ZLMSecurity::rootCheckExpectedValue(a, b));
    EXPECT_TRUE(matches(*answer, a, b));
    EXPECT_EQ((*answer)["jbError"], "");
  }
  EXPECT_EQ(ZLMSecurity::getPathlist(), markers_.files);
  EXPECT_EQ(ZLMSecurity::getDirectoriesList(), markers_.folders);
}

TEST_F(RootTest, PlantedMarkerFailsTheChallengeAndNamesItsKind) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> planted;  // path, is a folder
    std::string error;
  };
  const Case cases[] = {
      {"file", {{"/usr/lib/libjb.dylib", false}}, "jailbreak file found"},
      {"folder", {{"/var/jb", true}}, "jailbreak folder found"},
      {"both",
       {{"/Applications/Cydia.app/Cydia", false}, {"/private/var/stash", true}},
       "jailbreak file found, jailbreak folder found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Markers of the previous case would still count, so each case starts from an empty root.
    std::filesystem::remove_all(root_.path());
    std::filesystem::create_directories(root_.path());
    for (const auto& [path, folder] : c.planted) plant(path, folder);
    const auto answer = ZLMSecurity::isDeJaBr(42, -7);
    ASSERT_TRUE(answer);
    // A found marker does not withhold the answer; it makes checkJB wrong for the challenge.
    EXPECT_FALSE(matches(*answer, 42, -7));
    EXPECT_EQ((*answer)["jbError"], c.error);
  }

  // A dangling link counts as present too.
  std::filesystem::remove_all(root_.path());
  std::filesystem::create_directories(root_.path() / "usr/lib");
  // The link's target does not exist, so a check that follows links would miss it.
  std::filesystem::create_symlink("/nonexistent/target", root_.path() / "usr/lib/libjb.dylib");
  EXPECT_EQ((*ZLMSecurity::isDeJaBr(1, 2))["jbError"], "jailbreak file found");
}

TEST_F(RootTest, ChallengeRuleIsExactInSinglePrecisionAndUsesBothChallenges) {
  std::mt19937 random(20240305);
  std::uniform_int_distribution<int32_t> any(std::numeric_limits<int32_t>::min(),
                                             std::numeric_limits<int32_t>::max());
  std::vector<std::pair<int32_t, int32_t>> inputs = {{0, 0},
                                                     {-1, -1},
                                                     {std::numeric_limits<int32_t>::min(), 0},
                                                     {0, std::numeric_limits<int32_t>::max()}};
  for (int i = 0; i < 20000; ++i) inputs.emplace_back(any(random), any(random));
  std::set<double> forA, forB;
  for (const auto& [a, b] : inputs) {
    const double value = ZLMSecurity::rootCheckExpectedValue(a, b);
    // matches() reads checkJB as a float, whose 24-bit significand holds whole numbers up to
    // 16777216 exactly; a value changed by this cast would make the two sides differ by rounding.
    ASSERT_EQ(static_cast<double>(static_cast<float>(value)), value) << a << " " << b;
    ASSERT_GE(value, 0);
    ASSERT_LT(value, 16777216.0);
    // One challenge is held at 5 while the other varies. Of 20004 inputs more than 19803 must give
    // different values; the slack allows for repeated inputs and chance collisions below 2^24.
    forA.insert(ZLMSecurity::rootCheckExpectedValue(a, 5));
    forB.insert(ZLMSecurity::rootCheckExpectedValue(5, b));
  }
  // A test that answers alike whatever the challenges cannot pass.
  EXPECT_GT(forA.size(), inputs.size() * 99 / 100);
  EXPECT_GT(forB.size(), inputs.size() * 99 / 100);
}

}  // namespace
}  // namespace zlm
