// The log upload against the local service: the request as the service checks it (headers in
// order, the signature over the header texts and the body's digest, the passcode, the archive
// read by Python's zipfile and by `unzip -t`, the log text in the record format without a
// secret), the support id the host gets, and what each outcome leaves of the logs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Communication/ZLMCommunicationManager.h"
#include "Other/ZLMLogger.h"
#include "Security/ZLMSecurity.h"
#include "support/LocalService.h"
#include "support/ServiceTest.h"
#include "zelmor/Zelmor.h"

namespace zlm {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::LocalService;

constexpr char kClass[] = "LogUploadTest";

struct Sent {
  std::optional<std::string> supportId;
  std::optional<Error> error;
  std::thread::id thread;
  bool beforeReturn = false;  // the completion ran before sendLogs returned
  std::shared_ptr<std::atomic<int>> calls;
};

class LogUpload : public test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ZLMCommunicationManager::sharedInstance().setAppId(std::string("log-upload-app"));
  }

  // The upload text as the logger's files hold it now: a line feed before each record.
  std::string logText() const {
    std::string text;
    for (const auto& record : test::readLogRecords(env_.logFolder())) text += "\n" + record;
    return text;
  }

  Sent sendLogs() {
    auto promise = std::make_shared<std::promise<Sent>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto returned = std::make_shared<std::atomic<bool>>(false);
    Zelmor::sendLogs([promise, calls, returned](std::optional<std::string> supportId,
                                                std::optional<Error> error) {
      if (calls->fetch_add(1) == 0) {
        promise->set_value({std::move(supportId), std::move(error), std::this_thread::get_id(),
                            !returned->load(), nullptr});
      }
    });
    returned->store(true);
    auto future = promise->get_future();
    if (future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "sendLogs did not complete";
      return {};
    }
    Sent sent = future.get();
    sent.calls = calls;
    return sent;
  }

  // The manager's upload itself, with or without a security header.
  std::pair<std::optional<Json>, std::optional<Error>> upload(const std::vector<uint8_t>& data,
                                                              bool withSecurityHeader) {
    using Outcome = std::pair<std::optional<Json>, std::optional<Error>>;
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    ZLMCommunicationManager::sharedInstance().sendLogsToServerURL(
        service_->deployment().baseUrlUS + "/zelmor/mobileLog", data, withSecurityHeader,
        [promise, calls](std::optional<Json> result, std::optional<Error> error) {
          if (calls->fetch_add(1) == 0) promise->set_value({std::move(result), std::move(error)});
        });
    auto future = promise->get_future();
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
  }

  // The one upload recorded since `since`.
  Json uploadSince(int64_t since) {
    const Json uploads = exchangesOf("send_logs", since);
    EXPECT_EQ(uploads.size(), 1u) << uploads.dump();
    return uploads.empty() ? Json::object() : uploads[0];
  }

  // "iOS_<os>_<model>_<sdk>(<build>)_<fingerprint>_<yyMMddHHmmss>_<support id>.zip", the id a
  // whole number from 99,999,999 to 999,999,998.
  void expectFileNameWith(const Json& exchange, const std::string& supportId) const {
    const std::string fileName = LocalService::header(exchange, "X-File-Name").value_or("");
    const std::regex form("iOS_12_x86_64_1\\.0\\.0\\(1\\)_" + fingerprint_ + "_\\d{12}_" +
                          supportId + "\\.zip");
    EXPECT_TRUE(std::regex_match(fileName, form)) << fileName;
    EXPECT_TRUE(std::regex_match(supportId, std::regex("[0-9]{8,9}"))) << supportId;
    const int64_t id = std::stoll(supportId);
    EXPECT_TRUE(id >= 99'999'999 && id <= 999'999'998) << supportId;
  }

  // What two peers make of the recorded archive: `unzip -t` and Python's zipfile, which gives
  // the names of the entries and the text of the first.
  static void expectArchiveReads(const Json& exchange, const std::string& text) {
    const std::vector<uint8_t> body = LocalService::body(exchange);
    test::TempDir dir;
    const auto file =
        test::writeFile(dir.path(), "upload.zip", std::string(body.begin(), body.end()));
    const std::string tested = test::run("unzip -t " + test::quoted(file));
    EXPECT_NE(tested.find("No errors detected"), std::string::npos) << tested;
    const std::string read = test::run(
        "/usr/bin/python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
        "sys.stdout.write(z.read(z.infolist()[0]).decode())' " +
        test::quoted(file));
    EXPECT_EQ(read, text);
  }
};

TEST_F(LogUpload, TheServiceChecksEveryPartOfTheUpload) {
  struct Case {
    const char* what;
    bool deviceKey;
    bool securityHeader;
  };
  const Case cases[] = {
      {"signed, with a security header", true, true},
      {"signed, without a security header", true, false},
      {"no device key, with a security header", false, true},
      {"no device key, without a security header", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pairDevice();
    if (!c.deviceKey) ZLMSecurity::deleteKeyPair();
    ZLM_LOG(ZLMLogLevelWarning, kClass, "case=1", std::string("before the upload: ") + c.what);
    const size_t records = test::readLogRecords(env_.logFolder()).size();
    std::optional<std::vector<uint8_t>> data;
    ZLMLogger::getLogsDataWithCompletion([&](auto gathered) { data = std::move(gathered); });
    ASSERT_TRUE(data);
    const std::string text(data->begin(), data->end());
    EXPECT_EQ(text, logText());

    const int64_t since = static_cast<int64_t>(exchanges().size());
    const auto [result, error] = upload(*data, c.securityHeader);
    ASSERT_FALSE(error) << error->description();
    ASSERT_TRUE(result);

    const Json exchange = uploadSince(since);
    EXPECT_EQ(exchange["method"], "POST");
    EXPECT_EQ(exchange["path"], "/zelmor/mobileLog");
    // Headers in order, the two blanks of the content type, compact JSON, the file name, the
    // archive with its one deflated entry, the log text: the service found nothing wrong.
    EXPECT_EQ(exchange["envelopeProblems"], Json::array()) << exchange["envelopeProblems"].dump();
    EXPECT_TRUE(exchange["zip"]["valid"]) << exchange["zip"].dump();
    EXPECT_EQ(exchange["logText"], text);
    EXPECT_EQ(exchange["logRecords"], records);
    EXPECT_FALSE(LocalService::header(exchange, "JWT"));
    expectArchiveReads(exchange, text);
    const std::vector<uint8_t> body = LocalService::body(exchange);
    EXPECT_EQ(ZLMCommunicationManager::sharedInstance().archive(), body);

    // The support id is the number of the file name, which the service confirms.
    const std::string supportId = (*result)["support_id"].get<std::string>();
    expectFileNameWith(exchange, supportId);
    EXPECT_EQ(exchange["answer"]["claims"]["log_id"], supportId);
    EXPECT_EQ(ZLMLogger::sharedInstance().lastLogId(), supportId);

    const bool withHeader = LocalService::header(exchange, "sheader").has_value();
    EXPECT_EQ(withHeader, c.securityHeader);
    if (c.securityHeader) {
      EXPECT_EQ(exchange["otpVerified"], true) << exchange["otpReason"];
      EXPECT_EQ(exchange["request"]["sheader"]["id"], "device-42");
      EXPECT_EQ(exchange["request"]["sheader"]["finger_print"], fingerprint_);
    }
    if (c.deviceKey) {
      EXPECT_EQ(exchange["signatureVerified"], true) << exchange["signatureReason"];
    } else {
      EXPECT_EQ(LocalService::header(exchange, "signature"), "invalid_signature");
    }
  }
}

TEST_F(LogUpload, EachOutcomeTellsTheHostOnceAndKeepsOrErasesTheLogs) {
  pairDevice();
  const Json pageOfError = {{"httpStatus", 500}, {"rawBody", "<html>Internal error</html>"}};
  struct Case {
    const char* what;
    Json heartbeat;  // a script for the heartbeat, or null
    Json answer;     // a script for the upload's answer, or null
    bool uploaded;   // the service saw the upload
    bool success;
    const char* domain;
    int64_t code, location;
    std::optional<int64_t> responseCode;
  };
  const Case cases[] = {
      {"service's answer", nullptr, nullptr, true, true, "", 0, 0, {}},
      {"a token without status",
       nullptr,
       {{"replaceClaims", true}, {"claims", {{"log_id", "1"}}}},
       true,
       true,
       "",
       0,
       0,
       {}},
      {"heartbeat failed",
       {{"fault", "drop"}},
       nullptr,
       false,
       false,
       "ZLMErrorDomain",
       -10009,
       -20120,
       -23},
      {"transport error",
       nullptr,
       {{"fault", "drop"}},
       true,
       false,
       "NSURLErrorDomain",
       -1005,
       0,
       {}},
      {"no data", nullptr, {{"fault", "empty"}}, true, false, "ZLMErrorDomain", -10011, -20005, {}},
      {"non-zero status",
       nullptr,
       {{"status", -7}},
       true,
       false,
       "ZLMErrorDomain",
       -10010,
       -20006,
       -7},
      {"non-token answer",
       nullptr,
       {{"fault", "notToken"}},
       true,
       false,
       "ZLMErrorDomain",
       -10010,
       -20121,
       {}},
      {"error page", nullptr, pageOfError, true, false, "ZLMErrorDomain", -10010, -20121, {}},
  };
  std::vector<std::shared_ptr<std::atomic<int>>> calls;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string marker = std::string("before: ") + c.what;
    ZLM_LOG(ZLMLogLevelInfo, kClass, "", marker);
    if (!c.heartbeat.is_null()) {
      Json entry = c.heartbeat;
      entry["match"] = "heartbeat";
      script(entry);
    }
    if (!c.answer.is_null()) {
      Json entry = c.answer;
      entry["match"] = "send_logs";
      script(entry);
    }
    const int64_t since = static_cast<int64_t>(exchanges().size());
    const std::string gathered = logText();

    Sent sent = sendLogs();
    calls.push_back(sent.calls);
    ZLM_LOG(ZLMLogLevelInfo, kClass, "", std::string("after: ") + c.what);
    EXPECT_FALSE(sent.beforeReturn);
    EXPECT_NE(sent.thread, std::this_thread::get_id());
    EXPECT_EQ(exchangesOf("send_logs", since).size(), c.uploaded ? 1u : 0u);
    if (c.uploaded) {
      EXPECT_EQ(uploadSince(since)["logText"], gathered);
    }

    if (c.success) {
      ASSERT_FALSE(sent.error) << sent.error->description();
      ASSERT_TRUE(sent.supportId);
      expectFileNameWith(uploadSince(since), *sent.supportId);
      // What went up is gone; what was written meanwhile stays.
      EXPECT_EQ(logged(marker), 0u);
      EXPECT_EQ(logged("Sending log file to the server"), 1u);
    } else {
      EXPECT_FALSE(sent.supportId);
      ASSERT_TRUE(sent.error);
      EXPECT_EQ(sent.error->domain, c.domain);
      EXPECT_EQ(sent.error->code, c.code);
      if (c.location != 0) expectError(sent.error, c.code, c.location, c.responseCode);
      EXPECT_EQ(logged(marker), 1u);
      EXPECT_EQ(logText().rfind(gathered, 0), 0u) << "a record that was sent is gone";
    }
    EXPECT_EQ(logged(std::string("after: ") + c.what), 1u);
  }

  // Every exchange over and its threads joined: no completion came twice.
  env_.env().setTransport(nullptr);
  for (const auto& count : calls) EXPECT_EQ(count->load(), 1);
}

TEST_F(LogUpload, WithNoLogFileNothingIsSentAndTheHostHearsAtOnce) {
  pairDevice();
  ZLMLogger::sharedInstance().eraseLogs();
  ASSERT_TRUE(test::readLogRecords(env_.logFolder()).empty());
  const Sent sent = sendLogs();
  EXPECT_TRUE(sent.beforeReturn);
  EXPECT_EQ(sent.thread, std::this_thread::get_id());
  EXPECT_FALSE(sent.supportId);
  expectError(sent.error, -10000, -20122, std::nullopt);
  EXPECT_EQ(sent.error->underlying->userInfo.value("requestType", Json()), 4011);
  EXPECT_EQ(exchanges().size(), 0u);
  EXPECT_EQ(logged("Could not send logs due to an error with preparing file for request"), 1u);
}

}  // namespace
}  // namespace zlm
