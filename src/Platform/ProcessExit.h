// What the library's threads do while the process ends: a host may return from main or call exit
// at any moment, with exchanges, timers and queued blocks of the library under way.
//
// Nothing the library's threads use is torn down under them. OpenSSL is initialised without its
// at-exit clean-up (OPENSSL_INIT_NO_ATEXIT) when the library is loaded, before the host's own
// code runs, so that neither the transport (libcurl over OpenSSL) nor the library's own cipher,
// signature and random calls ever meet a cleaned-up OpenSSL; the library keeps no object that an
// exit-time destructor would destroy. A host that initialised OpenSSL itself before the library
// was loaded (a late dlopen of a shared build) keeps OpenSSL's clean-up; the exit step below then
// stands between it and the library's threads, as far as its wait allows.
//
// The exit step, an at-exit handler registered when the library is loaded (so it runs after the
// host's own exit-time destructors and before any clean-up registered earlier), marks the end:
// from then on no library thread starts another turn of work (a queued block, a timer, an
// operation, a transfer turn, a completion). A thread that comes to one parks for good instead,
// holding what it holds, until the process is gone: what is still queued is dropped, never run
// half. The step waits for the turns already running to end, at most kTurnsWait, so that a turn
// stuck in host code cannot hold up the exit.
#pragma once

#include <chrono>

namespace zlm::platform {

class ProcessExit {
 public:
  static constexpr std::chrono::milliseconds kTurnsWait{1000};

  // Initialises OpenSSL without its at-exit clean-up and registers the exit step, once. Runs by
  // itself when the library is loaded; any thread, any number of times.
  static void prepare();

  // True once the exit step has run: the process is ending.
  static bool hasBegun();

  // One turn of a library thread's work; the exit step waits for it to end. Made once the
  // process is ending, the constructor does not return: the thread parks until the process is
  // gone. Make it holding no lock, so that a parked thread holds up no one.
  class Turn {
   public:
    Turn();
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
  };
};

}  // namespace zlm::platform
