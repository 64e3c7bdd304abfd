// A program the test runs beside itself (a daemon, a publisher): its standard output and error
// are read through one pipe, it is killed with the object, and it dies with the test process
// should that end first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zlm::test {

class ChildProcess {
 public:
  using Environment = std::vector<std::pair<std::string, std::string>>;

  // Starts `argv` (argv[0] looked up on PATH) with `environment` set on top of this process's.
  // Null when it cannot be started; a program that is not found exits with status 127.
  static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                             const Environment& environment = {});
  // Kills the child (SIGKILL) and reaps it, unless it was reaped already.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads the child's output until it holds `text`, the child closes its output, or `timeout`
  // passes (a zero timeout reads only what is there). True when the text is there.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  // Reads the child's output until it ends (its output closes as the process goes), for up to
  // `timeout`, and reaps it: its wait status (see waitpid), or none while it still runs.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);
  // Everything read so far.
  const std::string& output() const { return output_; }
  pid_t pid() const { return pid_; }

 private:
  ChildProcess(pid_t pid, int output) : pid_(pid), fd_(output) {}
  // Reads the output until `done` holds (true), the output closes or `timeout` passes.
  bool readUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  const pid_t pid_;
  int fd_;  // -1 once the child closed its output
  std::string output_;
  std::optional<int> status_;  // once reaped
};

}  // namespace zlm::test
