#include "Helpers/ZLMHelperFunctions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "support/TestEnvironment.h"
#include "support/TrackedTransport.h"

namespace zlm {
namespace {

using namespace std::chrono_literals;

// Checks first that the raw identifier comes back unchanged, so a wrong name can be blamed on the
// name table and not on the device setup. EXPECT is used since ASSERT needs a void function.
std::string niceNameOf(test::TestEnvironment& env, const std::string& raw) {
  env.device->setModelIdentifier(raw);
  EXPECT_EQ(ZLMHelperFunctions::platformRawString(), raw);
  return ZLMHelperFunctions::platformNiceString();
}

TEST(ZLMHelperFunctions, ModelNames) {
  test::TestEnvironment env;
  const std::pair<const char*, const char*> rows[] = {
      {"iPhone1,1", "iPhone 1G"},
      {"iPhone1,2", "iPhone 3G"},
      {"iPhone3,1", "iPhone 4"},
      {"iPhone3,2", "iPhone 4"},
      {"iPhone3,3", "Verizon iPhone 4"},
      {"iPhone5,3", "iPhone 5C"},
      {"iPhone5,4", "iPhone 5C"},
      {"iPhone7,1", "iPhone 6 Plus"},
      {"iPhone7,2", "iPhone 6"},
      {"iPhone8,2", "iPhone 6S Plus"},
      {"iPhone8,4", "iPhone SE"},
      {"iPhone9,1", "iPhone 7"},
      {"iPhone9,2", "iPhone 7 Plus"},
      {"iPhone9,4", "iPhone 7 Plus"},
      {"iPhone10,1", "iPhone 8 (Global)"},
      {"iPhone10,2", "iPhone 8 Plus (Global)"},
      {"iPhone10,3", "iPhone X"},
      {"iPhone10,6", "iPhone X"},
      {"iPhone10,4", "iPhone 8 (GSM)"},
      {"iPod5,1", "iPod Touch 5G"},
      {"iPod7,1", "iPod touch 6G"},
      {"iPad2,1", "iPad 2 (WiFi)"},
      {"iPad2,4", "iPad 2 (WiFi)"},
      {"iPad2,3", "iPad 2 (CDMA)"},
      {"iPad2,6", "iPad Mini (WiFi+3G)"},
      {"iPad2,7", "iPad Mini (WiFi+3G)"},
      {"iPad3,2", "iPad 3 (4G,2)"},
      {"iPad3,3", "iPad 3 (4G,3)"},
      {"iPad4,3", "iPad Air (WiFi+3G China)"},
      {"iPad4,7", "iPad Mini 3 (WiFi)"},
      {"iPad5,3", "iPad Air 2 (WiFi)"},
      {"iPad6,4", "iPad Pro 9.7-Inch (WiFi+3G)"},
      {"iPad6,7", "iPad Pro 12.9-Inch (WiFi)"},
      {"iPad6,11", "iPad 5 9.7-Inch (WiFi)"},
      {"iPad7,2", "iPad Pro 12.9-Inch 2nd Gen (WiFi+Cellular)"},
      {"iPad7,3", "iPad Pro 10.5-Inch (WiFi)"},
      {"i386", "Simulator"},
      {"x86_64", "Simulator"},
      // Not in the table: the identifier is its own name, compared exactly.
      {"iPhone11,2", "iPhone11,2"},
      {"iphone7,2", "iphone7,2"},
      {"iPhone7,2 ", "iPhone7,2 "},
      {"iPad6,1", "iPad6,1"},
      {"", ""},
  };
  for (const auto& [raw, name] : rows) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(niceNameOf(env, raw), name);
  }
}

TEST(ZLMHelperFunctions, EveryTableIdentifierHasAName) {
  test::TestEnvironment env;
  std::vector<std::string> ids = {
      "iPhone1,1",  "iPhone1,2",  "iPhone2,1",  "iPhone3,1",  "iPhone3,2",  "iPhone3,3",
      "iPhone4,1",  "iPhone5,1",  "iPhone5,2",  "iPhone5,3",  "iPhone5,4",  "iPhone6,1",
      "iPhone6,2",  "iPhone7,1",  "iPhone7,2",  "iPhone8,1",  "iPhone8,2",  "iPhone8,4",
      "iPhone9,1",  "iPhone9,3",  "iPhone9,2",  "iPhone9,4",  "iPhone10,1", "iPhone10,2",
      "iPhone10,3", "iPhone10,4", "iPhone10,5", "iPhone10,6", "iPod1,1",    "iPod2,1",
      "iPod3,1",    "iPod4,1",    "iPod5,1",    "iPod7,1",    "iPad1,1",    "i386",
      "x86_64"};
  // Each pair is a family and its last minor number: {2, 7} adds iPad2,1 to iPad2,7. The five
  // families add 7 + 6 + 9 + 4 + 4 = 30 identifiers.
  for (const auto& [family, last] :
       std::vector<std::pair<int, int>>{{2, 7}, {3, 6}, {4, 9}, {5, 4}, {7, 4}}) {
    for (int i = 1; i <= last; ++i) {
      ids.push_back("iPad" + std::to_string(family) + "," + std::to_string(i));
    }
  }
  // This family has gaps, so its numbers are listed singly; iPad6,1, for one, has no name.
  for (int i : {3, 4, 7, 8, 11, 12}) ids.push_back("iPad6," + std::to_string(i));
  ASSERT_EQ(ids.size(), 73u);
  for (const auto& id : ids) {
    const std::string name = niceNameOf(env, id);
    // An unknown identifier is returned as its own name, so a name that differs from the
    // identifier proves a table entry.
    EXPECT_NE(name, id);
    EXPECT_FALSE(name.empty()) << id;
  }
}

TEST(ZLMHelperFunctions, FingerprintHardware) {
  test::TestEnvironment env;
  const char* without[] = {
      "iPad1,1",
      "iPad2,1",
      "iPad2,2",
      "iPad2,3",
      "iPad2,4",
      "iPad3,1",
      "iPad3,2",
      "iPad3,3",
      "iPad3,4",
      "iPad3,5",
      "iPad3,6",
      "iPad4,1",
      "iPad4,2",
      "iPad4,3",
      "iPad2,5",
      "iPad2,6",
      "iPad2,7",
      "iPad4,4",
      "iPad4,5",
      "iPad4,6",
      "iPhone2,1",
      "iPhone3,1",
      "iPhone3,2",
      "iPhone3,3",
      "iPhone4,1",
      "iPhone5,1",
      "iPhone5,2",
      "iPhone5,3",
      "iPhone5,4",
      "iPod1,1",
      "iPod2,1",
      "iPod3,1",
      "iPod4,1",
      "iPod5,1",
      "iPod7,1",
      // Any identifier naming an iPod, known or not.
      "iPod9,1",
      "xiPod",
  };
  for (const char* raw : without) {
    env.device->setModelIdentifier(raw);
    EXPECT_FALSE(ZLMHelperFunctions::isTouchIDSupported()) << raw;
  }
  // Whatever is not refused above counts as supported, including unknown models such as iPhone11,2
  // and the simulators. The iPod match is case-sensitive and works anywhere in the text: ipod1,1
  // passes, while xiPod is refused.
  const char* with[] = {"iPhone1,1",  "iPhone1,2", "iPhone6,1", "iPad4,7", "iPad5,3",
                        "iPhone11,2", "x86_64",    "i386",      "ipod1,1"};
  for (const char* raw : with) {
    env.device->setModelIdentifier(raw);
    EXPECT_TRUE(ZLMHelperFunctions::isTouchIDSupported()) << raw;
  }
}

TEST(ZLMHelperFunctions, LocaleString) {
  test::TestEnvironment env;
  // The result is the first language, a hyphen and the country. The language keeps its own region,
  // so en-US with US gives en-US-US; later languages are ignored, and a missing part is written as
  // (null).
  const struct {
    std::vector<std::string> languages;
    std::optional<std::string> country;
    const char* expected;
  } cases[] = {
      {{"en"}, "US", "en-US"},       {{"en-US", "de"}, "US", "en-US-US"},
      {{"de-CH"}, "DE", "de-CH-DE"}, {{"fr"}, std::nullopt, "fr-(null)"},
      {{}, "US", "(null)-US"},
  };
  for (const auto& c : cases) {
    env.env().setLocale(std::make_shared<platform::FixedLocale>(c.languages, c.country));
    EXPECT_EQ(ZLMHelperFunctions::getLocaleString(), c.expected);
  }
}

TEST(ZLMHelperFunctions, RandomTextsUseTheWholeAlphabetEvenly) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  EXPECT_EQ(ZLMHelperFunctions::genRandStringLength(0), "");
  EXPECT_EQ(ZLMHelperFunctions::genRandStringLength(-5), "");
  EXPECT_EQ(ZLMHelperFunctions::genRandStringLength(1).size(), 1u);

  const std::string twenty = ZLMHelperFunctions::genRandStringLength(20);
  ASSERT_EQ(twenty.size(), 20u);
  EXPECT_EQ(twenty.find_first_not_of(alphabet), std::string::npos);
  // Two equal draws of 20 from 62 characters have a chance of about 1 in 7 × 10^35, so a match
  // means a repeated sequence.
  EXPECT_NE(twenty, ZLMHelperFunctions::genRandStringLength(20));

  // Chi-square over 62 bins (61 degrees of freedom): above 110 happens by chance about once in
  // 10^4 runs, while a missing character or a modulo-skewed draw lands far above it.
  constexpr int kPerBin = 2000;
  // This makes 124,000 characters, 2,000 expected of each. Taking a random byte modulo 62 would
  // favour the first 8 characters, since 256 = 4 × 62 + 8: they would come about 2,422 times and
  // the rest about 1,938, for a chi-square near 817.
  const std::string sample = ZLMHelperFunctions::genRandStringLength(62 * kPerBin);
  ASSERT_EQ(sample.size(), 62u * kPerBin);
  std::map<char, int> counts;
  for (char c : sample) ++counts[c];
  ASSERT_EQ(counts.size(), 62u);
  double chi2 = 0;
  for (char c : alphabet) {
    const double d = counts[c] - kPerBin;
    // A character seen 2,100 times adds 100 × 100 / 2,000 = 5 to the sum.
    chi2 += d * d / kPerBin;
  }
  EXPECT_LT(chi2, 110.0);
}

TEST(ZLMHelperFunctions, StatusMessagesAreLocalised) {
  test::TestEnvironment env;
  env.env().setLocalizedStrings(std::make_shared<const platform::LocalizedStrings>(
      std::map<std::string, std::string>{{"Invalid_OTP", "Falscher Code"},
                                         {"app_disabled", "App gesperrt"},
                                         {"", "must not be used"}}));
  const auto messages = ZLMHelperFunctions::errorMessages();
  // The codes run from -27 to -1 without -26, which makes 26. With the loop below, the size also
  // rules out any code outside that range.
  EXPECT_EQ(messages.size(), 26u);
  for (int64_t status = -27; status <= -1; ++status) {
    EXPECT_EQ(messages.count(status), status == -26 ? 0u : 1u) << status;
  }
  EXPECT_EQ(messages.at(-12), "Falscher Code");
  EXPECT_EQ(messages.at(-27), "App gesperrt");
  EXPECT_EQ(messages.at(-8), "");
  // Without a translation the key stands for itself.
  EXPECT_EQ(messages.at(-1), "internal_client_error");
  EXPECT_EQ(messages.at(-3), "Incorrect password. Please try again");
  EXPECT_EQ(messages.at(-23), "server_conn_failed");
}

TEST(ZLMHelperFunctions, DeleteUserDefaultsClearsOnlyTheStandardDomain) {
  test::TestEnvironment env;
  auto standard = env.defaults->standard();
  standard->setObject("zelmorUrlSwitch", true);
  standard->setObject("publicKey", "abc");
  // The pairing marker lives in this separate suite. Clearing the standard domain must not reach
  // it, or the device would lose its pairing.
  auto sdk = env.defaults->suite(env.env().deployment().sdkBundleIdentifier);
  sdk->setObject("ZLMactivated", "ZLMactivated");
  ZLMHelperFunctions::deleteUserDefaults();
  EXPECT_FALSE(standard->objectForKey("zelmorUrlSwitch"));
  EXPECT_FALSE(standard->objectForKey("publicKey"));
  EXPECT_TRUE(sdk->objectForKey("ZLMactivated"));
}

TEST(ZLMHelperFunctions, LogosFolderPathIsNotCreated) {
  test::TestEnvironment env;
  const auto path = ZLMHelperFunctions::logosFolderPath();
  // Only the path is built, so whoever writes a logo has to create the folder first.
  EXPECT_EQ(path, (env.roots().documents() / "logos").string());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ZLMHelperFunctions, ImageWithColorIsOnePointAtTheScreensScale) {
  test::TestEnvironment env;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double scale;
    platform::Color color;
    double imageScale;
    size_t side;  // pixels per side
    std::array<uint8_t, 4> pixel;
  };
  const Case cases[] = {
      {"cyan at 2x", 2, {0, 1, 1, 1}, 2, 2, {0, 255, 255, 255}},
      {"3x", 3, {1, 0, 0, 1}, 3, 3, {255, 0, 0, 255}},
      {"1x", 1, {0, 0, 1, 1}, 1, 1, {0, 0, 255, 255}},
      {"a fractional scale rounds the pixels up", 2.5, {0, 0, 0, 1}, 2.5, 3, {0, 0, 0, 255}},
      {"alpha is not premultiplied", 2, {1, 0.5, 0.2, 0.5}, 2, 2, {255, 128, 51, 128}},
      {"clear", 1, {0, 0, 0, 0}, 1, 1, {0, 0, 0, 0}},
      {"components outside 0 to 1", 1, {-0.5, 1.5, nan, 2}, 1, 1, {0, 255, 0, 255}},
      {"no scale counts as 1", 0, {0, 1, 0, 1}, 1, 1, {0, 255, 0, 255}},
      {"a negative scale counts as 1", -2, {0, 1, 0, 1}, 1, 1, {0, 255, 0, 255}},
      {"a scale that is not a number counts as 1", nan, {0, 1, 0, 1}, 1, 1, {0, 255, 0, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.device->setScreenScale(c.scale);
    const platform::Image image = ZLMHelperFunctions::imageWithColor(c.color);
    EXPECT_EQ(image.size, (platform::Size{1, 1}));
    EXPECT_EQ(image.scale, c.imageScale);
    EXPECT_EQ(image.pixelWidth, c.side);
    EXPECT_EQ(image.pixelHeight, c.side);
    ASSERT_EQ(image.pixels.size(), c.side * c.side * 4);
    for (size_t at = 0; at < image.pixels.size(); at += 4) {
      EXPECT_TRUE(std::equal(c.pixel.begin(), c.pixel.end(), image.pixels.begin() + at))
          << "pixel " << at / 4;
    }
  }
}

// Collects the answers of the push-permission test and whether any came on the main queue.
class Answers {
 public:
  // The callback captures this, so the collector must outlive every answer still on its way.
  std::function<void(bool)> completion() {
    return [this](bool enabled) {
      std::lock_guard lock(mutex_);
      values_.push_back(enabled);
      onMain_ = onMain_ || platform::isMainThread();
      cv_.notify_all();
    };
  }
  // Waits for `n` answers, then until the queues that answer have nothing left, so that an
  // extra answer would be in too.
  bool waitFor(size_t n) {
    std::unique_lock lock(mutex_);
    // The predicate also covers answers that came before the wait began. The limit turns a lost
    // answer into a false result in place of a hang.
    const bool got = cv_.wait_for(lock, 10s, [&] { return values_.size() >= n; });
    // Released before draining, because a late answer needs this mutex; holding it would block the
    // queue being drained.
    lock.unlock();
    test::drainPlatformQueues();
    return got;
  }
  std::vector<bool> values() {
    std::lock_guard lock(mutex_);
    return values_;
  }
  bool anyOnMain() {
    std::lock_guard lock(mutex_);
    return onMain_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<bool> values_;
  bool onMain_ = false;
};

TEST(ZLMHelperFunctions, PushPermissionByPlatformGeneration) {
  test::TestEnvironment env;
  using P = platform::PushPermissionProvider;
  const struct {
    const char* version;
    bool registered;
    int status;
    bool expected;
  } cases[] = {
      // Below 10 the registration alone decides, whatever the authorisation.
      {"9.3", true, P::kDenied, true},
      {"9.3", false, P::kAuthorized, false},
      {"8", true, P::kNotDetermined, true},
      {"9.99", true, P::kDenied, true},
      {"", true, P::kDenied, true},
      // From 10 on: registered and not denied.
      {"10", true, P::kDenied, false},
      {"10.0", true, P::kNotDetermined, true},
      {"10.3.1", true, P::kAuthorized, true},
      {"12", false, P::kAuthorized, false},
      {"16.4", true, P::kDenied, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + (c.registered ? " registered" : " unregistered") +
                 " status " + std::to_string(c.status));
    env.device->setPlatformGeneration(c.version);
    env.push->setRegistered(c.registered);
    env.push->setAuthorizationStatus(c.status);
    Answers answers;
    ZLMHelperFunctions::isPushNotificationEnabled(answers.completion());
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_EQ(answers.values(), std::vector<bool>{c.expected});
    EXPECT_FALSE(answers.anyOnMain());
  }
}

// The answer arrives once per call, never on the main queue or the caller's thread, when many
// threads ask at once. The callers stay alive until every answer is in, so no thread id can be
// reused by a queue thread in between.
TEST(ZLMHelperFunctions, PushPermissionFromManyThreads) {
  test::TestEnvironment env;
  env.push->setRegistered(true);
  env.push->setAuthorizationStatus(platform::PushPermissionProvider::kAuthorized);
  constexpr int kThreads = 8;
  constexpr int kCalls = 40;
  for (const char* version : {"9.0", "12"}) {
    SCOPED_TRACE(version);
    env.device->setPlatformGeneration(version);
    Answers answers;
    std::atomic<int> onCallerThread{0};
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        const auto caller = std::this_thread::get_id();
        for (int i = 0; i < kCalls; ++i) {
          ZLMHelperFunctions::isPushNotificationEnabled(
              [&, caller, record = answers.completion()](bool enabled) {
                if (std::this_thread::get_id() == caller) ++onCallerThread;
                record(enabled);
              });
        }
        released.wait();
      });
    }
    const bool all = answers.waitFor(kThreads * kCalls);
    release.set_value();
    for (auto& t : threads) t.join();
    ASSERT_TRUE(all);
    EXPECT_EQ(answers.values(), std::vector<bool>(kThreads * kCalls, true));
    EXPECT_FALSE(answers.anyOnMain());
    EXPECT_EQ(onCallerThread.load(), 0);
  }
}

// A host provider that answers on the main queue, twice: the test still answers once, off the
// main queue, and read the registration on the main queue.
class MainQueuePush final : public platform::PushPermissionProvider {
 public:
  bool isRegisteredForRemoteNotifications() override {
    readOnMain.store(platform::isMainThread());
    return true;
  }
  void getNotificationSettings(std::function<void(int)> done) override {
    // The callback is copied into the task because this method may return before the task runs. It
    // answers authorised, then denied: if the second answer got through, a false would follow the
    // true.
    platform::Environment::shared().mainQueue()->async([done] {
      done(kAuthorized);
      done(kDenied);
    });
  }
  // Atomic because the provider may be asked on the main queue while the test reads the flag from
  // its own thread.
  std::atomic<bool> readOnMain{false};
};

TEST(ZLMHelperFunctions, PushPermissionAnswersOnceOffMainWhateverTheProvider) {
  test::TestEnvironment env;
  auto provider = std::make_shared<MainQueuePush>();
  env.env().setPushPermission(provider);
  env.device->setPlatformGeneration("11.2");
  Answers answers;
  ZLMHelperFunctions::isPushNotificationEnabled(answers.completion());
  ASSERT_TRUE(answers.waitFor(1));
  EXPECT_EQ(answers.values(), std::vector<bool>{true});
  EXPECT_FALSE(answers.anyOnMain());
  EXPECT_TRUE(provider->readOnMain.load());
}

}  // namespace
}  // namespace zlm
