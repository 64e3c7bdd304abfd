// The user-defaults store's files: the SDK's own suite and the host's standard domain (whose
// "publicKey" is the host's copy of the service key), as anything on the device may leave them.
// Reading changes no file; a file that reads as a JSON object writes back to the same values;
// the host's key copy is taken only when it is a key, and then it checks answers.
//
// The first byte picks the suite; the rest is its file.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Communication/ZLMCommunicationManager.h"
#include "Utilities/ZLMDefaults.h"
#include "support/FuzzHost.h"
#include "zelmor/Zelmor.h"
#include "zelmor/platform/Environment.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace zlm::fuzz;

enum Suite : uint8_t { kSdkSuite, kStandardDomain, kSuites };

struct Outcome {
  std::optional<Json> claims;
  std::optional<zlm::Error> error;
};

// One checked answer that the service key signed, on a device that has no service key stored.
Outcome checkedAnswer() {
  FuzzHost& host = FuzzHost::shared();
  host.transport().script(
      zlm::test::ScriptedTransport::body(host.serviceToken(R"({"response_status":0})")));
  Once once;
  auto outcome = std::make_shared<Outcome>();
  zlm::ZLMCommunicationManager::sharedInstance().connectServerWithDict(
      std::make_shared<Json>(Json{{"request_type", "get_device_info"}}), false, false,
      [once, outcome](std::optional<Json> claims, std::optional<zlm::Error> error) mutable {
        if (once.calls() == 0) *outcome = {std::move(claims), std::move(error)};
        once.hit();
      });
  once.await("the answer's completion never ran");
  check(host.transport().waitUntilAnswered(), "the exchange never ended");
  return *outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzHost& host = FuzzHost::shared();
  FuzzInput input(data, size);
  const auto suite = static_cast<Suite>(input.takeByte() % kSuites);
  const std::string bytes = input.rest();

  const std::string name =
      suite == kSdkSuite
          ? "container/Library/Preferences/" +
                zlm::platform::Environment::shared().deployment().sdkBundleIdentifier + ".json"
          : "container/Library/Preferences/%standard.json";
  StoredFiles files = suite == kSdkSuite ? host.paired() : host.pairedWithoutServiceKey();
  check(suite == kStandardDomain || files.count(name) == 1, "the SDK suite has another file name");
  files[name] = bytes;
  host.restore(files);

  zlm::ZLMDefaults::getUDActivated();
  zlm::ZLMDefaults::isAppDisabled();
  zlm::ZLMDefaults::getTempValue();
  zlm::Zelmor::isDeviceActive();
  zlm::platform::Environment::shared().userDefaults()->standard()->objectForKey("publicKey");
  checkUnchanged(files, "reading the user defaults changed a file");

  const Json parsed = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  const auto defaults = suite == kSdkSuite
                            ? zlm::ZLMDefaults::internalUserDefaults()
                            : zlm::platform::Environment::shared().userDefaults()->standard();
  if (parsed.is_object()) {
    for (const auto& [key, value] : parsed.items()) {
      check(defaults->objectForKey(key) == value, "a value of the file reads otherwise");
    }
    check(defaults->synchronize(), "the suite was not written");
    const auto written = host.stored();
    check(written.count(name) == 1 &&
              Json::parse(written.at(name), nullptr, /*allow_exceptions=*/false) == parsed,
          "the suite does not write back to its values");
  }

  if (suite == kStandardDomain) {
    // The host's copy of the service key: taken only when it holds a key, and only the service
    // key's own then lets a signed answer pass.
    const Outcome outcome = checkedAnswer();
    if (outcome.claims) {
      const auto key = parsed.is_object() ? parsed.find("publicKey") : parsed.end();
      check(parsed.is_object() && key != parsed.end() && key->is_string(),
            "an answer passed with neither a stored nor a fallback key");
    } else {
      check(outcome.error && outcome.error->underlying &&
                (outcome.error->underlying->code == -20012 ||
                 outcome.error->underlying->code == -20013),
            "an answer failed for another reason than its key");
    }
  }
  return 0;
}
