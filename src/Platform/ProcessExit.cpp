#include "Platform/ProcessExit.h"

#include <openssl/crypto.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace zlm::platform {
namespace {

// Never destroyed: threads use it until the process is gone.
struct Turns {
  std::mutex mutex;
  std::condition_variable ended;  // told when a turn ends after the exit began
  std::condition_variable never;  // what parked threads wait for
};
Turns& turns() {
  static Turns* const shared = new Turns();
  return *shared;
}

// Sequentially consistent, both: a turn counts itself before it looks at the flag, and the exit
// step sets the flag before it counts the turns, so one of the two always sees the other.
std::atomic<bool> gBegun{false};
std::atomic<int> gRunning{0};
thread_local int tlRunning = 0;  // the turns of this thread, which the exit step cannot wait for

void notifyEnded() {
  // Taken and let go, so that the exit step cannot miss the notification between its check and
  // its wait.
  { std::lock_guard lock(turns().mutex); }
  turns().ended.notify_all();
}

[[noreturn]] void park() {
  std::unique_lock lock(turns().mutex);
  for (;;) turns().never.wait(lock);
}

void exitStep() {
  gBegun.store(true);
  Turns& t = turns();
  std::unique_lock lock(t.mutex);
  // exit() called inside a turn (a completion that ends the process) waits for the others only.
  t.ended.wait_for(lock, ProcessExit::kTurnsWait, [] { return gRunning.load() <= tlRunning; });
}

// When the library is loaded: before the host's code, and before any of its static initialisers
// can initialise OpenSSL. The library's own static initialisers use no OpenSSL.
__attribute__((constructor(101))) void prepareAtLoad() {
  ProcessExit::prepare();
}

}  // namespace

void ProcessExit::prepare() {
  static const bool prepared = [] {
    // The first initialisation decides, for the rest of the process, whether OpenSSL cleans up
    // at exit: made here, before anyone else's, it never does.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    (void)turns();
    // Registered after OpenSSL's own initialisation: should another one have registered its
    // clean-up after all, this step runs before it.
    return std::atexit(&exitStep) == 0;
  }();
  (void)prepared;
}

bool ProcessExit::hasBegun() {
  return gBegun.load();
}

ProcessExit::Turn::Turn() {
  gRunning.fetch_add(1);
  ++tlRunning;
  if (gBegun.load()) {
    --tlRunning;
    gRunning.fetch_sub(1);
    notifyEnded();
    park();
  }
}

ProcessExit::Turn::~Turn() {
  --tlRunning;
  gRunning.fetch_sub(1);
  if (gBegun.load()) notifyEnded();
}

}  // namespace zlm::platform
