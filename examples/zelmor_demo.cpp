// The demo host: a small host program that embeds the library the way an application would.
// It starts the library with its device token, asks its backend (here the local service's
// control channel) for a server payload, pairs the device with it in push mode (the onboard push
// arrives through the demo's push channel), shows the paired state, a passcode reaching the
// host's delegate and a passcode the service accepts, answers an authentication push from its
// banner, uploads its logs for support, and unpairs again. Exit code 0 only when every step
// succeeded.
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
#include "DemoPushChannel.h"
#include "zelmor/Deployment.h"
#include "zelmor/Platform.h"
#include "zelmor/Zelmor.h"
#include "zelmor/ZelmorDelegate.h"
#include "zelmor/platform/HttpTransport.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSteps = 10;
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

// The device token that the host's push registration gave it, and its registration id.
const std::vector<uint8_t> kDeviceToken = {0x5d, 0x1e, 0x0a, 0x2b, 0x3c, 0x4d, 0x5e, 0x6f,
                                           0x70, 0x81, 0x92, 0xa3, 0xb4, 0xc5, 0xd6, 0xe7};
constexpr char kRegistrationId[] = "5d1e0a2b3c4d5e6f708192a3b4c5d6e7";

struct Notification {
  int64_t result = -1;
  std::optional<nlohmann::ordered_json> trustLevels;
  std::optional<nlohmann::ordered_json> sessionInfo;
  std::optional<zlm::Error> error;
};

// Hands a notification in as a host does when one arrives, and waits for what to show.
std::optional<Notification> handIn(const nlohmann::json& userInfo) {
  auto promise = std::make_shared<std::promise<Notification>>();
  auto answered = std::make_shared<std::once_flag>();
  zlm::Zelmor::handleRemoteNotification(
      nlohmann::ordered_json(userInfo),
      [promise, answered](int64_t result, auto levels, auto info, auto error) {
        std::call_once(*answered, [&] { promise->set_value({result, levels, info, error}); });
      });
  auto future = promise->get_future();
  if (future.wait_for(30s) != std::future_status::ready) return std::nullopt;
  return future.get();
}

const char* questionText(int64_t level) {
  switch (level) {
    case zlm::ZLMTrustLevelPrimary:
      return "make this the primary device?";
    case zlm::ZLMTrustLevelTrusted:
      return "trust this device?";
    default:
      return "ignore this device for a while?";
  }
}

// The service asks the user by push to approve a sign-in at the host's website: the host shows
// what the user would see, the user taps "Authenticate" on the banner, and the service confirms
// the approval it received.
int authenticationPushStep(demo::DemoBackend& backend, demo::DemoPushChannel& channel,
                           const std::string& fingerprint) {
  begin("Authentication push: a sign-in at the host's website, approved from the banner");
  std::string problem;
  const auto session = backend.startPushSignIn(fingerprint, &problem);
  if (!session) return fail(problem);
  const auto push = channel.next(&problem);
  if (!push) return fail(problem);
  if (!zlm::Zelmor::isRemoteNotificationFromZelmor(nlohmann::ordered_json(*push))) {
    return fail("the library does not recognise its own push");
  }
  const auto shown = handIn(*push);
  if (!shown) return fail("handleRemoteNotification did not complete within 30 s");
  if (shown->error) return fail(shown->error->description());
  if (shown->result != zlm::ZLMRemoteNotificationResultAuthenticationRequest) {
    return fail("the result is " + std::to_string(shown->result) + ", not 1 (a request)");
  }
  detail("the host shows the request of session " + *session + ":");
  const auto info = shown->sessionInfo.value_or(nlohmann::ordered_json::object());
  for (const auto& [key, value] : info.items()) {
    detail("  " + key + ": " + (value.is_string() ? value.get<std::string>() : value.dump()));
  }
  const auto questions = shown->trustLevels.value_or(nlohmann::ordered_json::array());
  for (const auto& level : questions) {
    detail("  question: " + std::string(questionText(level.get<int64_t>())));
  }
  const auto categories = zlm::Zelmor::getZelmorRemoteNotificationsCategories();
  if (categories.size() != 1 || categories[0].actions.size() != 2) {
    return fail("the library offers no banner category with two buttons");
  }
  detail("banner \"" + categories[0].identifier + "\" with the buttons \"" +
         categories[0].actions[0].identifier + "\" and \"" + categories[0].actions[1].identifier +
         "\"; the user taps \"Authenticate\"");
  detail("(a restrictive request; this Linux host has no biometrics to check, so it approves)");

  auto tapped = std::make_shared<std::promise<std::optional<zlm::Error>>>();
  auto once = std::make_shared<std::once_flag>();
  zlm::Zelmor::handleActionWithIdentifier(
      "Authenticate", nlohmann::ordered_json(*push),
      [tapped, once](auto error) { std::call_once(*once, [&] { tapped->set_value(error); }); });
  auto future = tapped->get_future();
  if (future.wait_for(30s) != std::future_status::ready) return fail("no answer within 30 s");
  if (const auto error = future.get()) return fail(error->description());

  const auto answers = backend.signInAnswers(*session, &problem);
  if (!answers) return fail(problem);
  if (answers->size() != 1 || (*answers)[0].value("action_type", "") != "approve" ||
      (*answers)[0].value("from_banner", "") != "true") {
    return fail("the service received " + answers->dump());
  }
  detail("the service received: \"approve\", sent from the banner");
  return 0;
}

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
  push->setRegistered(true);
  push->setAuthorizationStatus(zlm::platform::PushPermissionProvider::kAuthorized);
  env.setPushPermission(push);
  demo::DemoBackend backend(document.value("control", std::string()));
  demo::DemoPushChannel channel(document.value("control", std::string()), kRegistrationId);

  begin("Start-up: the host initialises the library and hands in its device token");
  zlm::Zelmor::initWithAppID("demo-host-app", zlm::ZLMMfaTypeAutomatic);
  zlm::Zelmor::setDataCenterIdentifier(zlm::ZLMDataCenterTypeNA);
  zlm::Zelmor::setRemoteNotificationsDeviceToken(kDeviceToken);
  if (zlm::Zelmor::isDeviceActive()) return fail("a fresh device already counts as paired");
  detail(std::string("the device is not paired yet; its registration id: ") + kRegistrationId);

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
  const auto serverPayload = backend.requestPairingPayload(&problem, "push");
  if (!serverPayload) return fail(problem);
  detail("a signed token of " + std::to_string(serverPayload->size()) + " characters");

  begin("Pairing: the library applies the server payload and pairs the device");
  detail("verify_activation_code, provision (push mode: an onboard push brings the pairing");
  detail("secret), test_otp and finalize_onboarding, each over pinned TLS with signed answers");
  auto promise = std::make_shared<std::promise<PairingOutcome>>();
  auto answered = std::make_shared<std::once_flag>();
  zlm::Zelmor::setServerPayload(
      *serverPayload, [promise, answered](int64_t result, auto, auto error) {
        std::call_once(*answered, [&] { promise->set_value({result, error}); });
      });
  const auto onboard = channel.next(&problem);
  if (!onboard) return fail(problem);
  const auto handled = handIn(*onboard);
  if (!handled || handled->error) {
    return fail(handled ? handled->error->description() : "the onboard push was not handled");
  }
  detail("the onboard push arrived through the host's push channel and was handed in");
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

  if (const int failed = authenticationPushStep(backend, channel, *fingerprint)) return failed;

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
