#include "Platform/ChangeLock.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "support/TestEnvironment.h"

namespace zlm::platform {
namespace {

// Two objects over one lock file stand for two processes of one host; children are processes.
TEST(ChangeLock, CountsAreSharedAndAHolderThatDiesLetsGo) {
  test::TempDir dir;
  const auto file = dir.path() / "store" / "x.lock";
  ChangeLock a(file), b(file);
  EXPECT_EQ(a.changes("record"), std::nullopt) << "nothing is known before the file is opened";
  ASSERT_TRUE(a.lock());
  EXPECT_FALSE(a.ownerDied());
  EXPECT_TRUE(a.countChange("record"));
  a.unlock();
  EXPECT_FALSE(a.countChange("record")) << "only a holder counts";
  ASSERT_TRUE(b.lock());
  EXPECT_EQ(b.changes("record"), 1u);
  EXPECT_EQ(b.changes("another record"), 0u);
  b.unlock();
  EXPECT_EQ(a.changes("record"), 1u);

  // Round after round a child takes the lock and waits for the word to count and let go, and
  // this process asks for the lock as it gives the word: the lock comes only after the count.
  // In a round where the child counts before this process asks, even a lock that excludes
  // nothing would pass; over many rounds it cannot.
  constexpr int kRounds = 50;
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ChangeLock mine(file);
    char c = 0;
    for (int round = 0; round < kRounds; ++round) {
      // The turn comes once this process has let go of the round before.
      if (::read(go[0], &c, 1) != 1 || !mine.lock() || ::write(ready[1], "x", 1) != 1 ||
          ::read(go[0], &c, 1) != 1) {
        ::_exit(1);
      }
      mine.countChange("record");
      mine.unlock();
    }
    // Once more, when this process has had its last turn, and die holding it.
    if (::read(go[0], &c, 1) != 1 || !mine.lock() || ::write(ready[1], "y", 1) != 1) ::_exit(2);
    ::_exit(0);
  }
  char c = 0;
  int early = 0;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(::write(go[1], "t", 1), 1);
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ASSERT_TRUE(a.lock());
    const std::optional<uint64_t> seen = a.changes("record");
    a.unlock();
    if (seen != static_cast<uint64_t>(round + 2)) ++early;
  }
  EXPECT_EQ(early, 0) << "in " << early << " of " << kRounds
                      << " rounds the lock came before its holder let go";

  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(b.lock()) << "a holder that died lets go";
  EXPECT_TRUE(b.ownerDied());
  b.unlock();
  ASSERT_TRUE(b.lock());
  EXPECT_FALSE(b.ownerDied());
  b.unlock();
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

TEST(ChangeLock, WithoutItsFolderAReadCreatesNothing) {
  test::TempDir dir;
  ChangeLock lock(dir.path() / "missing" / "x.lock");
  EXPECT_FALSE(lock.lock(false));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
  EXPECT_EQ(lock.changes("record"), std::nullopt);
  ASSERT_TRUE(lock.lock(true));
  lock.unlock();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "missing" / "x.lock"));
}

}  // namespace
}  // namespace zlm::platform
