/*
 * Lookups and the controlling object meet in one process-wide record: the constructor sets the
 * name, a matching getaddrinfo() counts itself in and sleeps, and the destructor clears the name
 * and sleeps until the count is zero again.
 */
#include "support/HeldLookups.h"

#include <dlfcn.h>
#include <netdb.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

namespace zlm::test {
namespace {

// Never destroyed: a resolver thread may still look a name up while the program ends.
struct Hold {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> name;  // guarded by mutex: held while set
  int held = 0;                     // guarded by mutex
};
Hold& hold() {
  static Hold* const shared = new Hold();
  return *shared;
}

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

GetAddrInfo next() {
  // RTLD_NEXT searches past the object holding this code; a default search could find the
  // getaddrinfo() below, which would then call itself.
  static const auto found = reinterpret_cast<GetAddrInfo>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return found;
}

}  // namespace

HeldLookups::HeldLookups(std::string name) {
  (void)next();  // looked up before any lookup is held
  std::lock_guard lock(hold().mutex);
  hold().name = std::move(name);
}

HeldLookups::~HeldLookups() {
  Hold& h = hold();
  std::unique_lock lock(h.mutex);
  h.name.reset();
  h.changed.notify_all();
  // Returning before the count is zero would let a next object set a name while old lookups still
  // sleep, and they would stay held.
  h.changed.wait(lock, [&h] { return h.held == 0; });
}

int HeldLookups::held() const {
  std::lock_guard lock(hold().mutex);
  return hold().held;
}

bool HeldLookups::waitUntilHeld(int count, std::chrono::milliseconds timeout) const {
  Hold& h = hold();
  std::unique_lock lock(h.mutex);
  return h.changed.wait_for(lock, timeout, [&h, count] { return h.held >= count; });
}

}  // namespace zlm::test

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
  using zlm::test::hold;
  auto& h = hold();
  {
    std::unique_lock lock(h.mutex);
    // Null is tested first because comparing a std::string with it is undefined; the match is
    // exact, case included.
    if (node != nullptr && h.name && *h.name == node) {
      ++h.held;
      h.changed.notify_all();
      h.changed.wait(lock, [&h] { return !h.name; });
      --h.held;
      h.changed.notify_all();
      return EAI_AGAIN;
    }
  }
  // The mutex is released by now, so a slow real lookup blocks no other.
  const auto real = zlm::test::next();
  return real ? real(node, service, hints, result) : EAI_SYSTEM;
}
