#include "Other/ZLMLogFiles.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>

#include "Other/ZLMLogger.h"
#include "Security/ZLMSecurity.h"
#include "Utilities/ZLMDefaults.h"
#include "support/TestEnvironment.h"

namespace zlm {
namespace {

namespace fs = std::filesystem;
using platform::WallTime;

// A file of exactly this size still takes a record; only a bigger one counts as full.
constexpr uintmax_t kLimit = ZLMLogFiles::kMaxFileSize;

uintmax_t sizeOf(const fs::path& p) {
  std::error_code ec;
  // With an error code passed in, a missing file does not throw. The returned number is then no
  // size, so it is replaced by 0.
  auto s = fs::file_size(p, ec);
  return ec ? 0 : s;
}

// A file of whole lines: `size` bytes, the last a line feed.
void makeFile(const fs::path& p, uintmax_t size) {
  std::ofstream out(p, std::ios::binary);
  // The line feed is part of the size, hence size - 1 fill characters. The check for 0 keeps that
  // subtraction from wrapping round to a huge length.
  if (size > 0) out << std::string(size - 1, 'x') << '\n';
}

// Creation dates for the rotation rule, set per test instead of read from the file system.
class InjectedDates {
 public:
  // The reader keeps a pointer to this object and looks the date up on each call, so a later set()
  // takes effect at once. A name that was never set has no date.
  InjectedDates() {
    ZLMLogFiles::setCreationDateReaderForTesting(
        [this](const fs::path& p) -> std::optional<WallTime> {
          auto it = dates_.find(p.filename().string());
          if (it == dates_.end()) return std::nullopt;
          return it->second;
        });
  }
  // Left installed, the reader would point to a destroyed object and later tests would use it.
  ~InjectedDates() { ZLMLogFiles::setCreationDateReaderForTesting(nullptr); }
  void set(const std::string& name, int seconds) {
    dates_[name] = WallTime(std::chrono::seconds(seconds));
  }
  void clear() { dates_.clear(); }

 private:
  std::map<std::string, WallTime> dates_;
};

TEST(ZLMLogFiles, RotationStartingStates) {
  struct Case {
    const char* what;
    std::optional<uintmax_t> sizeA, sizeB;  // none: the file does not exist
    int dateA, dateB;
    const char* expectWritten;                // the file that receives the record
    std::optional<uintmax_t> afterA, afterB;  // sizes after one 10-byte record
  };
  // One byte over the limit, the smallest size at which a file counts as full.
  const uintmax_t big = kLimit + 1;
  // The file with the later creation date is the one in use, and B wins a tie. If that file is too
  // big, the other one starts afresh even if it has room: in "newer B too big" the 100 bytes of A
  // are dropped and only the 10-byte record remains. An older file that is too big changes
  // nothing.
  const Case cases[] = {
      {"fresh install", {}, {}, 0, 0, "application.acl", 10, {}},
      {"A only, small", 100, {}, 0, 0, "application.acl", 110, {}},
      {"A only, exactly at the limit", kLimit, {}, 0, 0, "application.acl", kLimit + 10, {}},
      {"A only, too big", big, {}, 0, 0, "application1.acl", big, 10},
      {"B only, small", {}, 100, 0, 0, "application1.acl", {}, 110},
      {"B only, too big", {}, big, 0, 0, "application.acl", 10, big},
      {"both small, B newer", 100, 200, 1, 2, "application1.acl", 100, 210},
      {"both small, A newer", 100, 200, 2, 1, "application.acl", 110, 200},
      {"both, equal dates: B counts as newer", 100, 200, 5, 5, "application1.acl", 100, 210},
      {"both, newer B too big: A starts afresh", 100, big, 1, 2, "application.acl", 10, big},
      {"both, newer A too big: B starts afresh", big, 100, 2, 1, "application1.acl", big, 10},
      {"both too big, A newer", big, big, 2, 1, "application1.acl", big, 10},
      {"older too big, newer small", big, 100, 1, 2, "application1.acl", big, 110},
  };
  for (const auto& c : cases) {
    // Built anew for each case, because files left from the case before would change the starting
    // state.
    test::TestEnvironment env;
    InjectedDates dates;
    const auto folder = env.logFolder();
    fs::create_directories(folder);
    if (c.sizeA) makeFile(folder / ZLMLogFiles::kFileA, *c.sizeA);
    if (c.sizeB) makeFile(folder / ZLMLogFiles::kFileB, *c.sizeB);
    dates.set(ZLMLogFiles::kFileA, c.dateA);
    dates.set(ZLMLogFiles::kFileB, c.dateB);

    ZLMLogFiles files;
    // A new object has no file yet and says so; a file must be picked before the first append.
    ASSERT_TRUE(files.needsNewFile());
    files.initTheRightLogFile();
    ASSERT_TRUE(files.append("0123456789")) << c.what;
    EXPECT_EQ(files.currentFilePath()->filename(), c.expectWritten) << c.what;
    const auto a = folder / ZLMLogFiles::kFileA, b = folder / ZLMLogFiles::kFileB;
    // A missing file and an empty one are different outcomes, and sizeOf gives 0 for both, so
    // existence is asked first.
    EXPECT_EQ(fs::exists(a) ? std::optional(sizeOf(a)) : std::nullopt, c.afterA) << c.what;
    EXPECT_EQ(fs::exists(b) ? std::optional(sizeOf(b)) : std::nullopt, c.afterB) << c.what;
  }
}

TEST(ZLMLogFiles, FileIsChosenAgainOnlyOnceItPassesTheLimit) {
  test::TestEnvironment env;
  const auto folder = env.logFolder();
  fs::create_directories(folder);
  makeFile(folder / ZLMLogFiles::kFileA, kLimit - 1);
  ZLMLogFiles files;
  files.initTheRightLogFile();
  ASSERT_TRUE(files.append("x"));  // exactly 1,048,576 bytes: still fine
  EXPECT_FALSE(files.needsNewFile());
  ASSERT_TRUE(files.append("y"));  // one more byte
  EXPECT_TRUE(files.needsNewFile());
  files.initTheRightLogFile();
  EXPECT_EQ(files.currentFilePath()->filename(), ZLMLogFiles::kFileB);
  // Moving on leaves the full file as it is; its records stay readable until its turn comes again.
  EXPECT_EQ(sizeOf(folder / ZLMLogFiles::kFileA), kLimit + 1);
}

TEST(ZLMLogFiles, RealCreationDatesRotateBetweenTheTwoFiles) {
  test::TestEnvironment env;
  const auto folder = env.logFolder();
  ZLMLogFiles files;
  // Three records make 900,000 bytes and stay below the limit; the fourth brings the file to
  // 1,200,000, so each file takes four.
  const std::string record(300'000, 'r');
  std::vector<std::string> written;
  for (int i = 0; i < 12; ++i) {
    // Asking comes before the append, so a record goes whole into one file, which may pass the
    // limit by less than one record.
    if (files.needsNewFile()) files.initTheRightLogFile();
    ASSERT_TRUE(files.append(record));
    written.push_back(files.currentFilePath()->filename());
  }
  // A fills (4 records pass the limit), then B, then A afresh, and so on.
  const std::vector<std::string> expected = {
      "application.acl",  "application.acl",  "application.acl",  "application.acl",
      "application1.acl", "application1.acl", "application1.acl", "application1.acl",
      "application.acl",  "application.acl",  "application.acl",  "application.acl"};
  EXPECT_EQ(written, expected);
  // Twelve records were written and eight are left: the first four went when A started afresh.
  EXPECT_EQ(sizeOf(folder / ZLMLogFiles::kFileA), 4 * record.size());
  EXPECT_EQ(sizeOf(folder / ZLMLogFiles::kFileB), 4 * record.size());
}

class GatherTest : public ::testing::Test {
 protected:
  test::TestEnvironment env_;

  std::optional<std::string> gather() {
    std::optional<std::string> text;
    int calls = 0;
    // The lambda writes to local variables by reference, so the completion has to run before this
    // call returns. The count checks that it ran exactly once.
    ZLMLogger::getLogsDataWithCompletion([&](std::optional<std::vector<uint8_t>> data) {
      ++calls;
      // Stays empty when no data is delivered, which keeps "no logs" apart from a text of length
      // zero.
      if (data) text = std::string(data->begin(), data->end());
    });
    EXPECT_EQ(calls, 1);
    return text;
  }
};

TEST_F(GatherTest, NoLogFileGivesNoneAndNoCopy) {
  fs::create_directories(env_.logFolder());
  ZLMLogFiles::setCreationDateReaderForTesting(nullptr);
  // The logger's own start creates file A; remove it to get a folder without logs.
  ZLMLogger::sharedInstance().eraseLogs();
  EXPECT_FALSE(gather());
  EXPECT_TRUE(fs::is_empty(env_.logFolder()));
}

TEST_F(GatherTest, UploadTextHoldsEveryRecordOlderFileFirstSeparatedByEmptyLines) {
  ZLM_LOG(ZLMLogLevelInfo, "T", "", "one");
  ZLM_LOG(ZLMLogLevelError, "T", "", "two");
  const auto records = test::readLogRecords(env_.logFolder());
  ASSERT_EQ(records.size(), 2u);
  const auto text = gather();
  ASSERT_TRUE(text);
  // A record ends in a line feed of its own and gets another in front of it. The text thus begins
  // with one, and two meet between the records to form the empty line.
  EXPECT_EQ(*text, "\n" + records[0] + "\n" + records[1]);
  EXPECT_NE(text->find("\n\n[ZLMC]"), std::string::npos);

  // The upload copy sits beside the log file.
  int copies = 0;
  for (const auto& e : fs::directory_iterator(env_.logFolder())) {
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test; the result adds 0 or 1.
    copies += e.path().filename().string().rfind("iOS_", 0) == 0;
  }
  EXPECT_EQ(copies, 1);
}

TEST_F(GatherTest, BothFilesOlderFirst) {
  InjectedDates dates;
  const auto folder = env_.logFolder();
  ZLM_LOG(ZLMLogLevelInfo, "T", "", "in-A");  // the logger opened file A at start
  // Make A look full so the next record moves to B, and B look newer.
  {
    std::ofstream grow(folder / ZLMLogFiles::kFileA, std::ios::app);
    // Line feeds take the file past the limit without adding anything that would read as a record.
    grow << std::string(kLimit, '\n');
  }
  // Fixed dates let the same two files be gathered in both orders: with 1 and 2 A is the older
  // file, and once A gets 3 it is B.
  dates.set(ZLMLogFiles::kFileA, 1);
  dates.set(ZLMLogFiles::kFileB, 2);
  ZLM_LOG(ZLMLogLevelInfo, "T", "", "in-B");
  ASSERT_TRUE(fs::exists(folder / ZLMLogFiles::kFileB));
  auto text = gather();
  ASSERT_TRUE(text);
  EXPECT_LT(text->find("description=in-A"), text->find("description=in-B"));
  // Swap the dates: B is now the older file.
  dates.set(ZLMLogFiles::kFileA, 3);
  text = gather();
  ASSERT_TRUE(text);
  EXPECT_GT(text->find("description=in-A"), text->find("description=in-B"));
}

TEST_F(GatherTest, AppDisabledKeepsOnlyErrorRecords) {
  ZLM_LOG(ZLMLogLevelInfo, "T", "", "info");
  ZLM_LOG(ZLMLogLevelWarning, "T", "", "warning");
  ZLM_LOG(ZLMLogLevelError, "T", "", "error");
  // The records are on disk before the flag is set, so the filter works while gathering, not while
  // writing. That is why the info record is back once the flag is removed.
  ZLMDefaults::setAppDisabled(1);
  auto text = gather();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("description=info"), std::string::npos);
  EXPECT_EQ(text->find("description=warning"), std::string::npos);
  EXPECT_NE(text->find("description=error"), std::string::npos);
  ZLMDefaults::removeAppDisabled();
  text = gather();
  EXPECT_NE(text->find("description=info"), std::string::npos);
}

TEST_F(GatherTest, UndecryptableAndShortLinesAreSkipped) {
  // Skipped lines leave no trace in the result, neither a separator nor a placeholder.
  EXPECT_EQ(ZLMLogger::decryptArrayOfLogs({"", "abc", "not base64 of a record!", "QUJD"}), "");
}

TEST_F(GatherTest, ErasingAfterAnUploadKeepsRecordsWrittenInBetween) {
  ZLM_LOG(ZLMLogLevelInfo, "T", "", "gathered-1");
  ZLM_LOG(ZLMLogLevelInfo, "T", "", "gathered-2");
  ASSERT_TRUE(gather());
  ZLM_LOG(ZLMLogLevelInfo, "T", "", "written-during-upload");
  // The record written after the gathering was not in the uploaded text, so deleting the whole
  // file here would lose it for good.
  ZLMLogger::sharedInstance().eraseGatheredLogs();
  auto remaining = test::readLogRecords(env_.logFolder());
  ASSERT_EQ(remaining.size(), 1u);
  EXPECT_NE(remaining[0].find("written-during-upload"), std::string::npos);
  // Upload copies are gone; writing goes on normally.
  for (const auto& e : fs::directory_iterator(env_.logFolder())) {
    EXPECT_EQ(e.path().filename().string().rfind("iOS_", 0), std::string::npos);
  }
  ZLM_LOG(ZLMLogLevelInfo, "T", "", "next");
  // The surviving record and the new one: appending goes on behind what the erasing left.
  EXPECT_EQ(test::readLogRecords(env_.logFolder()).size(), 2u);
}

// Another process of the host uploads and erases the logs that this one keeps writing: what it
// trims or removes is never where this process's next record goes.
TEST_F(GatherTest, AnotherProcessesUploadNeverTakesARecordWithIt) {
  ZLM_LOG(ZLMLogLevelInfo, "T", "", "gathered");
  ZLMLogFiles other;  // the other process's files, over the same folder
  LogGathering gathering;
  const auto lines = other.gather("upload", &gathering);
  ASSERT_TRUE(lines);
  ZLM_LOG(ZLMLogLevelInfo, "T", "", "written-during-upload");
  other.eraseGathered(gathering);  // the head goes, the file is rewritten
  ZLM_LOG(ZLMLogLevelInfo, "T", "", "after-upload");
  auto records = test::readLogRecords(env_.logFolder());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].find("description=written-during-upload"), std::string::npos);
  EXPECT_NE(records[1].find("description=after-upload"), std::string::npos);

  other.eraseLogs();  // every file goes
  ZLM_LOG(ZLMLogLevelInfo, "T", "", "after-erase");
  records = test::readLogRecords(env_.logFolder());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("description=after-erase"), std::string::npos);
}

// Another process of the host dies in the middle of a record, holding the folder's lock: the
// next record of this process, whose file stays open, goes on a line of its own.
TEST_F(GatherTest, ARecordAnotherProcessLeftTornNeverTakesTheNextOneWithIt) {
  ZLM_LOG(ZLMLogLevelInfo, "T", "", "before");
  const auto file = env_.logFolder() / ZLMLogFiles::kFileA;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::ChangeLock lock(env_.roots().documents() / ".LogsE.lock");
    std::ofstream out(file, std::ios::app | std::ios::binary);
    if (!lock.lock() || !(out << "half of a record" << std::flush)) ::_exit(1);
    ::_exit(0);  // holding the lock
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ZLM_LOG(ZLMLogLevelInfo, "T", "", "after");
  const auto records = test::readLogRecords(env_.logFolder());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_NE(records[0].find("description=before"), std::string::npos);
  EXPECT_EQ(records[1], "<undecryptable>");
  EXPECT_NE(records[2].find("description=after"), std::string::npos);
}

TEST_F(GatherTest, EraseRemovesEverythingAndWritingStartsAgainWithFileA) {
  // A second log folder directly under the documents, which erasing has to remove along with the
  // contents of the first.
  fs::create_directories(env_.roots().documents() / "Logs");
  ZLM_LOG(ZLMLogLevelInfo, "T", "", "x");
  ASSERT_TRUE(gather());
  ZLMLogger::sharedInstance().eraseLogs();
  EXPECT_TRUE(fs::is_empty(env_.logFolder()));
  EXPECT_FALSE(fs::exists(env_.roots().documents() / "Logs"));
  // Erasing also gives up the file in use. The next record picks again, and with neither file
  // present the choice is A.
  EXPECT_FALSE(ZLMLogger::sharedInstance().currentFilePath());
  ZLM_LOG(ZLMLogLevelInfo, "T", "", "y");
  EXPECT_EQ(ZLMLogger::sharedInstance().currentFilePath()->filename(), ZLMLogFiles::kFileA);
  EXPECT_EQ(test::readLogRecords(env_.logFolder()).size(), 1u);
}

// --- Files that cannot be made, torn records and failed writes ---

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Drops the file type and keeps the permission bits together with the set-id and sticky bits, so
  // an unexpected special bit would show too.
  return st.st_mode & 07777;
}

TEST(ZLMLogFilesFaults, AFirstRunMakesTheLogFolderWithItsParents) {
  test::TestEnvironment env;
  ASSERT_FALSE(fs::exists(env.roots().appContainer));  // a host's first run has no container
  ZLM_LOG(ZLMLogLevelInfo, "T", "", "first record");
  const auto records = test::readLogRecords(env.logFolder());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("description=first record"), std::string::npos);
  // Parents made on the way must be closed to other users as well, not just the innermost folder.
  for (const auto& folder : {env.roots().appContainer, env.roots().documents(), env.logFolder()}) {
    EXPECT_EQ(modeOf(folder), 0700u) << folder;
  }
  EXPECT_EQ(ZLMLogger::sharedInstance().currentFilePath(), env.logFolder() / ZLMLogFiles::kFileA);
  // Making missing folders is normal work and is not reported.
  EXPECT_TRUE(env.console->lines().empty());
}

TEST(ZLMLogFilesFaults, ARecordThatCannotBeWrittenCostsOneConsoleLineAndTheNextTriesAgain) {
  test::TempDir elsewhere;
  test::TestEnvironment env;
  // A file where the container should be: no folder can be made below it, not even by root.
  test::writeFile(env.dir.path(), "container", "not a folder");
  ZLM_LOG(ZLMLogLevelInfo, "T", "", "lost-1");
  ZLM_LOG(ZLMLogLevelInfo, "T", "", "lost-2");
  // The system gives this text when part of a path is a file. Two lines for two records show that
  // the second one tried to open the file again.
  const std::vector<std::string> expected(
      2, "Zelmor Exception: cannot open the log file: Not a directory");
  EXPECT_EQ(env.console->lines(), expected);
  EXPECT_FALSE(ZLMLogger::sharedInstance().currentFilePath());

  // Nothing in the logger is reset here, so the next record has to make the folders and open the
  // file by itself.
  fs::remove(env.roots().appContainer);
  ZLM_LOG(ZLMLogLevelInfo, "T", "", "kept");
  const auto records = test::readLogRecords(env.logFolder());
  // The two lost records are not held back for later; only the new one is in the file.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("description=kept"), std::string::npos);
  EXPECT_EQ(env.console->lines(), expected);
}

TEST(ZLMLogFilesFaults, ATornLastRecordNeverTakesTheNextOneWithIt) {
  // As a length for substr this means "up to the end", so the encrypted text goes in complete and
  // lacks only the line feed that callers add behind it.
  constexpr size_t kWhole = std::string::npos;
  struct Case {
    const char* what;
    int wholeBefore;   // whole records in the file before the torn one
    size_t tornBytes;  // how much of the next record a crash left; kWhole: all but its line feed
  };
  const Case cases[] = {
      {"the file ends with a whole record", 2, 0},
      {"half a record", 2, 20},
      {"one byte of a record", 1, 1},
      {"a record without its line feed", 1, kWhole},
      {"nothing but a torn record", 0, 10},
  };
  const auto encrypted = [](const std::string& text) {
    // The line feed here is encrypted with the text. The one that ends the line in the file is
    // added by the callers, outside the encryption.
    return ZLMSecurity::aesEncryptLogs("[ZLMC] " + text + "\n");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TestEnvironment env;
    std::vector<std::string> expected;
    {
      // Gone at the end of this block, so the restarted object can learn how the file ends only
      // from the disk.
      ZLMLogFiles crashed;  // the run that was cut short
      ASSERT_TRUE(crashed.initTheRightLogFile());
      for (int i = 0; i < c.wholeBefore; ++i) {
        const std::string text = "before " + std::to_string(i);
        ASSERT_TRUE(crashed.append(encrypted(text) + "\n"));
        expected.push_back("[ZLMC] " + text + "\n");
      }
      // With 0 bytes this appends an empty text, which must succeed and leave the file ending in a
      // whole record.
      ASSERT_TRUE(crashed.append(encrypted("torn").substr(0, c.tornBytes)));
    }
    // A torn piece stays an unreadable line of its own; a whole record that only lacks its line
    // feed still reads.
    if (c.tornBytes == kWhole) expected.push_back("[ZLMC] torn\n");
    if (c.tornBytes != kWhole && c.tornBytes > 0) expected.push_back("<undecryptable>");

    ZLMLogFiles restarted;
    ASSERT_TRUE(restarted.initTheRightLogFile());
    // If the file does not end in a line feed, this record must still start on a line of its own.
    // With 20 torn bytes behind two records, four lines are expected: the two records, one
    // unreadable piece and this one.
    ASSERT_TRUE(restarted.append(encrypted("after") + "\n"));
    expected.push_back("[ZLMC] after\n");
    EXPECT_EQ(test::readLogRecords(env.logFolder()), expected);
  }
}

// Lowers the largest file this process may write, as a full disk would stop a write midway.
class FileSizeLimit {
 public:
  // The signal is silenced before the limit goes down, since its default action would end the test
  // process.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    rlimit limit = saved_;
    // Only the soft limit is lowered. A process without privileges cannot raise its hard limit
    // again, and the destructor has to restore the old value.
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  // Undone in reverse order, so the signal stays ignored for as long as the low limit is in force.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  // A copy would restore limit and signal handling a second time, at the end of its own life.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

TEST(ZLMLogFilesFaults, AFailedAppendIsCutBackToTheLastWholeRecord) {
  test::TestEnvironment env;
  const auto file = env.logFolder() / ZLMLogFiles::kFileA;
  ZLM_LOG(ZLMLogLevelInfo, "T", "", "first");
  const uintmax_t whole = sizeOf(file);
  {
    // Room for a hundred bytes of the next record, which is far longer.
    FileSizeLimit limit(whole + 100);
    // The record begins below the limit and runs past it, so its first bytes can reach the file
    // before the write fails. They are the torn piece that has to be cut off.
    ZLM_LOG(ZLMLogLevelInfo, "T", "", "second " + std::string(2000, 's'));
  }
  EXPECT_EQ(sizeOf(file), whole);
  EXPECT_EQ(
      env.console->lines(),
      std::vector<std::string>{"Zelmor Exception: cannot write the log file: File too large"});
  // A failed write gives up the file, and the next record opens it again.
  EXPECT_FALSE(ZLMLogger::sharedInstance().currentFilePath());

  ZLM_LOG(ZLMLogLevelInfo, "T", "", "third");
  const auto records = test::readLogRecords(env.logFolder());
  // Two readable records with no unreadable entry between them, so nothing of the second record
  // was left in the file.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].find("description=first"), std::string::npos);
  EXPECT_NE(records[1].find("description=third"), std::string::npos);
}

}  // namespace
}  // namespace zlm
