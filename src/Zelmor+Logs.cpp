// The facade's log upload: gathers the log text, uploads it to the current data center and
// erases what went up.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Communication/ZLMCommunicationManager.h"
#include "Other/ZLMErrorBuilder.h"
#include "Other/ZLMLogFiles.h"
#include "Other/ZLMLogger.h"
#include "zelmor/Zelmor.h"

namespace zlm {

namespace {

using Json = nlohmann::ordered_json;

constexpr char kClassName[] = "Zelmor";
constexpr int64_t kNoLogTextLocation = -20122;

}  // namespace

// The gathering callback fills the local data by reference and the next statement tests it, so
// this relies on the callback having run before getLogsDataWithCompletion returns. The upload's
// outcome arrives through its own callback, and an empty completion is tolerated on every path.
void Zelmor::sendLogs(SendLogsCompletion completion) {
  std::optional<std::vector<uint8_t>> data;
  LogGathering gathering;
  ZLMLogger::getLogsDataWithCompletion(
      [&data](std::optional<std::vector<uint8_t>> gathered) { data = std::move(gathered); },
      &gathering);
  if (!data) {
    ZLM_LOG(ZLMLogLevelError, kClassName, "",
            "Could not send logs due to an error with preparing file for request");
    Error error = ZLMErrorBuilder::buildErrorWithGeneralCode(-10000, std::string("send_logs"),
                                                             std::nullopt, kNoLogTextLocation);
    if (completion) completion(std::nullopt, std::move(error));
    return;
  }
  const std::string url =
      fmt::format("{}/zelmor/mobileLog",
                  ZLMCommunicationManager::getDatacenterURL(std::nullopt).value_or("(null)"));
  ZLMCommunicationManager::sharedInstance().sendLogsToServerURL(
      url, *data, true,
      [completion = std::move(completion), gathering = std::move(gathering)](
          std::optional<Json> result, std::optional<Error> error) {
        // An answer without a result counts as a failed upload even when no error came with it;
        // the completion then receives two empty values.
        if (error || !result) {
          if (completion) completion(std::nullopt, std::move(error));
          return;
        }
        // Erased only once the upload has succeeded, so a failed one leaves the logs in place for
        // another attempt. The gathering filled before the upload travels in the callback and
        // tells the logger what went up.
        ZLMLogger::sharedInstance().eraseGatheredLogs(gathering);
        // The support ID is optional: an answer that lacks it, or holds something other than text
        // there, is still a success and reports neither an ID nor an error.
        std::optional<std::string> supportId;
        if (const auto found = result->find("support_id");
            found != result->end() && found->is_string()) {
          supportId = found->get<std::string>();
        }
        if (completion) completion(std::move(supportId), std::nullopt);
      });
}

}  // namespace zlm
