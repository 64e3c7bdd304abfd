// Log records survive a process killed at random moments: a child process writes records and
// is killed with SIGKILL, now between two records, now in the middle of writing one; then a
// second child (the restarted host) writes more. Every record the first child finished writing
// reads back in order, and every record written after the restart is readable: a record torn by
// the kill stays one unreadable line of its own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Other/ZLMLogFiles.h"
#include "Other/ZLMLogger.h"
#include "support/KillTrials.h"
#include "support/TestEnvironment.h"
#include "zelmor/platform/Providers.h"

namespace zlm {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Hundreds of trials, within a cap that a slow build may reach first.
constexpr test::KillTrials::Limits kLimits{500, std::chrono::seconds(30)};
// Acknowledged records awaited per killed child, the most it writes (it then waits to be killed:
// a parent held up by the scheduler must not let it write on), and the records of the restarted
// one. The largest record is about 135 KB in the file, so a trial stays below the 1 MB at which
// the logger would move on to the other file (and later delete this one's records).
constexpr int kMaxAcknowledged = 3;
constexpr int kMostRecordsOfKilled = 5;
constexpr int kAfterRestart = 2;
constexpr size_t kLargestPadding = 100'000;

std::string tag(int trial, const char* who, int n) {
  return "kill-trial-" + std::to_string(trial) + "-" + who + "-" + std::to_string(n) + "-end";
}

// A writer that logs `count` records tagged `who` (padded to the sizes `seed` draws, up to
// `largestPadding`), reporting each record's number once the logger returned, then ends, or waits
// to be killed when `awaitKill`. A record the logger could not write (it tells `console`) ends the
// child with the line on its standard error, so that a failed write never passes for a loss of the
// store. The parent must not have used the logger: the child starts it afresh, as a restarted host
// does.
test::KillTrials::Writer writer(int trial, const char* who, int count, bool awaitKill,
                                uint32_t seed,
                                std::shared_ptr<const platform::CapturingConsole> console,
                                size_t largestPadding = kLargestPadding) {
  return [=](const test::KillTrials::Reporter& reporter) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<size_t> padding(0, largestPadding);
    const size_t linesBefore = console->lines().size();
    for (int n = 0; n < count; ++n) {
      ZLM_LOG(ZLMLogLevelInfo, "KillTest", "",
              tag(trial, who, n) + std::string(padding(random), 'p'));
      const std::vector<std::string> lines = console->lines();
      if (lines.size() != linesBefore) {
        std::fprintf(stderr, "the %s writer of trial %d: %s\n", who, trial, lines.back().c_str());
        reporter.fail(1);
      }
      reporter.report(n);
    }
    while (awaitKill) ::pause();
  };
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
  int acknowledged = 0;
  int torn = 0;           // the killed write left part of a record
  int inFlightWhole = 0;  // the killed write had finished
  int neverWritten = 0;   // the kill came before the write
  int restarted = 0;      // records written after the restarts
  int losses = 0;         // records gone, damaged or out of order, and lines that are no record
};

// Checks one trial's files and adds to the totals.
void verify(const Trial& trial, int number, Totals* totals) {
  const auto records = test::readLogRecords(trial.logFolder);
  size_t at = 0;
  // Whether the record at `at` is the one tagged `who` and `n`; a loss (and a test failure)
  // otherwise.
  const auto expect = [&](const char* who, int n) {
    if (at < records.size() && records[at].find(tag(number, who, n)) != std::string::npos) {
      ++at;
      return;
    }
    ++totals->losses;
    ADD_FAILURE() << "trial " << number << ": record " << n << " of the " << who
                  << " writer is gone, damaged or out of place; line " << at << " of "
                  << records.size() << " holds "
                  << (at < records.size() ? "\"" + records[at].substr(0, 60) + "\"" : "nothing")
                  << "; " << trial.acknowledged << " records were acknowledged, the files hold "
                  << sizeOrZero(trial.logFolder / ZLMLogFiles::kFileA) << " and "
                  << sizeOrZero(trial.logFolder / ZLMLogFiles::kFileB) << " bytes";
  };
  for (int n = 0; n < trial.acknowledged; ++n) expect("killed", n);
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
  for (int n = 0; n < kAfterRestart; ++n) expect("restarted", n);
  totals->restarted += kAfterRestart;
  if (at < records.size()) {
    totals->losses += static_cast<int>(records.size() - at);
    ADD_FAILURE() << "trial " << number << ": " << records.size() - at
                  << " lines more than records were written";
  }
}

TEST(ZLMLogKill, RecordsSurviveAWriterKilledAtRandomMoments) {
  test::TestEnvironment env;
  test::KillTrials trials(kLimits);
  std::mt19937& random = trials.random();

  Totals totals;
  while (trials.another()) {
    const int number = trials.trials() - 1;
    Trial trial;
    // On the disk: each record's flush paces the writer, so that the kill finds it at work.
    trial.dir = std::make_unique<test::TempDir>();
    const platform::StorageRoots roots{trial.dir->path() / "keychain",
                                       trial.dir->path() / "container"};
    env.env().setStorageRoots(roots);
    trial.logFolder = roots.documents() / "LogsE";
    const fs::path files[] = {trial.logFolder / ZLMLogFiles::kFileA,
                              trial.logFolder / ZLMLogFiles::kFileB};

    auto killed =
        trials.start(writer(number, "killed", kMostRecordsOfKilled, true, random(), env.console));
    ASSERT_TRUE(killed);
    const int wanted = std::uniform_int_distribution<int>(0, kMaxAcknowledged)(random);
    for (int n = 0; n < wanted; ++n) {
      const auto ack = killed->nextReport();
      ASSERT_TRUE(ack) << "the writer ended by itself";
      ASSERT_EQ(*ack, n);
    }
    // The moment: at once (the next record is being formatted, encrypted or written), or as
    // soon as its bytes start reaching the file, so that the kill lands inside the write.
    if (std::bernoulli_distribution(0.5)(random)) {
      const uintmax_t before = sizeOrZero(files[0]) + sizeOrZero(files[1]);
      const auto deadline = Clock::now() + std::chrono::seconds(1);
      while (sizeOrZero(files[0]) + sizeOrZero(files[1]) == before && Clock::now() < deadline) {
      }
    }
    ASSERT_TRUE(killed->kill()) << killed->waitStatus();
    // Reports sent between the last read and the kill are records written whole too.
    trial.acknowledged = static_cast<int>(killed->reports().size());
    ASSERT_EQ(killed->lastReport().value_or(-1), trial.acknowledged - 1);

    auto restarted =
        trials.start(writer(number, "restarted", kAfterRestart, false, random(), env.console));
    ASSERT_TRUE(restarted);
    ASSERT_TRUE(restarted->finish()) << restarted->waitStatus();
    // Read back at once, so that a long run keeps one trial's files at a time. Reading must not
    // start a logger in this process, whose open file the next children would inherit: the
    // files stay exactly as the children left them.
    const uintmax_t written = sizeOrZero(files[0]) + sizeOrZero(files[1]);
    verify(trial, number, &totals);
    ASSERT_EQ(sizeOrZero(files[0]) + sizeOrZero(files[1]), written) << "the reader logged";
  }

  trials.report("log records",
                std::to_string(totals.acknowledged) +
                    " acknowledged records; the killed record: " + std::to_string(totals.torn) +
                    " torn, " + std::to_string(totals.inFlightWhole) + " written whole, " +
                    std::to_string(totals.neverWritten) + " not yet written; " +
                    std::to_string(totals.restarted) + " records after the restarts",
                totals.losses);
}

// The numbers of the records of `trial` written by `who` that `text` holds.
std::vector<int64_t> numbersIn(const std::string& text, int trial, const char* who) {
  const std::string head = "kill-trial-" + std::to_string(trial) + "-" + who + "-";
  std::vector<int64_t> out;
  for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
    const size_t from = at + head.size();
    const size_t end = text.find("-end", from);
    if (end != std::string::npos) out.push_back(std::stoll(text.substr(from, end - from)));
  }
  return out;
}

TEST(ZLMLogKill, AnUploadInAnotherProcessNeverLosesARecord) {
  test::TestEnvironment env;
  test::KillTrials trials(kLimits);
  std::mt19937& random = trials.random();
  // A trial's records stay below the 1 MB at which the logger would move on to the other file
  // (and later delete this one's records), uploads or not.
  constexpr int kMostRecords = 30;
  constexpr size_t kPadding = 20'000;

  int acknowledged = 0, uploadedOnly = 0, kept = 0, losses = 0, uploads = 0;
  while (trials.another()) {
    const int number = trials.trials() - 1;
    const auto dir = std::make_unique<test::TempDir>();
    const platform::StorageRoots roots{dir->path() / "keychain", dir->path() / "container"};
    env.env().setStorageRoots(roots);
    const auto logFolder = roots.documents() / "LogsE";

    auto writing =
        trials.start(writer(number, "writer", kMostRecords, true, random(), env.console, kPadding));
    ASSERT_TRUE(writing);
    // The other process: gathers the logs, takes in what the upload carries, erases what it
    // gathered, over and over. It reports each record's number before it erases it.
    auto uploading = trials.start([number](const test::KillTrials::Reporter& reporter) {
      for (;;) {
        LogGathering taken;
        std::string text;
        ZLMLogger::getLogsDataWithCompletion(
            [&text](std::optional<std::vector<uint8_t>> data) {
              if (data) text.assign(data->begin(), data->end());
            },
            &taken);
        for (const int64_t n : numbersIn(text, number, "writer")) reporter.report(n);
        reporter.report(-1);  // one upload
        ZLMLogger::sharedInstance().eraseGatheredLogs(taken);
      }
    });
    ASSERT_TRUE(uploading);
    ASSERT_TRUE(
        trials.waitForRandomMoment(*writing, kMostRecords / 2, std::chrono::microseconds(20'000)))
        << "the writer ended";
    const bool writerFirst = std::bernoulli_distribution(0.5)(random);
    ASSERT_TRUE((writerFirst ? writing : uploading)->kill());
    ASSERT_TRUE((writerFirst ? uploading : writing)->kill());

    std::set<int64_t> uploaded;
    for (const int64_t n : uploading->reports()) {
      if (n >= 0) uploaded.insert(n);
      uploads += n < 0;
    }
    std::set<int64_t> inFiles;
    for (const std::string& record : test::readLogRecords(logFolder)) {
      for (const int64_t n : numbersIn(record, number, "writer")) inFiles.insert(n);
    }
    for (const int64_t n : writing->reports()) {
      ++acknowledged;
      if (inFiles.count(n)) {
        ++kept;
      } else if (uploaded.count(n)) {
        ++uploadedOnly;
      } else {
        ++losses;
        ADD_FAILURE() << "trial " << number << ": record " << n << " of "
                      << writing->reports().size()
                      << " acknowledged is neither in an upload nor in the files";
      }
    }
  }
  trials.report("log records beside an upload in another process",
                std::to_string(acknowledged) + " acknowledged records, " +
                    std::to_string(uploadedOnly) + " uploaded and erased, " + std::to_string(kept) +
                    " still in the files; " + std::to_string(uploads) + " uploads",
                losses);
}

}  // namespace
}  // namespace zlm
