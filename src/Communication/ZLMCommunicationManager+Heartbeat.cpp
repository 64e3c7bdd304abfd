// The heartbeat: a plain GET that must come back with a time stamp before a guarded request is
// queued.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <utility>

#include "Categories/ZLMAdditions.h"
#include "Categories/ZLMJsonParser.h"
#include "Communication/ZLMCommunicationManager.h"
#include "Communication/ZLMOperation.h"
#include "Communication/ZLMOperationsQueue.h"
#include "Other/ZLMLogger.h"
#include "zelmor/platform/Environment.h"

namespace zlm {

namespace {

using Json = nlohmann::ordered_json;

constexpr char kClassName[] = "ZLMCommunicationManager";
constexpr auto kHeartbeatTimeout = std::chrono::seconds(6);

// The time stamp (milliseconds since 1970) cut to whole seconds, as the platform prints a date.
std::string timestampDate(const Json& timestamp) {
  double milliseconds = 0;
  if (timestamp.is_number()) {
    milliseconds = timestamp.get<double>();
  } else if (timestamp.is_string()) {
    milliseconds = std::strtod(timestamp.get<std::string>().c_str(), nullptr);
  }
  const double seconds = std::trunc(milliseconds / 1000.0);
  // gmtime_r handles years up to far beyond any real time stamp; outside that, the number.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1.0e15) return fmt::format("{}", seconds);
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (::gmtime_r(&time, &tm) == nullptr) return fmt::format("{}", seconds);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return text;
}

struct Heartbeat {
  std::optional<Json> answer;  // the valid answer
  std::string reason;          // why it is not valid
};

Heartbeat readHeartbeat(const std::string& body) {
  if (body.empty()) return {std::nullopt, "Response JSON is empty"};
  std::string why;
  std::optional<Json> read = ZLMJsonParser::parse(body, &why);
  if (!read) return {std::nullopt, why};
  Json parsed = ZLMAdditions::dictionaryByReplacingNullsWithBlanks(*read);
  if (!parsed.is_object()) return {std::nullopt, "Response JSON is empty"};
  const auto found = parsed.find("body");
  if (found == parsed.end() || !found->is_object())
    return {std::nullopt, "Response JSON BODY is empty"};
  if (!found->contains("timestamp")) return {std::nullopt, "Response JSON TIMESTAMP is empty"};
  return {std::move(parsed), ""};
}

// The heartbeat's work, guarded like a request's: should it throw (no thread for the exchange,
// say), nothing went out, so the operation completes and the caller hears of a failed heartbeat.
ZLMOperation::Block guarded(
    std::string requestType,
    std::shared_ptr<ZLMCommunicationManager::HeartbeatCompletion> completion,
    ZLMOperation::Block work) {
  return [requestType = std::move(requestType), completion = std::move(completion),
          work = std::move(work)](const std::shared_ptr<ZLMOperation>& op) {
    try {
      work(op);
    } catch (const std::exception& e) {
      ZLM_LOG(ZLMLogLevelError, kClassName, fmt::format("reason={}", e.what()),
              fmt::format("Heartbeat FAILED. Closing request type: {}", requestType));
      op->complete();
      Json failure = Json::object();
      failure["response_status"] = -23;
      if (*completion) (*completion)(std::move(failure), false);
    }
  };
}

}  // namespace

void ZLMCommunicationManager::pingServerForRequestType(const std::string& requestType,
                                                       int32_t tryNumber,
                                                       HeartbeatCompletion completion) {
  auto shared = std::make_shared<HeartbeatCompletion>(std::move(completion));
  auto operation = ZLMOperation::addTaskNamed(
      fmt::format("Heartbeat for {}", requestType),
      [this, requestType, tryNumber, shared](const std::shared_ptr<ZLMOperation>& op) {
        const std::string url = fmt::format("{}/zelmor/apiHeartbeat",
                                            getDatacenterURL(std::nullopt).value_or("(null)"));
        ZLM_LOG(ZLMLogLevelInfo, kClassName, fmt::format("url={}", url),
                fmt::format("Checking Heartbeat for request type: {}", requestType));
        platform::HttpRequest http;
        http.method = "GET";
        http.url = url;
        http.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
        // The time-out runs on the library's clock, which ends the exchange as timed out; the
        // transport's own time-out of the same length, in real time, ends it should that clock
        // stand still (or a host's transport not listen to cancellations).
        http.timeout = kHeartbeatTimeout;
        http.cancellation = std::make_shared<platform::HttpCancellation>();
        const auto timeout = platform::Environment::shared().mainQueue()->after(
            kHeartbeatTimeout,
            [cancellation = http.cancellation] { cancellation->cancel(/*timedOut=*/true); });

        platform::Environment::shared().transport()->send(
            std::move(http), trustDecision(),
            [this, op, requestType, tryNumber, shared, timeout](
                std::optional<platform::HttpResponse> response, std::optional<Error> error) {
              timeout->cancel();
              op->complete();
              const auto retryOrFail = [&](const std::string& reason, const char* closing,
                                           Json failure) {
                if (tryNumber < 0) {
                  ZLM_LOG(ZLMLogLevelError, kClassName,
                          fmt::format("retries={} reason={}", tryNumber + 1, reason),
                          fmt::format("Heartbeat FAILED for request type: {}", requestType));
                  pingServerForRequestType(requestType, tryNumber + 1, std::move(*shared));
                  return;
                }
                ZLM_LOG(ZLMLogLevelError, kClassName, fmt::format("reason={}", reason),
                        fmt::format("{}{}", closing, requestType));
                if (*shared) (*shared)(std::move(failure), false);
              };

              if (error || !response) {
                std::string reason = error ? error->localizedDescription() : "";
                if (reason.empty()) reason = "No reason";
                Json failure = Json::object();
                failure["response_status"] = -23;
                retryOrFail(reason, "Heartbeat FAILED. Closing request type: ", std::move(failure));
                return;
              }
              Heartbeat heartbeat = readHeartbeat(response->body);
              if (!heartbeat.answer) {
                Json failure = Json::object();
                failure["response_status"] = -23;
                failure["request_type"] = requestType;
                retryOrFail(heartbeat.reason,
                            "Heartbeat FAILED for request type: ", std::move(failure));
                return;
              }
              ZLM_LOG(ZLMLogLevelInfo, kClassName,
                      fmt::format("timestamp={}",
                                  timestampDate((*heartbeat.answer)["body"]["timestamp"])),
                      fmt::format("Heartbeat OK for request type: {}", requestType));
              if (*shared) (*shared)(std::move(*heartbeat.answer), true);
            });
      });
  operation->setBlock(guarded(requestType, shared, operation->block()));
  ZLMOperationsQueue::addOperation(std::move(operation));
}

}  // namespace zlm
