// Heartbeat answers: the JSON document whose "body" must hold a "timestamp" before a guarded
// request may go. The answer arrives through the scripted transport; nothing reaches a network.
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "Communication/ZLMCommunicationManager.h"
#include "support/FuzzHost.h"

namespace {

using Json = nlohmann::ordered_json;
using zlm::fuzz::check;

struct Beat {
  Json answer;
  bool success = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zlm::fuzz::FuzzHost& host = zlm::fuzz::FuzzHost::shared();
  const std::string body(reinterpret_cast<const char*>(data), size);
  host.transport().script(zlm::test::ScriptedTransport::body(body));

  zlm::fuzz::Once once;
  auto beat = std::make_shared<Beat>();
  zlm::ZLMCommunicationManager::sharedInstance().pingServerForRequestType(
      "get_device_info", 0, [once, beat](Json answer, bool success) mutable {
        if (once.calls() == 0) *beat = {std::move(answer), success};
        once.hit();
      });
  once.await("the heartbeat's completion never ran");
  check(host.transport().waitUntilAnswered(), "the heartbeat never ended");
  check(once.calls() == 1, "the heartbeat's completion ran more than once");

  if (!beat->success) {
    check(beat->answer.is_object() && beat->answer.value("response_status", Json()) == -23,
          "a failed heartbeat does not answer -23");
    return 0;
  }
  // What passes is what the text holds: an object whose "body" is an object with a time stamp.
  const Json parsed = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  check(parsed.is_object() && parsed.contains("body") && parsed["body"].is_object() &&
            parsed["body"].contains("timestamp"),
        "a heartbeat passed whose text holds no time stamp");
  check(beat->answer.is_object() && beat->answer["body"].contains("timestamp"),
        "a heartbeat passed with an answer that holds no time stamp");
  return 0;
}
