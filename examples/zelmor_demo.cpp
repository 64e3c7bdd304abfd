// The demo host: a small host program that embeds the library the way an application would.
// It starts the library, asks its backend (here the local service's control channel) for a
// server payload, pairs the device with it, shows the paired state, a passcode reaching the
// host's delegate and a passcode the service accepts, uploads its logs for support, and unpairs
// again. Exit code 0 only when every step succeeded.
//
//   zelmor_demo DEPLOYMENT.json     (the file the local service writes when it starts)
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DemoBackend.h"
#include "zelmor/Deployment.h"
#include "zelmor/Platform.h"
#include "zelmor/Zelmor.h"
#include "zelmor/ZelmorDelegate.h"
#include "zelmor/platform/HttpTransport.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSteps = 9;
int step = 0;

void begin(const std::string& what) {
  std::cout << "[" << ++step << "/" << kSteps << "] " << what << std::endl;
}
void detail(const std::string& text) {
  std::cout << "      " << text << std::endl;
}
int fail(const std::string& why) {
  std::cout << "      FAILED: " << why << std::endl;
  std::cout << "demo failed at step " << step << " of " << kSteps << std::endl;
  return 1;
}

// A folder of the demo's own for the keychain and the app container, gone when the demo ends,
// so the demo never touches the data of a real host on this machine.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelmor-demo-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct PairingOutcome {
  int64_t result = 0;
  std::optional<zlm::Error> error;
};

// The host's delegate hears the passcode that a signed request takes for its security header:
// the device-information sync is one. Gives the passcode heard, or none (and why).
std::optional<std::string> passcodeHeardByDelegate(std::string* problem) {
  struct Heard {
    std::mutex mutex;
    std::vector<std::string> passcodes;
  };
  auto heard = std::make_shared<Heard>();
  auto delegate = std::make_shared<zlm::ZelmorDelegate>();
  delegate->didRefreshOneTimePasscode = [heard](const std::string& passcode) {
    std::lock_guard lock(heard->mutex);
    heard->passcodes.push_back(passcode);
  };
  zlm::Zelmor::setZelmorDelegate(delegate);
  auto synced = std::make_shared<std::promise<std::optional<zlm::Error>>>();
  auto once = std::make_shared<std::once_flag>();
  zlm::Zelmor::sharedInstance().getDeviceInfo([synced, once](std::optional<zlm::Error> error) {
    std::call_once(*once, [&] { synced->set_value(std::move(error)); });
  });
  auto future = synced->get_future();
  const bool answered = future.wait_for(30s) == std::future_status::ready;
  zlm::Zelmor::setZelmorDelegate(nullptr);
  if (!answered) {
    *problem = "the device-information sync did not complete within 30 s";
    return std::nullopt;
  }
  if (const auto error = future.get()) {
    *problem = error->description();
    return std::nullopt;
  }
  std::lock_guard lock(heard->mutex);
  if (heard->passcodes.size() != 1 || heard->passcodes[0].size() != 6) {
    *problem = "the delegate heard " + std::to_string(heard->passcodes.size()) +
               " passcodes, not one of six digits";
    return std::nullopt;
  }
  return heard->passcodes[0];
}

// The host uploads the library's logs for support and hands the support id to the user; the
// host's backend looks the upload up at the service. "" after a failure, whose reason goes to
// `problem`.
std::string uploadLogs(demo::DemoBackend& backend, std::string* problem) {
  struct Sent {
    std::optional<std::string> supportId;
    std::optional<zlm::Error> error;
  };
  auto promise = std::make_shared<std::promise<Sent>>();
  auto answered = std::make_shared<std::once_flag>();
  zlm::Zelmor::sendLogs([promise, answered](auto supportId, auto error) {
    std::call_once(*answered, [&] { promise->set_value({supportId, error}); });
  });
  auto future = promise->get_future();
  if (future.wait_for(60s) != std::future_status::ready) {
    *problem = "no answer within 60 s";
    return "";
  }
  const Sent sent = future.get();
  if (sent.error || !sent.supportId) {
    *problem = sent.error ? sent.error->description() : "no support id and no error";
    return "";
  }
  if (!backend.confirmsLogUpload(*sent.supportId, problem)) return "";
  return *sent.supportId;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: zelmor_demo DEPLOYMENT.json" << std::endl;
    return 2;
  }
  std::ifstream file(argv[1]);
  std::stringstream text;
  text << file.rdbuf();
  const nlohmann::json document = nlohmann::json::parse(text.str(), nullptr, false);
  const auto deployment = zlm::Deployment::fromJson(text.str());
  if (!file || document.is_discarded() || !deployment.value) {
    std::cerr << "cannot read the deployment file " << argv[1] << std::endl;
    return 2;
  }
  ScratchFolder scratch;
  if (scratch.path().empty()) {
    std::cerr << "cannot make a scratch folder" << std::endl;
    return 2;
  }

  std::cout << "zelmor demo: a host program pairs its device with the local service at "
            << deployment.value->baseUrlUS << std::endl;

  // What a host sets before its first call on the library.
  auto& env = zlm::platform::Environment::shared();
  env.setDeployment(*deployment.value);
  env.setStorageRoots({scratch.path() / "keychain", scratch.path() / "container"});
  env.setTransport(zlm::platform::makeHttpsTransport(document.value("caFile", std::string())));
  auto push = std::make_shared<zlm::platform::HostPushPermission>();
  push->setAuthorizationStatus(zlm::platform::PushPermissionProvider::kDenied);
  env.setPushPermission(push);
  demo::DemoBackend backend(document.value("control", std::string()));

  begin("Start-up: the host initialises the library with its app id, without push");
  zlm::Zelmor::initWithAppID("demo-host-app", zlm::ZLMMfaTypeDisablePush);
  zlm::Zelmor::setDataCenterIdentifier(zlm::ZLMDataCenterTypeNA);
  if (zlm::Zelmor::isDeviceActive()) return fail("a fresh device already counts as paired");
  detail("the device is not paired yet");

  begin("Device payload: what the host sends its backend before pairing (Base64 of JSON)");
  const auto payload = zlm::Zelmor::generatePayload();
  if (!payload.value) {
    return fail(payload.error ? payload.error->description() : "no payload and no error");
  }
  const auto fingerprint = demo::DemoBackend::fingerprintOfPayload(*payload.value);
  if (!fingerprint) return fail("the payload does not name the device fingerprint");
  detail("payload of " + std::to_string(payload.value->size()) + " characters, device " +
         fingerprint->substr(0, 12) + "...");

  begin("The host's backend obtains a server payload that asks for pairing");
  std::string problem;
  const auto serverPayload = backend.requestPairingPayload(&problem);
  if (!serverPayload) return fail(problem);
  detail("a signed token of " + std::to_string(serverPayload->size()) + " characters");

  begin("Pairing: the library applies the server payload and pairs the device");
  detail("verify_activation_code, provision (pushless: its answer brings the pairing secret),");
  detail("test_otp and finalize_onboarding, each over pinned TLS with signed answers");
  auto promise = std::make_shared<std::promise<PairingOutcome>>();
  auto answered = std::make_shared<std::once_flag>();
  zlm::Zelmor::setServerPayload(
      *serverPayload, [promise, answered](int64_t result, auto, auto error) {
        std::call_once(*answered, [&] { promise->set_value({result, error}); });
      });
  auto future = promise->get_future();
  if (future.wait_for(60s) != std::future_status::ready) return fail("no answer within 60 s");
  const PairingOutcome outcome = future.get();
  if (outcome.error) return fail(outcome.error->description());
  if (outcome.result != 3) {
    return fail("the result is " + std::to_string(outcome.result) + ", not 3 (paired)");
  }
  detail("result 3: paired as a trusted device");

  begin("Paired state");
  if (!zlm::Zelmor::isDeviceActive()) return fail("the library does not call the device paired");
  const auto deviceId = zlm::Zelmor::getDeviceId();
  if (!deviceId || deviceId->empty()) return fail("no device id was stored");
  detail("paired: yes; device id from the service: " + *deviceId);

  begin("The host's delegate hears the passcode of a signed request");
  const auto heard = passcodeHeardByDelegate(&problem);
  if (!heard) return fail(problem);
  detail("the device-information sync took passcode " + *heard +
         " for its security header; the delegate heard it");

  begin("A one-time passcode for the user, checked by the service");
  const auto passcode = zlm::Zelmor::getNextOneTimePasscode();
  if (!passcode || passcode->size() != 6) return fail("no six-digit passcode");
  if (!backend.acceptsPasscode(*fingerprint, *passcode, &problem)) return fail(problem);
  detail("passcode " + *passcode + ": the service accepts it");

  begin("Log upload: the host sends the library's logs for support");
  detail("records gathered and zipped, signed by the device, with a security header");
  const std::string supportId = uploadLogs(backend, &problem);
  if (supportId.empty()) return fail(problem);
  detail("support id " + supportId + ": the service confirmed the upload");

  begin("Unpairing: the host erases the library's local data");
  zlm::Zelmor::removeZelmorSDKLocalData();
  if (zlm::Zelmor::isDeviceActive()) return fail("the device still counts as paired");
  if (zlm::Zelmor::getDeviceId()) return fail("the device id is still stored");
  detail("paired: no");

  env.setTransport(nullptr);  // waits for the exchanges still running
  std::cout << "demo finished: every step succeeded" << std::endl;
  return 0;
}
