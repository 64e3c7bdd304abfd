/*
 * Checks the keychain wrapper that stores strings by name, over a keychain kept in files. Values
 * go in through saveValue and come back through loadValueForKey, or through loadDeviceFp, which
 * also carries a status. Switches on env_.keychain make it refuse calls, and a new FileKeychain
 * over the same folder plays the next launch. The tests keep three outcomes apart: a missing item
 * is silent, a refused read gives "error" and a log line, and a damaged item gives no value but a
 * status of its own.
 */
#include "Security/ZLMBriskKeychain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Platform/AtomicFile.h"
#include "support/TestEnvironment.h"

namespace zlm {
namespace {

class ZLMBriskKeychainTest : public ::testing::Test {
 protected:
  std::vector<std::string> records() { return test::readLogRecords(env_.logFolder()); }

  // The bytes of the item as the keychain itself holds them.
  std::optional<std::string> raw(const std::string& name) {
    // Goes past the wrapper and its text handling, with the name as both service and account, as
    // the wrapper's query has it. Any status but success becomes nullopt.
    SecretBytes value;
    if (env_.keychain->copyGenericPassword(name, name, &value) != platform::kKeychainSuccess) {
      return std::nullopt;
    }
    return std::string(value.begin(), value.end());
  }

  test::TestEnvironment env_;
};

TEST_F(ZLMBriskKeychainTest, QueryNamesTheItemByServiceAndAccount) {
  // The comparison is on the dumped text, so the order of the members counts too.
  EXPECT_EQ(ZLMBriskKeychain::getKeychainQuery("kcaaaaa").dump(),
            R"({"class":"genp","svce":"kcaaaaa","acct":"kcaaaaa"})");
}

TEST_F(ZLMBriskKeychainTest, SavesReplacesLoadsAndDeletes) {
  EXPECT_EQ(ZLMBriskKeychain::loadValueForKey("name"), std::nullopt);
  // Deleting what is not there returns false, the same answer as a failed delete.
  EXPECT_FALSE(ZLMBriskKeychain::deleteValueForKey("name"));

  // Each value replaces the one before without a delete. The empty string must load as an empty
  // value, not as a missing one, and the third mixes characters of two, three and four bytes.
  const std::string values[] = {"first", "", "zw\xC3\xB6lf \xE2\x82\xAC \xF0\x9F\x94\x91", "last"};
  for (const auto& value : values) {
    EXPECT_TRUE(ZLMBriskKeychain::saveValue(value, "name"));
    EXPECT_EQ(ZLMBriskKeychain::loadValueForKey("name"), value);
    EXPECT_EQ(raw("name"), value);  // stored as its UTF-8 bytes
  }
  EXPECT_TRUE(ZLMBriskKeychain::deleteValueForKey("name"));
  EXPECT_EQ(ZLMBriskKeychain::loadValueForKey("name"), std::nullopt);
  EXPECT_FALSE(ZLMBriskKeychain::deleteValueForKey("name"));
  // Missing items and their deletion are silent.
  EXPECT_TRUE(records().empty());
}

TEST_F(ZLMBriskKeychainTest, BytesThatAreNotUtf8ReadAsNone) {
  // Four ways to break UTF-8: a byte that never occurs, a sequence cut short, an overlong form and
  // half a surrogate pair.
  for (const std::string bad : {"\xFF", "ab\xC3", "\xC0\xAF", "\xED\xA0\x80"}) {
    // Clears the item of the round before, so the add meets a free name; in the first round there
    // is nothing to delete and the result is ignored.
    env_.keychain->deleteGenericPassword("name", "name");
    ASSERT_EQ(
        env_.keychain->addGenericPassword("name", "name", {bad.begin(), bad.end()},
                                          platform::Accessibility::kAfterFirstUnlockThisDeviceOnly),
        platform::kKeychainSuccess);
    EXPECT_EQ(ZLMBriskKeychain::loadValueForKey("name"), std::nullopt);
    EXPECT_EQ(ZLMBriskKeychain::loadDeviceFp().value(), std::nullopt);
  }
  EXPECT_TRUE(records().empty());
}

TEST_F(ZLMBriskKeychainTest, RefusedReadsGiveTheSentinelAndALogLine) {
  ASSERT_TRUE(ZLMBriskKeychain::saveValue("value", "name"));
  ASSERT_TRUE(ZLMBriskKeychain::saveValue("fingerprint", "kcaaaaa"));
  struct Case {
    const char* name;
    // A pointer to the setter lets one loop body drive either switch on and off again.
    void (platform::Keychain::*flip)(bool);
    int32_t status;
  };
  const Case cases[] = {
      {"locked", &platform::Keychain::setLocked, -25308},
      {"no entitlement", &platform::Keychain::setMissingEntitlement, -34018},
  };
  // readLogRecords returns everything logged so far, so this marks where a round's own two records
  // begin, one for each refused read.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ((*env_.keychain).*c.flip)(true);
    // A refused read must not look like a missing item, so the text is "error" here, not nullopt.
    // The fingerprint read has no such text: its value stays empty and the status tells the
    // reason.
    EXPECT_EQ(ZLMBriskKeychain::loadValueForKey("name"), "error");
    const ZLMKeychainResponse fp = ZLMBriskKeychain::loadDeviceFp();
    EXPECT_EQ(fp.valueStatus(), c.status);
    EXPECT_EQ(fp.value(), std::nullopt);
    ((*env_.keychain).*c.flip)(false);

    const auto lines = records();
    ASSERT_EQ(lines.size(), seen + 2);
    const std::string args = "args: \"error=" + std::to_string(c.status) + "\"";
    EXPECT_NE(lines[seen].find("log_level=\"ERROR\""), std::string::npos) << lines[seen];
    // The description keeps its trailing blank.
    EXPECT_NE(lines[seen].find("description=Error in [loadValueForKey:]  " + args),
              std::string::npos)
        << lines[seen];
    EXPECT_NE(lines[seen + 1].find("description=Error in [loadDeviceFp:]  " + args),
              std::string::npos)
        << lines[seen + 1];
    seen = lines.size();
  }
  // With both switches off the item reads as before: refusals did not touch it.
  EXPECT_EQ(ZLMBriskKeychain::loadValueForKey("name"), "value");
}

TEST_F(ZLMBriskKeychainTest, FingerprintReadReportsItsStatus) {
  ZLMKeychainResponse fresh;
  // -1 marks a response no read has filled in, distinct from 0 for success and -25300 for a
  // missing item.
  EXPECT_EQ(fresh.valueStatus(), -1);
  EXPECT_EQ(fresh.value(), std::nullopt);

  const ZLMKeychainResponse missing = ZLMBriskKeychain::loadDeviceFp();
  EXPECT_EQ(missing.valueStatus(), -25300);
  EXPECT_EQ(missing.value(), std::nullopt);
  EXPECT_TRUE(records().empty());

  ASSERT_TRUE(ZLMBriskKeychain::saveValue("abcDEF0123456789wxyz", "kcaaaaa"));
  const ZLMKeychainResponse found = ZLMBriskKeychain::loadDeviceFp();
  EXPECT_EQ(found.valueStatus(), 0);
  EXPECT_EQ(found.value(), "abcDEF0123456789wxyz");

  // A damaged item is a failure of its own, logged, unlike a missing one. The damage shows at
  // the next launch: a keychain keeps what it wrote itself.
  for (const auto& entry : std::filesystem::directory_iterator(env_.roots().keychainFolder)) {
    test::writeFile(entry.path().parent_path(), entry.path().filename().string(), "damaged");
  }
  env_.env().setKeychain(std::make_shared<platform::FileKeychain>(env_.roots().keychainFolder));
  const ZLMKeychainResponse damaged = ZLMBriskKeychain::loadDeviceFp();
  EXPECT_EQ(damaged.valueStatus(), -36);
  EXPECT_EQ(damaged.value(), std::nullopt);
  const auto lines = records();
  // One record in all: neither the missing item nor the successful read before it logged anything.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Error in [loadDeviceFp:]  args: \"error=-36\""), std::string::npos);
}

TEST_F(ZLMBriskKeychainTest, ADamagedItemReadsAsDamagedUntilASaveReplacesIt) {
  ASSERT_TRUE(ZLMBriskKeychain::saveValue("0000000000000029", "kcccccc"));
  // Only one item has been saved, so the first entry of the folder is its file. The path is copied
  // because the iterator is a temporary.
  const auto file = std::filesystem::directory_iterator(env_.roots().keychainFolder)->path();
  test::writeFile(file.parent_path(), file.filename().string(), "{\"identity\":");
  env_.env().setKeychain(std::make_shared<platform::FileKeychain>(env_.roots().keychainFolder));

  // Reads keep failing and change nothing.
  for (int i = 0; i < 2; ++i) {
    // The value alone looks like that of a missing item; itemStatus is what tells damage from
    // absence.
    EXPECT_EQ(ZLMBriskKeychain::loadValueForKey("kcccccc"), std::nullopt);
    EXPECT_EQ(ZLMBriskKeychain::itemStatus("kcccccc"), platform::kKeychainIO);
  }
  // The broken bytes are still there, so reading neither repairs nor removes the file.
  EXPECT_EQ(platform::AtomicFile::read(file), "{\"identity\":");
  // A save replaces the damaged record, and the item works again.
  EXPECT_TRUE(ZLMBriskKeychain::saveValue("000000000000002a", "kcccccc"));
  EXPECT_EQ(ZLMBriskKeychain::loadValueForKey("kcccccc"), "000000000000002a");
  // Another keychain over the folder shows that the repaired record reached the disk, not just the
  // memory of the one that wrote it.
  env_.env().setKeychain(std::make_shared<platform::FileKeychain>(env_.roots().keychainFolder));
  EXPECT_EQ(ZLMBriskKeychain::loadValueForKey("kcccccc"), "000000000000002a");
}

TEST_F(ZLMBriskKeychainTest, FailedSaveKeepsTheOldValue) {
  ASSERT_TRUE(ZLMBriskKeychain::saveValue("old", "name"));
  env_.keychain->setFailWrites(true);
  EXPECT_FALSE(ZLMBriskKeychain::saveValue("new", "name"));
  // This name has no item, so the failure is that of a first add; the line above fails in
  // replacing one.
  EXPECT_FALSE(ZLMBriskKeychain::saveValue("new", "other"));
  EXPECT_FALSE(ZLMBriskKeychain::deleteValueForKey("name"));
  env_.keychain->setFailWrites(false);
  // Writes work again by now, so the refusal comes from the lock alone.
  env_.keychain->setLocked(true);
  EXPECT_FALSE(ZLMBriskKeychain::saveValue("new", "name"));
  env_.keychain->setLocked(false);
  EXPECT_EQ(ZLMBriskKeychain::loadValueForKey("name"), "old");
  EXPECT_EQ(ZLMBriskKeychain::loadValueForKey("other"), std::nullopt);
}

TEST_F(ZLMBriskKeychainTest, ValuesSurviveANewProcessAndAReinstall) {
  ASSERT_TRUE(ZLMBriskKeychain::saveValue("kept", "name"));
  // Removing the app's container plays the uninstall. The keychain folder has to lie outside it
  // for the value to be found again.
  std::filesystem::remove_all(env_.roots().appContainer);
  env_.env().setKeychain(std::make_shared<platform::FileKeychain>(env_.roots().keychainFolder));
  EXPECT_EQ(ZLMBriskKeychain::loadValueForKey("name"), "kept");
}

TEST_F(ZLMBriskKeychainTest, ConcurrentReadersNeverFindAnItemMissingWhileItIsReplaced) {
  // Saved before any thread starts, so there is no moment at which a reader may rightly find
  // nothing.
  ASSERT_TRUE(ZLMBriskKeychain::saveValue("w0-0", "shared"));
  std::atomic<bool> done{false};
  std::atomic<int> missing{0}, reads{0}, failedSaves{0};
  std::vector<std::thread> writers, readers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 100; ++i) {
        const std::string value = "w" + std::to_string(w) + "-" + std::to_string(i);
        if (!ZLMBriskKeychain::saveValue(value, "shared")) ++failedSaves;
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const auto value = ZLMBriskKeychain::loadValueForKey("shared");
        // Each value written begins with 'w', so this also counts the "error" of a refused read,
        // not just an absent or empty value.
        if (!value || value->empty() || (*value)[0] != 'w') ++missing;
        ++reads;
      }
    });
  }
  // The writers are joined first and done is set after them; joining the readers before that would
  // wait forever, as they loop until done.
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(failedSaves.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

TEST_F(ZLMBriskKeychainTest, ConcurrentFirstSavesOfOneNameAllSucceed) {
  // Racing adds of a name with no item: the losers replace the winner's value instead of failing.
  for (int round = 0; round < 20; ++round) {
    // A new name each round, so every round again starts with no item and the four threads compete
    // for the first add.
    const std::string name = "race" + std::to_string(round);
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        if (!ZLMBriskKeychain::saveValue(std::to_string(t), name)) ++failed;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    // Which thread's value stays depends on timing, so only its presence is checked.
    EXPECT_TRUE(ZLMBriskKeychain::loadValueForKey(name).has_value());
  }
}

}  // namespace
}  // namespace zlm
