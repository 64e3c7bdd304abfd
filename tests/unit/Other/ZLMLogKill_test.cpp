// Log records survive a process killed at random moments: a child process writes records and
// is killed with SIGKILL, now between two records, now in the middle of writing one; then a
// second child (the restarted host) writes more. Every record the first child finished writing
// reads back in order, and every record written after the restart is readable: a record torn by
// the kill stays one unreadable line of its own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Other/ZLMLogFiles.h"
#include "Other/ZLMLogger.h"
#include "support/TestEnvironment.h"

namespace zlm {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Enough trials to see records torn, few enough to stay within a few seconds (also under the
// sanitizers, where each trial takes longer).
constexpr int kMaxTrials = 40;
constexpr auto kTimeBudget = std::chrono::seconds(3);
constexpr int kMinTrials = 5;
// Acknowledged records per killed child, and the records of the restarted one. The largest
// record is about 200 KB in the file, so a trial stays below the 1 MB at which the logger would
// move on to the other file (and later delete this one's records).
constexpr int kMaxAcknowledged = 3;
constexpr int kAfterRestart = 2;
constexpr size_t kLargestPadding = 150'000;

std::string tag(int trial, const char* who, int n) {
  return "kill-trial-" + std::to_string(trial) + "-" + who + "-" + std::to_string(n) + "-end";
}

// Forks a child that logs records tagged `who` (padded to the sizes `seed` draws), writing each
// record's number to `ackFd` once the logger returned; `count` records, or until killed when
// negative. The parent must not have used the logger: the child starts it afresh, as a
// restarted host does.
pid_t forkWriter(int ackFd, int trial, const char* who, int count, uint32_t seed) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  std::mt19937 random(seed);
  std::uniform_int_distribution<size_t> padding(0, kLargestPadding);
  for (int n = 0; count < 0 || n < count; ++n) {
    ZLM_LOG(ZLMLogLevelInfo, "KillTest", "",
            tag(trial, who, n) + std::string(padding(random), 'p'));
    const int32_t done = n;
    if (::write(ackFd, &done, sizeof done) != sizeof done) ::_exit(3);
  }
  ::_exit(0);  // no exit handlers of the test process
}

// The next acknowledgement, none when the child closed the pipe.
std::optional<int32_t> readAck(int fd) {
  int32_t n = 0;
  size_t got = 0;
  while (got < sizeof n) {
    const ssize_t r = ::read(fd, reinterpret_cast<char*>(&n) + got, sizeof n - got);
    if (r <= 0) return std::nullopt;
    got += static_cast<size_t>(r);
  }
  return n;
}

uintmax_t sizeOrZero(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uintmax_t>(st.st_size) : 0;
}

struct Trial {
  std::unique_ptr<test::TempDir> dir;  // the roots of this trial's host
  fs::path logFolder;
  int acknowledged = 0;
};

struct Totals {
  int trials = 0;
  int acknowledged = 0;
  int torn = 0;           // the killed write left part of a record
  int inFlightWhole = 0;  // the killed write had finished
  int neverWritten = 0;   // the kill came before the write
};

// Checks one trial's files and adds to the totals.
void verify(const Trial& trial, int number, Totals* totals) {
  SCOPED_TRACE("trial " + std::to_string(number));
  const auto records = test::readLogRecords(trial.logFolder);
  size_t at = 0;
  for (int n = 0; n < trial.acknowledged; ++n, ++at) {
    ASSERT_LT(at, records.size()) << "record " << n << " was acknowledged but is gone";
    EXPECT_NE(records[at].find(tag(number, "killed", n)), std::string::npos) << records[at];
  }
  ++totals->trials;
  totals->acknowledged += trial.acknowledged;
  // What the kill interrupted, if it had begun writing at all.
  if (at < records.size() && records[at] == "<undecryptable>") {
    ++totals->torn;
    ++at;
  } else if (at < records.size() &&
             records[at].find(tag(number, "killed", trial.acknowledged)) != std::string::npos) {
    ++totals->inFlightWhole;
    ++at;
  } else {
    ++totals->neverWritten;
  }
  for (int n = 0; n < kAfterRestart; ++n, ++at) {
    ASSERT_LT(at, records.size()) << "record " << n << " after the restart is missing";
    EXPECT_NE(records[at].find(tag(number, "restarted", n)), std::string::npos) << records[at];
  }
  EXPECT_EQ(at, records.size()) << "more lines than records were written";
}

TEST(ZLMLogKill, RecordsSurviveAWriterKilledAtRandomMoments) {
  test::TestEnvironment env;
  const uint32_t seed = std::random_device{}();
  std::mt19937 random(seed);
  std::printf("kill -9 test: seed %u\n", seed);
  std::fflush(stdout);  // the children must not inherit the line unwritten

  std::vector<Trial> trials;
  const auto start = Clock::now();
  while (static_cast<int>(trials.size()) < kMaxTrials &&
         (static_cast<int>(trials.size()) < kMinTrials || Clock::now() - start < kTimeBudget)) {
    const int number = static_cast<int>(trials.size());
    Trial trial;
    trial.dir = std::make_unique<test::TempDir>();
    const platform::StorageRoots roots{trial.dir->path() / "keychain",
                                       trial.dir->path() / "container"};
    env.env().setStorageRoots(roots);
    trial.logFolder = roots.documents() / "LogsE";
    const fs::path files[] = {trial.logFolder / ZLMLogFiles::kFileA,
                              trial.logFolder / ZLMLogFiles::kFileB};

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t killed = forkWriter(pipeFds[1], number, "killed", -1, random());
    ASSERT_GT(killed, 0);
    ::close(pipeFds[1]);
    const int wanted = std::uniform_int_distribution<int>(0, kMaxAcknowledged)(random);
    for (int n = 0; n < wanted; ++n) {
      const auto ack = readAck(pipeFds[0]);
      ASSERT_TRUE(ack) << "the writer ended by itself";
      ASSERT_EQ(*ack, n);
      trial.acknowledged = n + 1;
    }
    // The moment: at once (the next record is being formatted, encrypted or written), or as
    // soon as its bytes start reaching the file, so that the kill lands inside the write.
    if (std::bernoulli_distribution(0.5)(random)) {
      const uintmax_t before = sizeOrZero(files[0]) + sizeOrZero(files[1]);
      const auto deadline = Clock::now() + std::chrono::seconds(5);
      while (sizeOrZero(files[0]) + sizeOrZero(files[1]) == before && Clock::now() < deadline) {
      }
    }
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(killed, &status, 0), killed);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // Acknowledgements sent between the last read and the kill are records written whole too.
    while (const auto ack = readAck(pipeFds[0])) trial.acknowledged = *ack + 1;
    ::close(pipeFds[0]);

    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t restarted = forkWriter(pipeFds[1], number, "restarted", kAfterRestart, random());
    ASSERT_GT(restarted, 0);
    ::close(pipeFds[1]);
    while (readAck(pipeFds[0])) {
    }
    ::close(pipeFds[0]);
    ASSERT_EQ(::waitpid(restarted, &status, 0), restarted);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    trials.push_back(std::move(trial));
  }

  // Read back only now: this process starts no logger of its own before its last child.
  Totals totals;
  for (size_t i = 0; i < trials.size(); ++i) verify(trials[i], static_cast<int>(i), &totals);
  std::printf(
      "kill -9 test: %d trials in %.1f s; %d acknowledged records, all read back; the killed "
      "record: %d torn, %d written whole, %d not yet written; %d records after the restarts, all "
      "readable\n",
      totals.trials, std::chrono::duration<double>(Clock::now() - start).count(),
      totals.acknowledged, totals.torn, totals.inFlightWhole, totals.neverWritten,
      totals.trials * kAfterRestart);
}

}  // namespace
}  // namespace zlm
