// A host program that ends while the library is busy, as a real host may: it returns from main
// or calls exit at a moment it is told, while exchanges, heartbeats, token polls, push answers,
// passcodes, log records and a log upload are under way. It uses the library through its public
// headers alone. The exit trials of tests/integration/HostExit_test.cpp run it against the local
// service, hundreds of times, and read its stores back afterwards.
//
//   zelmor_exit_host PLAN.json
//
// The plan (JSON) names the deployment file, the storage roots and what to do:
//   "pair"   pair the device with "serverPayload" (pushless), print "paired" and end;
//   "trial"  start every flow, then end after "exitAfterUs" microseconds, by "exitWay":
//            "return" (from main), "exit" (std::exit on the main thread) or "completion"
//            (std::exit inside the next completion, on a thread of the library); with
//            "slowExit" an exit-time destructor of the host's own takes 300 ms; with
//            "delegateInStatic" the delegate is kept in an ordinary static, which the exit
//            destroys while the library's threads still run, else for the process's life. Each of
//            the "passcodes" passcodes it takes for the user is printed as it comes, one line
//            "handed out passcode NNNNNN" each;
//   "check"  start as the next launch does and print what it finds as one JSON line:
//            {"active", "deviceId", "passcode"}.
// Exit status 0 when the mode did what it should; 2 for a plan it cannot read, 3 for a pairing
// that failed, 4 for a "completion" exit that no completion came to carry out; 20 and up for a
// completion that came a second time (SecondCall below).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelmor/Deployment.h"
#include "zelmor/Platform.h"
#include "zelmor/Zelmor.h"
#include "zelmor/ZelmorDelegate.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Set before anything else runs, so that its destructor runs after every exit-time step that
// starts later (the library's, and any other library's), as a host's own globals do.
std::atomic<bool> gSlowExit{false};
struct SlowExitTimeDestructor {
  ~SlowExitTimeDestructor() {
    if (gSlowExit.load()) std::this_thread::sleep_for(300ms);
  }
} gSlowExitTimeDestructor;

// What the flows' completions share. Never destroyed: completions may still run while the
// process ends.
struct Flows {
  std::atomic<bool> exitInCompletion{false};
  std::atomic<int> completions{0};
  Json push;
  std::shared_ptr<zlm::ZelmorDelegate> delegate;  // the library holds it weakly
};
Flows* const gFlows = new Flows();

// What the delegate tells the host, kept by the delegate's own members: alive for as long as a
// call of the library's holds the delegate.
struct Told {
  std::mutex mutex;
  std::string passcode;                           // guarded by mutex
  std::optional<Json> sessionInfo;                // guarded by mutex
  std::optional<zlm::Error> authenticationError;  // guarded by mutex
};

// What many hosts keep for the library: in an ordinary static, which the exit-time destructors
// destroy while the library's threads still run and may be about to call the delegate (the
// library's own exit step comes after them).
struct Kept {
  std::shared_ptr<Told> told;
  std::shared_ptr<zlm::ZelmorDelegate> delegate;  // the library holds it weakly
};
Kept gKept;

// One line on the standard output in a single write, so that an exit can neither lose it half
// printed nor mix it with the library's console lines.
void printLine(std::string line) {
  line += '\n';
  [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, line.data(), line.size());
}

// The exit status for a second call of a completion, one for each call of the host's.
enum SecondCall : int {
  kSecondPairing = 20,       // setServerPayload
  kSecondDeviceInfo = 21,    // getDeviceInfo
  kSecondLogUpload = 22,     // sendLogs
  kSecondNotification = 23,  // handleRemoteNotification
  kSecondAction = 24,        // handleActionWithIdentifier
};

// What one call's completion checks first: it comes exactly once. A second call ends the host at
// once, with the call's own status, before it could do anything that hides it.
class OnlyOnce {
 public:
  explicit OnlyOnce(SecondCall status) : status_(status) {}
  void arrived() {
    if (!arrived_.exchange(true)) return;
    printLine("a completion came a second time");
    _exit(status_);
  }

 private:
  const SecondCall status_;
  std::atomic<bool> arrived_{false};
};

std::shared_ptr<OnlyOnce> onlyOnce(SecondCall status) {
  return std::make_shared<OnlyOnce>(status);
}

// Every completion of the host's calls goes through here.
void completed() {
  gFlows->completions.fetch_add(1);
  if (gFlows->exitInCompletion.exchange(false)) std::exit(0);
}

std::optional<Json> readJson(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  Json value = Json::parse(text.str(), nullptr, false);
  if (!file || value.is_discarded()) return std::nullopt;
  return value;
}

// What a host sets before its first call on the library.
bool configure(const Json& plan) {
  std::ifstream file(plan.value("deployment", std::string()));
  std::stringstream text;
  text << file.rdbuf();
  const auto deployment = zlm::Deployment::fromJson(text.str());
  const Json document = Json::parse(text.str(), nullptr, false);
  if (!file || !deployment.value || document.is_discarded()) return false;
  auto& env = zlm::platform::Environment::shared();
  env.setDeployment(*deployment.value);
  env.setStorageRoots({plan.value("keychain", std::string()), plan.value("container", "")});
  env.setHostBundle({"1.0", "7", "Exit Host", "ExitHost", "com.example.exithost"});
  env.setTransport(zlm::platform::makeHttpsTransport(document.value("caFile", std::string())));
  zlm::Zelmor::initWithAppID("exit-host-app", zlm::ZLMMfaTypeDisablePush);
  zlm::Zelmor::setDataCenterIdentifier(zlm::ZLMDataCenterTypeNA);
  return true;
}

int pair(const Json& plan) {
  if (!zlm::Zelmor::generatePayload().value) return 3;
  auto done = std::make_shared<std::promise<bool>>();
  zlm::Zelmor::setServerPayload(
      plan.value("serverPayload", std::string()),
      [done, once = onlyOnce(kSecondPairing)](int64_t result, auto, auto error) {
        once->arrived();
        done->set_value(!error && result == 3);
      });
  auto paired = done->get_future();
  if (paired.wait_for(60s) != std::future_status::ready || !paired.get()) return 3;
  std::cout << "paired" << std::endl;
  return 0;
}

int check() {
  const Json found = {{"active", zlm::Zelmor::isDeviceActive()},
                      {"deviceId", zlm::Zelmor::getDeviceId().value_or("")},
                      {"passcode", zlm::Zelmor::getNextOneTimePasscode().value_or("")}};
  std::cout << found.dump() << std::endl;
  return 0;
}

// Each flow starts itself again from its completion, so that something is always under way.
void deviceInfoFlow() {
  zlm::Zelmor::sharedInstance().getDeviceInfo([once = onlyOnce(kSecondDeviceInfo)](auto) {
    once->arrived();
    completed();
    deviceInfoFlow();
  });
}

void logUploadFlow() {
  zlm::Zelmor::sendLogs([once = onlyOnce(kSecondLogUpload)](auto, auto) {
    once->arrived();
    completed();
    logUploadFlow();
  });
}

void pushFlow() {
  zlm::Zelmor::handleRemoteNotification(
      gFlows->push, [once = onlyOnce(kSecondNotification)](int64_t, auto, auto, auto) {
        once->arrived();
        completed();
        zlm::Zelmor::handleActionWithIdentifier("Authenticate", gFlows->push,
                                                [once = onlyOnce(kSecondAction)](auto) {
                                                  once->arrived();
                                                  completed();
                                                  pushFlow();
                                                });
      });
}

int trial(const Json& plan) {
  gSlowExit.store(plan.value("slowExit", false));
  gFlows->push = plan.value("push", Json::object());
  auto told = std::make_shared<Told>();
  auto delegate = std::make_shared<zlm::ZelmorDelegate>();
  delegate->didRefreshOneTimePasscode = [told](const std::string& passcode) {
    std::lock_guard lock(told->mutex);
    told->passcode = passcode;
  };
  delegate->authenticationTokenStatus = [told](auto sessionInfo, auto error) {
    {
      std::lock_guard lock(told->mutex);
      told->sessionInfo = std::move(sessionInfo);
      told->authenticationError = std::move(error);
    }
    completed();
  };
  zlm::Zelmor::setZelmorDelegate(delegate);
  if (plan.value("delegateInStatic", false)) {
    gKept = {std::move(told), std::move(delegate)};
  } else {
    gFlows->delegate = std::move(delegate);
  }

  const auto start = std::chrono::steady_clock::now();
  zlm::Zelmor::setRemoteNotificationsDeviceToken(
      std::vector<uint8_t>{0xe7, 0x1d, 0x05, 0x2a, 0x11, 0x42, 0x63, 0x84});
  deviceInfoFlow();
  logUploadFlow();
  pushFlow();
  zlm::Zelmor::validateAuthenticationToken(plan.value("token", std::string()));
  // Passcodes for the user, each a durable write of the counter, on a thread of the host's. Each
  // is shown as it comes, so that the trial can type it in as the user would.
  std::thread([count = plan.value("passcodes", 0)] {
    for (int i = 0; i < count; ++i) {
      const std::optional<std::string> passcode = zlm::Zelmor::getNextOneTimePasscode();
      if (passcode && !passcode->empty()) printLine("handed out passcode " + *passcode);
    }
  }).detach();

  std::this_thread::sleep_until(start + std::chrono::microseconds(plan.value("exitAfterUs", 0)));
  const std::string way = plan.value("exitWay", "return");
  if (way == "exit") std::exit(0);
  if (way == "completion") {
    gFlows->exitInCompletion.store(true);
    std::this_thread::sleep_for(10s);
    return 4;  // no completion came
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: zelmor_exit_host PLAN.json" << std::endl;
    return 2;
  }
  const auto plan = readJson(argv[1]);
  if (!plan || !configure(*plan)) {
    std::cerr << "cannot read the plan " << argv[1] << std::endl;
    return 2;
  }
  const std::string mode = plan->value("mode", "");
  if (mode == "pair") return pair(*plan);
  if (mode == "check") return check();
  if (mode == "trial") return trial(*plan);
  std::cerr << "unknown mode " << mode << std::endl;
  return 2;
}
