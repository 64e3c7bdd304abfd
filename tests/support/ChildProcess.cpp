/*
 * Runs a program through fork and exec and follows it through a single pipe that carries both its
 * output streams. Both waits share one read loop, which collects the bytes and marks the
 * descriptor as closed when the output ends; waiting for exit takes that mark as the cue to reap
 * the child. Once a wait status is stored, the pid is not signalled or waited for again, because
 * the system may have given it to another process.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace zlm::test {

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                  const Environment& environment) {
  if (argv.empty()) return nullptr;
  // Everything the child needs is made before the fork: after it, a threaded parent's child may
  // only make async-signal-safe calls.
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const size_t equals = text.find('=');
    // Splits at the first '=' only, as a value may hold more of them. Going through a map lets an
    // override replace the inherited entry instead of adding a second one of the same name.
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : environment) merged[name] = value;
  std::vector<std::string> envText;
  for (const auto& [name, value] : merged) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers lead into the strings of `envText`, which must not grow or change from here
  // until the exec.
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps both ends out of other programs started later, where a stray write end
  // would hold back the end of output. The copies dup2 makes in the child do not carry the flag,
  // so they survive the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return nullptr;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);  // the test ended before the request took hold
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
    ::execvpe(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // With the parent's write end closed, the pipe ends when the child and whatever inherited its
  // output have closed theirs.
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, fds[0]));
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (fd_ >= 0) ::close(fd_);
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  // The condition is never met, so this reads until the output ends or the time is up.
  readUntil([] { return false; }, timeout);
  if (fd_ >= 0) return std::nullopt;  // still running
  int status = 0;
  pid_t reaped = 0;
  while ((reaped = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  if (reaped == pid_) status_ = status;
  return status_;
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  // Searches everything read so far, so text split over two reads is found, and so is text that
  // came before this call.
  return readUntil([&] { return output_.find(text) != std::string::npos; }, timeout);
}

bool ChildProcess::readUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (fd_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A deadline that has passed still takes what is there already.
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd_);
      fd_ = -1;
      // Goes round once more so that `done` has the last word before the closed descriptor gives
      // false.
      continue;
    }
    output_.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace zlm::test
