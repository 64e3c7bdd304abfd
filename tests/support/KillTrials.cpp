#include "support/KillTrials.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

namespace zlm::test {

using Clock = std::chrono::steady_clock;

size_t threadsOfThisProcess() {
  size_t count = 0;
  // Linux keeps one directory per thread under /proc/self/task, so the entries are the count, the
  // calling thread included.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

size_t temporaryFilesIn(const std::filesystem::path& folder) {
  size_t count = 0;
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable folder from throwing: the loop ends and
  // the count so far is returned, 0 when the folder could not be opened.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length test leaves out a file named just ".tmp", which would pass the other two;
    // ".a.tmp" counts.
    if (name.size() > 4 && name.front() == '.' && name.ends_with(".tmp")) ++count;
  }
  return count;
}

void KillTrials::Reporter::report(int64_t step) const {
  // One write below PIPE_BUF reaches the pipe whole or not at all.
  if (::write(fd_, &step, sizeof step) != static_cast<ssize_t>(sizeof step)) ::_exit(3);
}

// Keep `why` within 0 to 245: only the low eight bits of an exit status reach the parent, so 246
// would arrive as 0 and finish() would take it for success.
void KillTrials::Reporter::fail(int why) const {
  ::_exit(10 + why);
}

KillTrials::Child::~Child() {
  // A reaped pid may already belong to another process, so the signal is sent only while the child
  // is still unreaped.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    reap();
  }
  if (fd_ >= 0) ::close(fd_);
}

std::optional<int64_t> KillTrials::Child::nextReport() {
  if (fd_ < 0) return std::nullopt;
  int64_t step = 0;
  size_t got = 0;
  // A pipe is a byte stream and read() may return fewer than the eight bytes of a step, so the
  // loop gathers them at offset `got`.
  while (got < sizeof step) {
    const ssize_t n = ::read(fd_, reinterpret_cast<char*>(&step) + got, sizeof step - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A report is written whole, so a partial one cannot come before the end.
      ::close(fd_);
      // The -1 makes later calls return none at once and keeps the destructor from closing a
      // descriptor number that may have been reused.
      fd_ = -1;
      return std::nullopt;
    }
    got += static_cast<size_t>(n);
  }
  reports_.push_back(step);
  return step;
}

void KillTrials::Child::reap() {
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

void KillTrials::Child::drain() {
  while (nextReport()) {
  }
}

// The signal must come before the drain, which would otherwise block until the writer ended by
// itself. A child that had already exited keeps its own exit status despite the signal, and that
// makes the result false.
bool KillTrials::Child::kill() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    reap();
  }
  // Reports written before the death are still in the pipe.
  drain();
  return WIFSIGNALED(status_) && WTERMSIG(status_) == SIGKILL;
}

bool KillTrials::Child::finish() {
  // Drain before waiting: a writer with many reports can block on a full pipe, and waiting for its
  // exit first would then never return.
  drain();
  if (!reaped_) reap();
  return WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
}

std::optional<int64_t> KillTrials::Child::lastReport() const {
  if (reports_.empty()) return std::nullopt;
  return reports_.back();
}

std::filesystem::path KillTrials::scratchParent() {
  const std::filesystem::path memory = "/dev/shm";
  std::error_code ec;
  if (std::filesystem::is_directory(memory, ec) && ::access(memory.c_str(), W_OK | X_OK) == 0) {
    return memory;
  }
  return std::filesystem::temp_directory_path();
}

namespace {

// A positive number read from the environment variable `name`; none when it is not set, and a
// test failure when it holds something else.
std::optional<double> positiveFromEnvironment(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(value > 0)) {
    ADD_FAILURE() << name << " is no positive number: " << text;
    return std::nullopt;
  }
  return std::min(value, 1e9);
}

// How much longer the trials may take in a sanitized build, where each launch of a child costs
// several times more (ThreadSanitizer alone waits 1 s at every exit), so that a capped test still
// runs about as many trials as it would unsanitized and well above kMinimumTrials.
#ifdef ZELMOR_TESTS_SANITIZED
constexpr int kSanitizedCapFactor = 2;
#else
constexpr int kSanitizedCapFactor = 1;
#endif

KillTrials::Limits fromEnvironment(KillTrials::Limits limits) {
  const std::optional<double> trials = positiveFromEnvironment("ZELMOR_KILL_TRIALS");
  const std::optional<double> seconds = positiveFromEnvironment("ZELMOR_KILL_SECONDS");
  if (!trials && !seconds) {
    limits.cap *= kSanitizedCapFactor;
    return limits;
  }
  limits.trials = trials ? static_cast<int>(*trials) : std::numeric_limits<int>::max();
  limits.cap = seconds ? std::chrono::milliseconds(static_cast<int64_t>(*seconds * 1000))
                       : std::chrono::hours(24 * 365);  // none worth the name
  return limits;
}

}  // namespace

KillTrials::KillTrials(Limits limits) : limits_(fromEnvironment(limits)), start_(Clock::now()) {
  const uint32_t seed = std::random_device{}();
  random_.seed(seed);
  std::printf("kill trials: seed %u\n", seed);
  std::fflush(stdout);
}

bool KillTrials::another() {
  // The cap is looked at only between trials, so a trial under way is never cut off and a run can
  // exceed the cap by its last one.
  const bool more = trials_ < limits_.trials && Clock::now() - start_ < limits_.cap;
  if (more) ++trials_;
  return more;
}

double KillTrials::seconds() const {
  return std::chrono::duration<double>(Clock::now() - start_).count();
}

void KillTrials::report(const std::string& what, const std::string& figures, int losses) const {
  // Capped means only that fewer trials ran than the limit. With just ZELMOR_KILL_SECONDS set the
  // limit is the largest int, so the run counts as capped: the note is left out, but
  // kMinimumTrials still applies.
  const bool capped = trials_ < limits_.trials;
  const std::string cut =
      capped && limits_.trials != std::numeric_limits<int>::max()
          ? " (of " + std::to_string(limits_.trials) + " asked for: the time cap came first)"
          : "";
  std::printf("kill test, %s: %d trials%s in %.1f s, %s; losses: %d\n", what.c_str(), trials_,
              cut.c_str(), seconds(), figures.c_str(), losses);
  std::fflush(stdout);
  ::testing::Test::RecordProperty("trials", trials_);
  ::testing::Test::RecordProperty("losses", losses);
  EXPECT_EQ(losses, 0) << what << ": every loss is a fault of the store";
  if (capped) {
    EXPECT_GE(trials_, kMinimumTrials)
        << what << ": the time cap left too few trials to count as a run";
  }
}

std::unique_ptr<KillTrials::Child> KillTrials::start(const Writer& writer) {
  // fork() copies only this thread: another one could hold a lock that the child then needs.
  if (threadsOfThisProcess() != 1) {
    ADD_FAILURE() << "the test process runs " << threadsOfThisProcess()
                  << " threads; a forked writer could deadlock";
    return nullptr;
  }
  std::fflush(stdout);  // the child must not inherit buffered output
  std::fflush(stderr);
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return nullptr;
  }
  // Taken before the fork so that the child can tell whether its parent has already gone.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    ADD_FAILURE() << "fork failed";
    return nullptr;
  }
  if (pid == 0) {
    ::close(fds[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);  // the test ended before the request took hold
    writer(Reporter(fds[1]));
    ::_exit(0);  // no exit handlers, no destructors of the test process's objects
  }
  ::close(fds[1]);
  // The parent's write end is closed by now, so the child holds the last one and its death ends
  // the pipe; otherwise nextReport() would block forever.
  return std::unique_ptr<Child>(new Child(pid, fds[0]));
}

bool KillTrials::waitForRandomMoment(Child& child, int maxReports,
                                     std::chrono::microseconds maxSpin,
                                     const std::function<bool()>& writing) {
  const int reports = std::uniform_int_distribution<int>(0, maxReports)(random_);
  for (int i = 0; i < reports; ++i) {
    if (!child.nextReport()) return false;
  }
  if (writing && std::bernoulli_distribution(0.5)(random_)) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(100);
    // Reaching the deadline also returns true. The child may have ended meanwhile, which
    // Child::kill() then finds out.
    while (!writing() && Clock::now() < deadline) {
    }
    return true;
  }
  const auto spin = std::chrono::microseconds(
      std::uniform_int_distribution<int64_t>(0, maxSpin.count())(random_));
  // A busy wait: a sleep would hand the moment to the scheduler's granularity.
  const auto until = Clock::now() + spin;
  while (Clock::now() < until) {
  }
  return true;
}

bool KillTrials::killBothAtRandomMoments(Child& first, Child& second, int maxReports,
                                         std::chrono::microseconds maxSpin) {
  Child* const both[] = {&first, &second};
  const int one = std::bernoulli_distribution(0.5)(random_) ? 0 : 1;
  for (const int i : {one, 1 - one}) {
    if (!waitForRandomMoment(*both[i], maxReports, maxSpin) || !both[i]->kill()) {
      both[i]->kill();
      ADD_FAILURE() << "writer " << i << " ended by itself, wait status " << both[i]->waitStatus();
      return false;
    }
  }
  return true;
}

std::unique_ptr<KillTrials::Child> KillTrials::killAtRandomMoment(
    const Writer& writer, int maxReports, std::chrono::microseconds maxSpin,
    const std::function<bool()>& writing) {
  std::unique_ptr<Child> child = start(writer);
  if (!child) return nullptr;
  if (!waitForRandomMoment(*child, maxReports, maxSpin, writing) || !child->kill()) {
    // When the wait itself failed, the child is not reaped yet; this call does that, so
    // waitStatus() has a real value to print. After a failed kill() it changes nothing.
    child->kill();
    ADD_FAILURE() << "the writer ended by itself, wait status " << child->waitStatus();
    return nullptr;
  }
  return child;
}

}  // namespace zlm::test
