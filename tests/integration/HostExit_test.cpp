// A host may end at any moment: the exit trials run a host program (tests/exit) that pairs once,
// then, launch after launch on a copy of that paired state, starts every flow the library has
// (exchanges with their heartbeats, token polls, push answers, passcodes, log records, the log
// upload) and ends at a random moment: returning from main, calling exit, or calling exit inside
// a completion on a thread of the library, half of the time with an exit-time destructor of its
// own that takes 300 ms, and half of the time with its delegate in an ordinary static that the
// exit destroys while the library's threads still run. Every launch must end by itself with status
// 0 (no crash, no hang); every passcode it handed out must be one the service accepts, in the order
// handed out, at a counter that none of its requests used; and the next launch must find the device
// paired, with a passcode the service accepts after all of those (the counter neither lost nor gone
// back), and every log record readable.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/ChildProcess.h"
#include "support/KillTrials.h"
#include "support/ServiceTest.h"
#include "support/TestEnvironment.h"
#include "zelmor/platform/Providers.h"

namespace zlm {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Hundreds of launches, within a cap that a slow build may reach first.
constexpr test::KillTrials::Limits kLimits{300, std::chrono::seconds(60)};
// The latest exit moment after the flows started; the first answers arrive within some
// milliseconds, a log upload within tens.
constexpr int64_t kLatestExitUs = 400'000;
// How long a launch may take to end by itself before it counts as hung: the latest exit, the
// slow destructor and a sanitizer's own exit work, with a wide margin for a loaded machine.
constexpr auto kHang = 30s;
// The service's passcode check looks at the 10 counters after the last one it saw.
constexpr int64_t kServiceWindow = 10;
// Counters that a launch may have taken for requests it never sent before it ended, beyond the
// last one the service saw: a few exchanges at a time are under way.
constexpr int64_t kUnsentCounters = 20;
// What the host program prints before each passcode it hands out.
constexpr std::string_view kPasscodeLine = "handed out passcode ";
// The exchanges that a launch has under way, by what the service records of each ("kind", and
// "requestType" where given): every one of them must have gone out over the run.
struct ExchangeKind {
  const char* name;
  const char* kind;
  const char* requestType;
};
constexpr ExchangeKind kExchangeKinds[] = {
    {"heartbeats", "heartbeat", nullptr},
    {"device information requests", "request", "get_device_info"},
    {"push session lookups", "request", "get_session_info"},
    {"push answers", "request", "validate_user_input"},
    {"token validations", "request", "validate_authentication_token"},
    {"token polls", "request", "get_authentication_token_info"},
    {"log uploads", "log", nullptr},
};
// What the host program calls itself (tests/exit/zelmor_exit_host.cpp sets the same bundle).
const platform::HostBundle kExitHostBundle{"1.0", "7", "Exit Host", "ExitHost",
                                           "com.example.exithost"};

class HostExit : public test::ServiceTest {
 protected:
  struct Roots {
    fs::path keychain;
    fs::path container;
  };

  // Runs the host program with `plan` (the storage roots and the deployment added) and waits
  // for it to end: its wait status, or none when it did not end within kHang (it is killed).
  std::optional<int> run(Json plan, const Roots& roots, std::string* output,
                         const test::ChildProcess::Environment& environment = {}) {
    plan["deployment"] = deploymentFile();
    plan["keychain"] = roots.keychain.string();
    plan["container"] = roots.container.string();
    const fs::path file = roots.keychain.parent_path() / "plan.json";
    std::ofstream(file) << plan.dump();
    auto child = test::ChildProcess::start({ZELMOR_EXIT_HOST, file.string()}, environment);
    if (!child) return std::nullopt;
    const std::optional<int> status = child->waitForExit(kHang);
    *output = child->output();
    return status;
  }

  static std::string deploymentFile() {
    const char* path = std::getenv("ZELMOR_SERVICE_DEPLOYMENT");
    return path ? path : "";
  }

  // For a launch whose end is not on trial: ThreadSanitizer's second at exit, which it waits for
  // other threads to show races, left out.
  static test::ChildProcess::Environment quickSanitizerExit() {
    const char* options = std::getenv("TSAN_OPTIONS");
    return {{"TSAN_OPTIONS", std::string(options ? options : "") + " atexit_sleep_ms=0"}};
  }

  static Roots rootsIn(const fs::path& folder) {
    return {folder / "keychain", folder / "container"};
  }

  // The device's counter as the service holds it.
  int64_t serviceCounter() {
    const auto devices = service_->devices();
    EXPECT_TRUE(devices.value && devices.value->size() == 1);
    return devices.value && devices.value->size() == 1
               ? devices.value->at(0).value("counter", int64_t{0})
               : 0;
  }

  void setServiceCounter(const std::string& fingerprint, int64_t counter) {
    EXPECT_TRUE(service_->setDevice({{"fingerprint", fingerprint}, {"counter", counter}}).value);
  }

  // Every exchange of a launch that has ended, once the service has answered each (the service
  // records an answer before it sends it, so none checks a passcode after this).
  Json exchangesOfEndedLaunch() {
    Json all;
    const bool answered = waitFor([&] {
      all = exchanges();
      return std::all_of(all.begin(), all.end(),
                         [](const Json& e) { return !e.value("answer", Json()).is_null(); });
    });
    EXPECT_TRUE(answered) << "the service still answers a launch that has ended";
    return all;
  }

  // What typing in a launch's passcodes found: the counter of the last one, how many the service
  // accepted, and what was wrong, if anything.
  struct Typed {
    int64_t last;
    int accepted = 0;
    std::string problem;
  };

  // Types in the passcodes that a launch handed out, in that order, as its user would. The
  // launch's requests moved the service's counter on meanwhile, so each is checked from the
  // counter of the one before (`before` for the first), the service's window walked on up to
  // `ceiling`: each must be the device's passcode at a later counter than the one before, and at
  // none that a request of the launch used (`used`).
  Typed typeIn(const std::vector<std::string>& passcodes, const std::string& fingerprint,
               int64_t before, int64_t ceiling, const std::set<int64_t>& used) {
    Typed typed{before, 0, ""};
    for (const std::string& passcode : passcodes) {
      std::optional<int64_t> at;
      for (int64_t start = typed.last; !at && start < ceiling; start += kServiceWindow) {
        setServiceCounter(fingerprint, start);
        const Json answer =
            control("POST", "/control/passcode", {{"fingerprint", fingerprint}, {"otp", passcode}});
        if (answer.is_object() && answer.value("accepted", false)) {
          at = answer.value("counter", int64_t{0});
        }
      }
      if (!at) {
        typed.problem = "passcode " + std::to_string(typed.accepted + 1) +
                        " is the device's at no counter after " + std::to_string(typed.last);
        return typed;
      }
      if (used.count(*at) > 0) {
        typed.problem = "passcode " + std::to_string(typed.accepted + 1) + " took counter " +
                        std::to_string(*at) + ", which a request of the launch used too";
        return typed;
      }
      typed.last = *at;
      ++typed.accepted;
    }
    return typed;
  }

  // The plaintext of every log record the host left in `roots`, "<undecryptable>" for a line
  // that is none; read with the host's own device identity.
  std::vector<std::string> logRecords(const Roots& roots) {
    env_.env().setDevice(std::make_shared<platform::LinuxDevice>(roots.container));
    env_.env().setHostBundle(kExitHostBundle);
    return test::readLogRecords(roots.container / "Documents" / "LogsE");
  }
};

// The one JSON line of a launch's output, among the lines the library prints to the console.
Json jsonLineOf(const std::string& output) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.front() == '{') return Json::parse(line, nullptr, false);
  }
  return Json();
}

// The passcodes that a launch printed as it handed them out, in order.
std::vector<std::string> passcodesIn(const std::string& output) {
  std::vector<std::string> passcodes;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // The host prints each in one write; a console line of the library's, written in parts,
    // may still stand before it.
    const size_t at = line.find(kPasscodeLine);
    if (at != std::string::npos) passcodes.push_back(line.substr(at + kPasscodeLine.size()));
  }
  return passcodes;
}

// The counters of the security headers that the service accepted in `exchanges`.
std::set<int64_t> countersUsedIn(const Json& exchanges) {
  std::set<int64_t> used;
  for (const Json& e : exchanges) {
    if (e.value("otpVerified", Json()) == true) used.insert(e.value("otpCounter", int64_t{0}));
  }
  return used;
}

// Adds up `exchanges` into `counts`, one count for each of kExchangeKinds.
void countKinds(const Json& exchanges, std::vector<int64_t>* counts) {
  for (const Json& e : exchanges) {
    for (size_t k = 0; k < std::size(kExchangeKinds); ++k) {
      const ExchangeKind& kind = kExchangeKinds[k];
      if (e.value("kind", "") == kind.kind &&
          (!kind.requestType || e.value("requestType", Json()) == kind.requestType)) {
        ++(*counts)[k];
      }
    }
  }
}

// What the host program's exit statuses other than 0 stand for (tests/exit/zelmor_exit_host.cpp).
const std::map<int, std::string> kExitStatuses = {
    {2, "a plan it cannot read"},
    {3, "a pairing that failed"},
    {4, "no completion came to exit in"},
    {20, "the completion of setServerPayload came a second time"},
    {21, "the completion of getDeviceInfo came a second time"},
    {22, "the completion of sendLogs came a second time"},
    {23, "the completion of handleRemoteNotification came a second time"},
    {24, "the completion of handleActionWithIdentifier came a second time"},
};

std::string describe(const std::optional<int>& status) {
  if (!status) return "did not end";
  if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
  const int code = WEXITSTATUS(*status);
  const auto meaning = kExitStatuses.find(code);
  return "exit status " + std::to_string(code) +
         (meaning == kExitStatuses.end() ? "" : ": " + meaning->second);
}

TEST_F(HostExit, EndsSoundlyWhateverIsInFlightAndTheNextLaunchFindsItsStores) {
  // The host's stores carry on from launch to launch, as a real host's do: every launch starts
  // on what the one before left.
  const test::TempDir scratch(test::KillTrials::scratchParent());
  const Roots roots = rootsIn(scratch.path());
  std::string output;
  const Json issued = issueServerPayload({{"pairingStatus", 1}, {"pairType", "pushless"}});
  const std::optional<int> pairing =
      run({{"mode", "pair"}, {"serverPayload", issued["serverPayload"]}}, roots, &output);
  ASSERT_TRUE(pairing && WIFEXITED(*pairing) && WEXITSTATUS(*pairing) == 0)
      << describe(pairing) << "\n"
      << output;
  const auto devices = service_->devices();
  ASSERT_TRUE(devices.value && devices.value->size() == 1);
  Json device = devices.value->at(0);
  device.erase("extra");
  const std::string fingerprint = device["fingerprint"];
  const std::string deviceId = device["deviceId"];

  test::KillTrials trials(kLimits);
  std::mt19937& random = trials.random();
  const char* const ways[] = {"return", "exit", "completion"};
  std::map<std::string, int> byWay;
  int slow = 0;
  int staticDelegates = 0;
  int failures = 0;
  int tornRecords = 0;
  size_t passcodesHandedOut = 0;
  int passcodesAccepted = 0;
  std::vector<int64_t> exchangeCounts(std::size(kExchangeKinds));
  while (trials.another()) {
    const int number = trials.trials();
    // The service forgets what earlier launches sent, which every log upload would otherwise be
    // checked against, and keeps the device with its counter as the last launch left it.
    const int64_t before = serviceCounter();
    device["counter"] = before;
    ASSERT_TRUE(service_->reset().value);
    ASSERT_TRUE(service_->setDevice(device).value);
    // An authentication push and a token session for the launch.
    const Json push =
        control("POST", "/control/sendPush",
                {{"kind", "auth"}, {"fingerprint", fingerprint}, {"to", "exit-host"}});
    const std::string token = "exit-token-" + std::to_string(number);
    control("POST", "/control/session",
            {{"sessionId", "exit-session-" + std::to_string(number)},
             {"authenticationToken", token},
             {"decideAfterPolls", 1}});

    const std::string way = ways[std::uniform_int_distribution<size_t>(0, 2)(random)];
    const bool slowExit = std::bernoulli_distribution(0.5)(random);
    const bool delegateInStatic = std::bernoulli_distribution(0.5)(random);
    ++byWay[way];
    slow += slowExit ? 1 : 0;
    staticDelegates += delegateInStatic ? 1 : 0;
    const Json plan = {
        {"mode", "trial"},
        {"push", push["push"]},
        {"token", token},
        {"passcodes", std::uniform_int_distribution<int>(0, 3)(random)},
        {"exitAfterUs", std::uniform_int_distribution<int64_t>(0, kLatestExitUs)(random)},
        {"exitWay", way},
        {"slowExit", slowExit},
        {"delegateInStatic", delegateInStatic},
    };
    const std::string what = "launch " + std::to_string(number) + " (exit by " + way + " after " +
                             std::to_string(plan["exitAfterUs"].get<int64_t>()) + " us" +
                             (slowExit ? ", slow exit-time destructor" : "") +
                             (delegateInStatic ? ", delegate in a static" : "") + ")";
    const std::optional<int> status = run(plan, roots, &output);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      ++failures;
      ADD_FAILURE() << what << ": " << describe(status) << "\n"
                    << output.substr(output.size() > 4000 ? output.size() - 4000 : 0);
      continue;
    }

    // Every passcode that the launch showed its user is one the service takes. Every counter the
    // launch took lies at most some unsent requests beyond the last one the service saw.
    const std::vector<std::string> handedOut = passcodesIn(output);
    const Json launched = exchangesOfEndedLaunch();
    countKinds(launched, &exchangeCounts);
    const std::set<int64_t> used = countersUsedIn(launched);
    const int64_t after = serviceCounter();
    const Typed typed = typeIn(
        handedOut, fingerprint, before,
        std::max(before, after) + static_cast<int64_t>(handedOut.size()) + kUnsentCounters, used);
    passcodesHandedOut += handedOut.size();
    passcodesAccepted += typed.accepted;
    // The service's counter stands at the last one the launch used, printed or sent.
    setServiceCounter(fingerprint, std::max(after, typed.last));

    // The next launch finds the device paired, and a passcode that comes after every one the
    // service has seen (an accepted one also brings the service's counter up to it, so that the
    // next launch starts even with it).
    const std::optional<int> checked =
        run({{"mode", "check"}}, roots, &output, quickSanitizerExit());
    const Json found = jsonLineOf(output);
    const bool sound = checked && WIFEXITED(*checked) && WEXITSTATUS(*checked) == 0 &&
                       found.is_object() && found.value("active", false) &&
                       found.value("deviceId", "") == deviceId &&
                       found.value("passcode", "").size() == 6;
    const Json accepted = sound
                              ? control("POST", "/control/passcode",
                                        {{"fingerprint", fingerprint}, {"otp", found["passcode"]}})
                              : Json();
    const std::vector<std::string> records = logRecords(roots);
    const auto torn = std::count(records.begin(), records.end(), "<undecryptable>");
    tornRecords += static_cast<int>(torn);
    const bool passcodeAccepted = accepted.is_object() && accepted.value("accepted", false);
    if (!typed.problem.empty()) {
      ++failures;
      ADD_FAILURE() << what << " handed out " << handedOut.size()
                    << " passcodes: " << typed.problem;
    }
    if (!sound || !passcodeAccepted || torn > 0) {
      ++failures;
      ADD_FAILURE() << "after " << what << " the next launch found " << describe(checked) << " "
                    << output << ", the service " << accepted.dump() << ", " << torn << " of "
                    << records.size() << " log records unreadable";
    }
  }

  // Something of every kind was under way in the launches, so that their exits met it.
  std::string exchanged;
  for (size_t k = 0; k < std::size(kExchangeKinds); ++k) {
    EXPECT_GT(exchangeCounts[k], 0) << "no launch sent any " << kExchangeKinds[k].name;
    exchanged +=
        (k == 0 ? "" : ", ") + std::to_string(exchangeCounts[k]) + " " + kExchangeKinds[k].name;
  }

  std::string figures;
  for (const auto& [way, count] : byWay) figures += std::to_string(count) + " by " + way + ", ";
  trials.report("exit at random moments",
                figures + std::to_string(slow) + " with a slow exit-time destructor, " +
                    std::to_string(staticDelegates) + " with the delegate in a static; " +
                    std::to_string(passcodesHandedOut) + " passcodes handed out, " +
                    std::to_string(passcodesAccepted) + " of them accepted in order; " +
                    std::to_string(tornRecords) + " torn log records; exchanges: " + exchanged,
                failures);
}

}  // namespace
}  // namespace zlm
