/*
 * Runs the Linux-side platform providers against real temporary folders, environment variables and
 * in-memory stores, and checks what they report back. Persistence is tested by building a second
 * provider over the same container folder: whatever it sees must have come from disk, and deleting
 * the folder stands for removing the app. The file-backed defaults are also driven through hostile
 * names, invalid text, blocked writes and damaged files. The remaining tests cover the locale
 * variables, string lookup, an unavailable store and the lifetime of notification observers.
 */
#include "zelmor/platform/Providers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "support/TestEnvironment.h"
#include "zelmor/platform/NotificationCenter.h"
#include "zelmor/platform/UserDefaults.h"

namespace zlm::platform {
namespace {

TEST(LinuxDevice, IdentifierForVendorLastsUntilTheContainerIsDeleted) {
  test::TempDir dir;
  const auto container = dir.path() / "container";
  // The 4 that opens the third group and the 8, 9, A or B that opens the fourth are the version
  // and variant marks of a random UUID. Lower-case hex does not match.
  const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");

  // The device is a temporary, so the identifier cannot survive in the object. The equal value
  // below has to come from the container, and the different one after the deletion shows that
  // nothing outside the container keeps it.
  const auto first = LinuxDevice(container).identifierForVendor();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::regex_match(*first, uuid)) << *first;
  EXPECT_EQ(LinuxDevice(container).identifierForVendor(), first);  // a new process, same device

  std::filesystem::remove_all(container);  // the app is deleted and installed again
  const auto renewed = LinuxDevice(container).identifierForVendor();
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, *first);
}

// The values differ from machine to machine, so the test can ask no more than that they are not
// empty.
TEST(LinuxDevice, ReportsTheMachine) {
  test::TempDir dir;
  LinuxDevice device(dir.path());
  EXPECT_FALSE(device.modelIdentifier().empty());
  EXPECT_FALSE(device.name().empty());
  EXPECT_FALSE(device.systemVersion().empty());
}

// The distribution's VERSION_ID, in each quoting that os-release(5) allows; without one the
// kernel's release, as uname(1) gives it. Whatever it is, the platform generation is the current.
TEST(LinuxDevice, SystemVersionIsTheDistributionsVersion) {
  test::TempDir dir;
  const struct {
    const char* file;
    std::optional<std::string> version;  // none: the kernel's release
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n", "12"},
      {"ID=rhel\nVERSION_ID=\"9.3\"\r\n", "9.3"},
      {"ID=alpine\nVERSION_ID=3.18.4\n", "3.18.4"},
      {"VERSION_ID='7'\nVERSION=\"7 (Core)\"\n", "7"},
      {"ID=arch\nBUILD_ID=rolling\n", std::nullopt},
      {"VERSION_ID=\"\"\n", std::nullopt},
  };
  // The output of uname keeps its trailing newline, which is why the comparisons below add one to
  // the device's answer.
  const std::string kernel = test::run("uname -r");
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The counter gives each case a release file of its own.
    const auto release = test::writeFile(dir.path(), "os-release-" + std::to_string(i++), c.file);
    LinuxDevice device(dir.path() / "container", release);
    // With a version the texts must match exactly: the RHEL case ends its line in CRLF and must
    // still give 9.3, with no quote or carriage return left. An empty VERSION_ID counts as a
    // missing one and gives the kernel's release.
    EXPECT_EQ(device.systemVersion() + (c.version ? "" : "\n"), c.version.value_or(kernel));
    // Only reported: the library follows the current platform generation on every Linux.
    EXPECT_EQ(device.platformGeneration(), kCurrentPlatformGeneration);
  }
  // A release file that does not exist is no error either; it ends in the same fallback.
  LinuxDevice none(dir.path() / "container", dir.path() / "absent");
  EXPECT_EQ(none.systemVersion() + "\n", kernel);
}

TEST(PosixLocale, ReadsTheLocaleVariables) {
  struct Case {
    const char* lcAll;
    const char* lang;
    const char* language;
    std::vector<std::string> preferred;
    std::optional<std::string> country;
  };
  // An empty variable counts as unset, so LANG decides in the first row. In the second LC_ALL wins
  // over LANG, and de_CH.UTF-8@euro loses its codeset and modifier to become de-CH. The C locale
  // reads as English without a country. In the last row LANGUAGE orders the languages, es-ES
  // first, while the country stays BR, from LANG.
  const Case cases[] = {
      {"", "en_US.UTF-8", "", {"en-US"}, "US"},
      {"de_CH.UTF-8@euro", "en_US.UTF-8", "", {"de-CH"}, "CH"},
      {"", "fr", "", {"fr"}, std::nullopt},
      {"", "C.UTF-8", "", {"en"}, std::nullopt},
      {"", "pt_BR.UTF-8", "es_ES:pt_BR", {"es-ES", "pt-BR"}, "BR"},
  };
  for (const auto& c : cases) {
    ::setenv("LC_ALL", c.lcAll, 1);
    ::setenv("LANG", c.lang, 1);
    ::setenv("LANGUAGE", c.language, 1);
    ::unsetenv("LC_MESSAGES");
    // Built after the variables are set, so the test holds whether they are read on construction
    // or on each call.
    PosixLocale locale;
    EXPECT_EQ(locale.preferredLanguages(), c.preferred) << c.lang;
    EXPECT_EQ(locale.countryCode(), c.country) << c.lang;
  }
}

TEST(LocalizedStrings, FallsBackToTheValueThenTheKey) {
  LocalizedStrings strings(
      std::map<std::string, std::string>{{"notification_confirm", "Bestätigen"}});
  EXPECT_EQ(strings.localizedString("notification_confirm"), "Bestätigen");
  EXPECT_EQ(strings.localizedString("notification_deny"), "notification_deny");
  EXPECT_EQ(strings.localizedString("notification_deny", "Deny"), "Deny");

  // Without a table, as a host makes one: every compiler must accept the default constructor.
  const LocalizedStrings none;
  EXPECT_EQ(none.localizedString("notification_confirm"), "notification_confirm");
  EXPECT_EQ(none.localizedString("notification_confirm", "Confirm"), "Confirm");
}

TEST(FileUserDefaults, ValuesSurviveANewProviderAndFollowTheContainer) {
  test::TempDir dir;
  const auto container = dir.path() / "container";
  {
    FileUserDefaultsProvider provider(container);
    auto suite = provider.suite("com.zelmor.sdk");
    suite->setObject("ZLMactivated", "ZLMactivated");
    suite->setObject("ZLMappDisabled", 1);
    // The same key as in the suite, with another value: the two domains must not share storage.
    provider.standard()->setObject("ZLMactivated", "elsewhere");
    EXPECT_TRUE(suite->synchronize());
  }
  FileUserDefaultsProvider reopened(container);
  auto suite = reopened.suite("com.zelmor.sdk");
  EXPECT_EQ(suite->objectForKey("ZLMactivated"), nlohmann::ordered_json("ZLMactivated"));
  EXPECT_EQ(suite->objectForKey("ZLMappDisabled"), nlohmann::ordered_json(1));
  EXPECT_EQ(reopened.standard()->objectForKey("ZLMactivated"), nlohmann::ordered_json("elsewhere"));
  // No synchronize follows, yet a new provider must already miss the key, so a removal reaches the
  // disk by itself.
  suite->removeObject("ZLMappDisabled");
  EXPECT_FALSE(
      FileUserDefaultsProvider(container).suite("com.zelmor.sdk")->objectForKey("ZLMappDisabled"));

  std::filesystem::remove_all(container);
  EXPECT_FALSE(
      FileUserDefaultsProvider(container).suite("com.zelmor.sdk")->objectForKey("ZLMactivated"));
}

TEST(FileUserDefaults, SuiteNamesStayInsideTheFolder) {
  test::TempDir dir;
  const auto container = dir.path() / "container";
  FileUserDefaultsProvider provider(container);
  for (const char* name : {"../../escape", "/etc/passwd", "..", "a/b", "standard"}) {
    provider.suite(name)->setObject("k", name);
  }
  provider.standard()->setObject("k", "standard domain");
  // The walk starts above the container, so it also finds a file that climbed out of Preferences,
  // such as container/escape, or one put in a subfolder by a/b.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(entry.path().parent_path(), container / "Library" / "Preferences") << entry.path();
    }
  }
  FileUserDefaultsProvider again(container);
  // Every suite stored its own name as the value, so two names mapped to one file would show up
  // here. A suite called standard is not the standard domain.
  EXPECT_EQ(again.suite("standard")->objectForKey("k"), nlohmann::ordered_json("standard"));
  EXPECT_EQ(again.standard()->objectForKey("k"), nlohmann::ordered_json("standard domain"));
  EXPECT_EQ(again.suite("../../escape")->objectForKey("k"), nlohmann::ordered_json("../../escape"));
}

TEST(FileUserDefaults, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  test::TempDir dir;
  const auto container = dir.path() / "container";
  {
    FileUserDefaultsProvider provider(container);
    auto suite = provider.suite("com.zelmor.sdk");
    // Neither byte is valid UTF-8 where it stands, and each must come back as one U+FFFD. By
    // default nlohmann::json throws when it serialises such text.
    suite->setObject("name", "caf\xe9 \xff");
    // A lead byte without its continuation, placed inside an array: the replacement has to reach
    // nested values too.
    suite->setObject("list", nlohmann::ordered_json::array({"\xc3", 1}));
    // The suite still writes: nothing it holds keeps it from serialising.
    suite->setObject("ZLMappDisabled", 1);
    EXPECT_TRUE(suite->synchronize());
    suite->removeObject("list");
    EXPECT_TRUE(suite->synchronize());
  }
  auto reopened = FileUserDefaultsProvider(container).suite("com.zelmor.sdk");
  EXPECT_EQ(reopened->objectForKey("name"), nlohmann::ordered_json("caf\uFFFD \uFFFD"));
  EXPECT_EQ(reopened->objectForKey("list"), std::nullopt);
  EXPECT_EQ(reopened->objectForKey("ZLMappDisabled"), nlohmann::ordered_json(1));
}

TEST(FileUserDefaults, AChangeThatCannotBeWrittenIsNotKept) {
  test::TempDir dir;
  const auto container = dir.path() / "container";
  FileUserDefaultsProvider provider(container);
  auto suite = provider.suite("s");
  suite->setObject("kept", 1);
  // A folder where the suite's file goes: no write can replace it.
  const auto file = container / "Library" / "Preferences" / "s.json";
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "blocker");
  suite->setObject("lost", 2);
  suite->removeObject("kept");
  // A failed write is rolled back in memory: the new key is absent, and the removed one is still
  // there, even after removeAll.
  EXPECT_EQ(suite->objectForKey("lost"), std::nullopt);
  EXPECT_EQ(suite->objectForKey("kept"), nlohmann::ordered_json(1));
  suite->removeAll();
  EXPECT_EQ(suite->objectForKey("kept"), nlohmann::ordered_json(1));
  EXPECT_FALSE(suite->synchronize());
  // Once the file can be written again, so can the suite.
  std::filesystem::remove_all(file);
  suite->setObject("back", 3);
  EXPECT_EQ(FileUserDefaultsProvider(container).suite("s")->objectForKey("back"),
            nlohmann::ordered_json(3));
  // The file holding this key was deleted above, so its return shows that a write stores the whole
  // suite from memory, not just the changed key.
  EXPECT_EQ(FileUserDefaultsProvider(container).suite("s")->objectForKey("kept"),
            nlohmann::ordered_json(1));
}

TEST(FileUserDefaults, AFileNestedTooDeepIsReadLikeADamagedOne) {
  test::TempDir dir;
  const auto container = dir.path() / "container";
  const auto folder = container / "Library" / "Preferences";
  // Writes one value so that the suite's real file name can be read from the folder instead of
  // being assumed here.
  FileUserDefaultsProvider(container).suite("com.zelmor.sdk")->setObject("ZLMactivated", "x");
  ASSERT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
  const auto file = std::filesystem::directory_iterator(folder)->path();
  // The first text is closed properly and fails by depth alone; the second breaks off after a
  // colon. Both put a good key first, which must be dropped as well: a file is read whole or not
  // at all.
  for (const std::string& text :
       {std::string(R"({"ZLMactivated":"ZLMactivated","deep":)") + test::nestedJson() + "}",
        std::string(R"({"ZLMactivated":"ZLMactivated","bad":)")}) {
    // Cut short to keep the deeply nested text out of failure messages.
    SCOPED_TRACE(text.substr(0, 40));
    test::writeFile(folder, file.filename(), text);
    FileUserDefaultsProvider provider(container);
    auto suite = provider.suite("com.zelmor.sdk");
    EXPECT_EQ(suite->objectForKey("ZLMactivated"), std::nullopt);
    EXPECT_EQ(suite->objectForKey("deep"), std::nullopt);
    // The suite starts empty and its next write replaces the file.
    suite->setObject("ZLMappDisabled", 1);
    EXPECT_TRUE(suite->synchronize());
    EXPECT_EQ(
        FileUserDefaultsProvider(container).suite("com.zelmor.sdk")->objectForKey("ZLMappDisabled"),
        nlohmann::ordered_json(1));
  }
}

TEST(UserDefaults, UnavailableStoreDropsWritesAndReadsNothing) {
  MemoryUserDefaultsProvider provider;
  auto suite = provider.suite("s");
  suite->setObject("ZLMValue", "ZLMValue");
  suite->setUnavailable(true);
  EXPECT_FALSE(suite->objectForKey("ZLMValue"));
  suite->setObject("other", 1);
  EXPECT_FALSE(suite->synchronize());
  suite->setUnavailable(false);
  // The value from before the outage is back, while the write made during it was dropped, not
  // queued.
  EXPECT_EQ(suite->objectForKey("ZLMValue"), nlohmann::ordered_json("ZLMValue"));
  EXPECT_FALSE(suite->objectForKey("other"));
  EXPECT_EQ(provider.suite("s"), suite);  // one object per name
}

TEST(NotificationCenter, DeliversByNameUntilRemoved) {
  NotificationCenter center;
  std::vector<std::string> got;
  const auto token = center.addObserver("pairingPushReceived", [&](const auto& info) {
    got.push_back(info.value("session_id", ""));
  });
  center.addObserver("other", [&](const auto&) { got.push_back("other"); });
  center.post("pairingPushReceived", {{"session_id", "s1"}});
  center.removeObserver(token);
  center.post("pairingPushReceived", {{"session_id", "s2"}});
  EXPECT_EQ(got, std::vector<std::string>{"s1"});
}

TEST(NotificationCenter, ObserverMayRemoveItselfWhileBeingCalled) {
  NotificationCenter center;
  int calls = 0;
  // The handler captures this variable by reference because its value is known only once
  // addObserver has returned. Removal then happens inside post, so delivery must tolerate its
  // observers changing under it; the second post must find nobody.
  NotificationCenter::Token token = 0;
  token = center.addObserver("n", [&](const auto&) {
    ++calls;
    center.removeObserver(token);
  });
  center.post("n");
  center.post("n");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zlm::platform
