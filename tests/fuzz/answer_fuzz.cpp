// The service's answers as the communication manager takes them: the token's decoding, the
// signature check (skipped by the caller, made against the stored service key, or made with no
// key stored), the key an answer brings, the status mapping and what an answer may change on
// the device. Each answer arrives through the scripted transport for one unsigned request of a
// paired device; nothing reaches a network.
//
// The first byte picks the mode, the second the request type; the rest is the answer body, or in
// the signed mode the claims text that the service key signs into the body.
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Categories/ZLMIntegerValue.h"
#include "Communication/ZLMCommunicationManager.h"
#include "support/FuzzHost.h"
#include "zelmor/Zelmor.h"

namespace zlm::fuzz {
namespace {

using Json = nlohmann::ordered_json;

enum Mode : uint8_t { kUnchecked, kChecked, kSignedByService, kCheckedWithoutKey, kModes };

constexpr const char* kRequestTypes[] = {"verify_activation_code",
                                         "provision",
                                         "test_otp",
                                         "finalize_onboarding",
                                         "get_session_info",
                                         "validate_user_input",
                                         "ignore_device",
                                         "get_device_info",
                                         "get_api_token",
                                         "validate_device_posture",
                                         "update_registration_id",
                                         "get_payload_response",
                                         "validate_authentication_token",
                                         "get_authentication_token_info",
                                         "send_logs"};

// The answer handling's own locations: every error of an answer without a transport failure is
// one of these.
bool isAnswerLocation(int64_t location) {
  return location == -20009 || location == -20010 || location == -20011 || location == -20012 ||
         location == -20013;
}

// A copy with every null replaced by "", as answers are read.
Json blanked(const Json& value) {
  if (value.is_null()) return "";
  if (!value.is_structured()) return value;
  Json copy = value;
  for (auto& member : copy) member = blanked(member);
  return copy;
}

struct Outcome {
  std::optional<Json> claims;
  std::optional<Error> error;
};

}  // namespace
}  // namespace zlm::fuzz

using namespace zlm::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzHost& host = FuzzHost::shared();
  FuzzInput input(data, size);
  const auto mode = static_cast<Mode>(input.takeByte() % kModes);
  const std::string type = kRequestTypes[input.takeByte() % std::size(kRequestTypes)];
  const std::string text = input.rest();

  const StoredFiles& before =
      mode == kCheckedWithoutKey ? host.pairedWithoutServiceKey() : host.paired();
  host.restore(before);
  const std::string body = mode == kSignedByService ? host.serviceToken(text) : text;
  host.transport().script(zlm::test::ScriptedTransport::body(body));

  Once once;
  auto outcome = std::make_shared<Outcome>();
  zlm::ZLMCommunicationManager::sharedInstance().connectServerWithDict(
      std::make_shared<Json>(Json{{"request_type", type}}), /*shouldSign=*/false,
      /*shouldIgnoreServerSignature=*/mode == kUnchecked,
      [once, outcome](std::optional<Json> claims, std::optional<zlm::Error> error) mutable {
        if (once.calls() == 0) *outcome = {std::move(claims), std::move(error)};
        once.hit();
      });
  once.await("the answer's completion never ran");
  check(host.transport().waitUntilAnswered(), "the exchange never ended");
  check(once.calls() == 1, "the answer's completion ran more than once");

  const auto& [claims, error] = *outcome;
  check(!(claims && error), "an answer completed with claims and an error");
  if (!claims && !error) {
    // Only the unpairing status completes with neither.
    check(!zlm::Zelmor::isDeviceActive(), "an answer completed with nothing but did not unpair");
  }
  if (error) {
    check(error->domain == "ZLMErrorDomain" && error->underlying &&
              isAnswerLocation(error->underlying->code),
          "an answer failed with an error of no answer check");
    const int64_t location = error->underlying->code;
    if (location == -20010 || location == -20012) {
      checkUnchanged(before,
                     "an answer that did not decode or failed its check changed the device");
    }
  }
  if (claims) {
    check(claims->is_object(), "the claims of a success are no object");
    const auto status = claims->find("response_status");
    check(status == claims->end() || zlm::ZLMIntegerValue::fromJson(*status) == 0,
          "an answer with an error status succeeded");
  }
  if (mode == kChecked) {
    // Nobody but the service key's holder signs an answer that passes: the input never does.
    check(!claims, "an answer that the service did not sign passed the check");
    checkUnchanged(before, "an answer that the service did not sign changed the device");
  }
  if (mode == kSignedByService && claims) {
    const Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    check(parsed.is_object() && *claims == blanked(parsed),
          "the claims of a success are not the claims the service signed");
  }
  return 0;
}
