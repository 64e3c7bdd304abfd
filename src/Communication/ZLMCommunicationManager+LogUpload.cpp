// The log upload for support: a heartbeat, then one POST whose body is a zip archive of the log
// text and whose headers carry the meta header, a security header, the file name and a device
// signature over the three. It runs as an operation of its own, not through the request
// envelope.
#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Categories/ZLMAdditions.h"
#include "Categories/ZLMIntegerValue.h"
#include "Communication/ZLMCommunicationManager.h"
#include "Communication/ZLMOperation.h"
#include "Communication/ZLMOperationsQueue.h"
#include "Communication/ZLMZipArchive.h"
#include "Other/ZLMErrorBuilder.h"
#include "Other/ZLMLogger.h"
#include "Security/ZLMCommonDigest.h"
#include "Security/ZLMSecureRandom.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "zelmor/platform/Environment.h"

namespace zlm {

// One upload, from its start to its answer.
struct ZLMCommunicationManager::LogUpload {
  std::string url;
  std::vector<uint8_t> data;
  bool withSecurityHeader = false;
  Completion completion;
  std::string logId;  // drawn when the request is built
};

namespace {

using Json = nlohmann::ordered_json;

constexpr char kClassName[] = "ZLMCommunicationManager";
constexpr char kRequestType[] = "send_logs";
constexpr char kBoundary[] = "0xHmIjOzRiGtRxH";
constexpr auto kUploadTimeout = std::chrono::seconds(30);
constexpr int64_t kHeartbeatFailedStatus = -23;

Error uploadError(int64_t generalCode, std::optional<int64_t> status, int64_t location) {
  return ZLMErrorBuilder::buildErrorWithGeneralCode(generalCode, std::string(kRequestType), status,
                                                    location);
}

void finish(const ZLMCommunicationManager::Completion& completion, std::optional<Json> result,
            std::optional<Error> error) {
  if (completion) completion(std::move(result), std::move(error));
}

std::string compactJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A whole number from 99,999,999 to 999,999,998, drawn uniformly, as decimal text.
std::string drawLogId() {
  return std::to_string(ZLMSecureRandom::uniform(900'000'000) + 99'999'999);
}

// The entry is named after the file, every "zip" in it turned into "acl".
std::string entryNameFor(std::string fileName) {
  for (size_t at = 0; (at = fileName.find("zip", at)) != std::string::npos; at += 3) {
    fileName.replace(at, 3, "acl");
  }
  return fileName;
}

// Only an answer that decodes as a token whose "response_status" is 0 or absent is a success;
// anything else (an error page, a proxy's answer) must not let the caller erase its logs.
std::pair<std::optional<Json>, std::optional<Error>> readAnswer(
    const std::string& url, const std::string& logId,
    const std::optional<platform::HttpResponse>& response,
    const std::optional<Error>& transportError) {
  if (transportError) return {std::nullopt, *transportError};
  if (!response || response->body.empty()) {
    return {std::nullopt,
            uploadError(-10011, std::nullopt, ZLMCommunicationManager::kLogUploadNoAnswerLocation)};
  }
  const std::optional<Json> decoded =
      ZLMCommunicationManager::jwtDecodeWithoutVerification(response->body);
  if (!decoded) {
    return {std::nullopt, uploadError(-10010, std::nullopt,
                                      ZLMCommunicationManager::kLogUploadNotATokenLocation)};
  }
  const Json claims = ZLMAdditions::dictionaryByReplacingNullsWithBlanks(*decoded)["payload"];
  if (const auto found = claims.find("response_status"); found != claims.end()) {
    const std::optional<int64_t> status = ZLMIntegerValue::fromJson(*found);
    if (!status) {
      return {std::nullopt, uploadError(-10010, std::nullopt,
                                        ZLMCommunicationManager::kLogUploadNotATokenLocation)};
    }
    if (*status != 0) {
      ZLM_LOG(ZLMLogLevelError, kClassName, fmt::format("url={}", url),
              "Error with response status.");
      return {std::nullopt,
              uploadError(-10010, *status, ZLMCommunicationManager::kLogUploadStatusLocation)};
    }
  }
  Json result = Json::object();
  result["support_id"] = logId;
  return {std::move(result), std::nullopt};
}

}  // namespace

void ZLMCommunicationManager::sendLogsToServerURL(const std::string& url,
                                                  const std::vector<uint8_t>& data,
                                                  bool withSecurityHeader, Completion completion) {
  ZLM_LOG(ZLMLogLevelInfo, kClassName, "", "Sending log file to the server");
  auto upload = std::make_shared<LogUpload>();
  upload->url = url;
  upload->data = data;
  upload->withSecurityHeader = withSecurityHeader;
  upload->completion = std::move(completion);
  pingServerForRequestType(kRequestType, 0, [this, upload](const Json& /*answer*/, bool success) {
    if (!success) {
      finish(upload->completion, std::nullopt,
             ZLMErrorBuilder::buildErrorWithGeneralCode(-10009, std::string(kRequestType),
                                                        kHeartbeatFailedStatus,
                                                        kLogUploadHeartbeatLocation));
      return;
    }
    auto operation = ZLMOperation::addTaskNamed(
        kRequestType, [this, upload](const std::shared_ptr<ZLMOperation>& op) {
          bool started = false;
          try {
            started = startUpload(op, upload);
          } catch (const std::exception&) {
            started = false;
          }
          if (started) return;
          // Nothing was sent: the queue must not stay blocked, and the caller gets its answer.
          op->complete();
          finish(upload->completion, std::nullopt,
                 uploadError(-10000, std::nullopt, kLogUploadNotBuiltLocation));
        });
    ZLMOperationsQueue::addOperation(std::move(operation));
  });
}

bool ZLMCommunicationManager::startUpload(const std::shared_ptr<ZLMOperation>& op,
                                          const std::shared_ptr<LogUpload>& upload) {
  platform::HttpRequest http;
  http.method = "POST";
  http.url = upload->url;
  http.timeout = kUploadTimeout;
  http.headers.emplace_back("Connection", "Keep-Alive");
  http.headers.emplace_back("Content-Type",
                            fmt::format("multipart/form-data;  boundary={}", kBoundary));

  std::optional<std::string> sheader;
  if (upload->withSecurityHeader) {
    const std::optional<std::string> otp = ZLMSecurityHeaderManagement::getNextOTP();
    if (auto header = security().asyncSecurityHeaderWithOtp(otp, true)) {
      sheader = compactJson(*header);
      http.headers.emplace_back("sheader", *sheader);
    }
  }
  const std::string mheader = compactJson(metaHeader());
  http.headers.emplace_back("mheader", mheader);

  upload->logId = drawLogId();
  const std::string fileName =
      fmt::format("{}_{}.zip", ZLMLogger::generateFileName(), upload->logId);
  ZLMLogger::sharedInstance().setLastLogId(upload->logId);
  http.headers.emplace_back("X-File-Name", fileName);

  std::optional<std::vector<uint8_t>> archive =
      ZLMZipArchive::archiveWithEntry(entryNameFor(fileName), upload->data);
  if (!archive) return false;
  {
    std::lock_guard lock(mutex_);
    archive_ = *archive;
  }

  // Signed: the two header texts exactly as sent, then the body's SHA-256 digest.
  std::vector<uint8_t> signedInput(mheader.begin(), mheader.end());
  if (sheader) signedInput.insert(signedInput.end(), sheader->begin(), sheader->end());
  const std::vector<uint8_t> digest = ZLMCommonDigest::SHA256Hash(*archive);
  signedInput.insert(signedInput.end(), digest.begin(), digest.end());
  http.headers.emplace_back("signature", getSignatureForData(signedInput));
  http.body.assign(archive->begin(), archive->end());

  platform::Environment::shared().transport()->send(
      std::move(http), trustDecision(),
      [op, upload](std::optional<platform::HttpResponse> response, std::optional<Error> error) {
        // Completed first, so that the next queued exchange may start while this one's caller
        // hears of its answer.
        op->complete();
        std::pair<std::optional<Json>, std::optional<Error>> outcome;
        try {
          outcome = readAnswer(upload->url, upload->logId, response, error);
        } catch (const std::exception&) {
          outcome = {std::nullopt, uploadError(-10010, std::nullopt, kLogUploadNotATokenLocation)};
        }
        finish(upload->completion, std::move(outcome.first), std::move(outcome.second));
      });
  return true;
}

std::optional<std::vector<uint8_t>> ZLMCommunicationManager::archive() const {
  std::lock_guard lock(mutex_);
  return archive_;
}

}  // namespace zlm
