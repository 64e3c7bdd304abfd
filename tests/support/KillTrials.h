// Trials of a writer killed at random moments: each trial forks a child that writes through the
// library's stores and reports every step it finished through a pipe, the parent kills it with
// SIGKILL at a moment of its choosing and learns which steps had finished before the death.
// A test asks for a number of trials and caps the time they may take: a slow build (under the
// sanitizers, on a loaded machine) that reaches the cap first stops there and passes with the
// trials it ran, as long as they are at least kMinimumTrials; a loss always fails. A sanitized
// build doubles every cap, since its children start and end several times slower. For a longer
// run, ZELMOR_KILL_TRIALS=N in the environment asks for N trials with no cap on their time,
// ZELMOR_KILL_SECONDS=N caps the time at N seconds with no limit on the trials (so the trials
// run for N seconds), and both together ask for N trials within the given seconds.
//
// fork() copies only the calling thread: the test process must run no other thread (checked),
// and a child must not rely on anything the parent's library singletons hold open; each child
// opens its stores afresh, as a launched host does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace zlm::test {

class KillTrials {
 public:
  struct Limits {
    int trials;                     // how many to run
    std::chrono::milliseconds cap;  // the most time they may take
  };
  // The fewest trials that count as a run when the cap cuts them short.
  static constexpr int kMinimumTrials = 20;

  // What a child's writer uses to talk to the parent.
  class Reporter {
   public:
    // Tells the parent that `step` has finished (has reached storage).
    void report(int64_t step) const;
    // Ends the child at once with exit status 10 + `why`, for a write that failed.
    [[noreturn]] void fail(int why) const;

   private:
    friend class KillTrials;
    explicit Reporter(int fd) : fd_(fd) {}
    const int fd_;
  };
  using Writer = std::function<void(const Reporter&)>;

  // One forked writer. Destroying it kills and reaps the child if it still runs.
  class Child {
   public:
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits for the next report; none once the child closed the pipe (ended or died).
    std::optional<int64_t> nextReport();
    // Kills the child with SIGKILL now, reaps it and takes in the reports it sent before it
    // died. False when it had ended by itself instead (see exitStatus()).
    bool kill();
    // Waits for the child to end by itself, taking in every report; true when it exited with 0.
    bool finish();
    // Every report taken in so far, in order.
    const std::vector<int64_t>& reports() const { return reports_; }
    std::optional<int64_t> lastReport() const;
    // The wait status of the reaped child (see waitpid), -1 before.
    int waitStatus() const { return status_; }

   private:
    friend class KillTrials;
    Child(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
    void reap();
    void drain();

    pid_t pid_;
    int fd_;
    int status_ = -1;
    bool reaped_ = false;
    std::vector<int64_t> reports_;
  };

  // Where a test keeps the stores that its children write: a file system in memory when there
  // is one (/dev/shm), else the system's temporary folder. A killed process leaves the page
  // cache as it was, so memory shows the same outcomes as a disk; it spares every write the
  // flushes to storage that make up most of its time, so that many more trials fit the cap.
  static std::filesystem::path scratchParent();

  // Seeds the trials' random source from the system's, printing the seed.
  explicit KillTrials(Limits limits);

  // Whether to run one more trial (the asked number not yet run and the cap not reached);
  // counts it.
  bool another();
  int trials() const { return trials_; }
  double seconds() const;
  // Prints "kill test, <what>: <trials> trials in <seconds> s, <figures>; losses: <losses>" (and
  // when the cap cut the trials short, how many were asked for), records the trials and the
  // losses as properties of the running test, and fails the test on a loss or on fewer than
  // kMinimumTrials trials when the cap cut them short.
  void report(const std::string& what, const std::string& figures, int losses) const;
  std::mt19937& random() { return random_; }

  // Forks a child that runs `writer` and then exits with 0. Null (and a test failure) when the
  // fork fails or this process runs other threads.
  std::unique_ptr<Child> start(const Writer& writer);

  // The random moment of a kill: waits for up to `maxReports` reports of `child` (as many as
  // the random source draws), then spins for a random time of up to `maxSpin`, so that the
  // kill lands anywhere in the step under way. With `writing` given, half of the moments are
  // instead the first one at which it holds (polled without pause for up to 100 ms),
  // such as a temporary file appearing, so that those kills land inside a write. False when the
  // child ended before.
  bool waitForRandomMoment(Child& child, int maxReports, std::chrono::microseconds maxSpin,
                           const std::function<bool()>& writing = nullptr);
  // Kills two children that run at once, in a random order, each at a random moment of its own
  // (waitForRandomMoment with `maxReports` and `maxSpin`) while the other may still be writing.
  // False (and a test failure) when one of them ended by itself.
  bool killBothAtRandomMoments(Child& first, Child& second, int maxReports,
                               std::chrono::microseconds maxSpin);
  // start(), waitForRandomMoment() and Child::kill() in one: the child killed at a random
  // moment, with every report it sent. Null (and a test failure) when it could not start or
  // ended by itself.
  std::unique_ptr<Child> killAtRandomMoment(const Writer& writer, int maxReports,
                                            std::chrono::microseconds maxSpin,
                                            const std::function<bool()>& writing = nullptr);

 private:
  const Limits limits_;
  const std::chrono::steady_clock::time_point start_;
  std::mt19937 random_;
  int trials_ = 0;
};

// How many threads this process runs.
size_t threadsOfThisProcess();
// How many temporary copies that interrupted atomic writes left in `folder` (".<name>...tmp").
size_t temporaryFilesIn(const std::filesystem::path& folder);

}  // namespace zlm::test
