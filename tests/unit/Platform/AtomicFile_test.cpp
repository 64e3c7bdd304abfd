#include "Platform/AtomicFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "support/FailingCalls.h"
#include "support/TestEnvironment.h"

namespace zlm::platform {
namespace {

std::set<std::string> namesIn(const std::filesystem::path& folder) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

TEST(AtomicFile, OpeningAStoreRemovesOnlyWhatInterruptedWritesLeft) {
  test::TempDir dir;
  const auto folder = dir.path();
  ASSERT_TRUE(AtomicFile::write(folder / "record", "kept"));
  // What write() leaves when it is killed before its rename, beside names that only look alike.
  const std::set<std::string> stale = {".record.0123456789ab.tmp", ".other.ffffffffffff.tmp"};
  const std::set<std::string> foreign = {
      "record.0123456789ab.tmp",   // no leading dot
      ".record.0123456789AB.tmp",  // not our digits
      ".record.0123456789a.tmp",   // too few
      ".record.0123456789ab.tm",   // another ending
      "..0123456789ab.tmp",        // no file name
  };
  for (const auto& name : stale) test::writeFile(folder, name, "a whole copy");
  for (const auto& name : foreign) test::writeFile(folder, name, "not ours");

  // Of one file only.
  AtomicFile::removeStaleTemporaries(folder, "record");
  auto expected = foreign;
  expected.insert({"record", ".other.ffffffffffff.tmp"});
  EXPECT_EQ(namesIn(folder), expected);
  // Of every file.
  AtomicFile::removeStaleTemporaries(folder);
  expected.erase(".other.ffffffffffff.tmp");
  EXPECT_EQ(namesIn(folder), expected);
  EXPECT_EQ(AtomicFile::read(folder / "record"), "kept");
  // A folder that does not exist is no failure.
  AtomicFile::removeStaleTemporaries(folder / "missing");
}

TEST(AtomicFile, AWriteUnderWayIsNeverTakenForStale) {
  test::TempDir dir;
  const auto folder = dir.path();
  // Another process's write, held up between its temporary and its rename: its lock is held.
  const auto held = test::writeFile(folder, ".record.aaaaaaaaaaaa.tmp", "a write under way");
  const int writer = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);

  // Stores open in a loop beside a writer, as another process of the host does on every launch.
  std::atomic<bool> done{false};
  std::thread opener([&] {
    while (!done.load()) AtomicFile::removeStaleTemporaries(folder);
  });
  int refused = 0;
  std::string last;
  for (int i = 0; i < 200; ++i) {
    last = "value " + std::to_string(i) + std::string(static_cast<size_t>(i % 50), 'v');
    if (!AtomicFile::write(folder / "record", last)) ++refused;
  }
  done = true;
  opener.join();
  EXPECT_EQ(refused, 0) << "writes refused because another opener took their temporary";
  EXPECT_EQ(AtomicFile::read(folder / "record"), last);
  EXPECT_TRUE(std::filesystem::exists(held)) << "the temporary of a live writer stays";

  // Once its writer is gone, it is stale.
  ::close(writer);
  AtomicFile::removeStaleTemporaries(folder);
  EXPECT_EQ(namesIn(folder), std::set<std::string>{"record"});
}

TEST(AtomicFile, EveryFailedCallFailsTheWrite) {
  struct Case {
    const char* call;
    const char* left;  // what the file holds afterwards
  };
  // A failed flush of the folder comes after the rename: the new content is in place, but the
  // write may not outlive a crash, and says so.
  const Case cases[] = {
      {"write", "old"}, {"fsync", "old"}, {"rename", "old"}, {"fsync-folder", "new"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    test::TempDir dir;
    const auto file = dir.path() / "record";
    ASSERT_TRUE(AtomicFile::write(file, "old"));
    zlmWatchCalls(dir.path().c_str());
    zlmFailCall(c.call, 1);
    EXPECT_FALSE(AtomicFile::write(file, "new"));
    EXPECT_EQ(zlmFailedCalls(), 1);
    zlmWatchCalls(nullptr);
    EXPECT_EQ(AtomicFile::read(file), c.left);
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"record"}) << "no temporary stays";
    EXPECT_TRUE(AtomicFile::write(file, "again"));
  }
}

}  // namespace
}  // namespace zlm::platform
