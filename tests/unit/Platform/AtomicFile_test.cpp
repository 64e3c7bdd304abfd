#include "Platform/AtomicFile.h"

#include <gtest/gtest.h>

#include <set>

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

}  // namespace
}  // namespace zlm::platform
