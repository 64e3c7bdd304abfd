// The C++ client of the local service, against the service that the ctest fixture started.
#include "support/LocalService.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <string>

namespace zlm::test {
namespace {

using Json = LocalService::Json;

// `code` tells how the transfer itself went and `status` what the server answered; `status` stays
// 0 when the connection fails before any HTTP response, as it does on a pin mismatch.
struct HttpsAnswer {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// libcurl hands over a body in as many pieces as it likes, without a terminating null, so each
// piece is appended by its length. Returning any other number than the bytes received would make
// libcurl abort the transfer.
size_t append(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// "sha256//" and the Base64 SHA-256 of the DER SubjectPublicKeyInfo: libcurl's pin form.
std::string curlPin(const std::string& spkiBase64) {
  // Base64 turns 4 characters into 3 bytes, so a buffer as long as the text is more than enough:
  // 392 characters give 294 bytes.
  std::string der(spkiBase64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                                reinterpret_cast<const unsigned char*>(spkiBase64.data()),
                                static_cast<int>(spkiBase64.size()));
  size_t size = n < 0 ? 0 : static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as decoded zero bytes. One byte is dropped for each trailing
  // '=', or the digest would cover bytes that are not part of the key: "QQ==" decodes to 3 bytes,
  // of which 1 remains.
  for (auto it = spkiBase64.rbegin(); it != spkiBase64.rend() && *it == '='; ++it) --size;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  EVP_Digest(der.data(), size, digest, &digestSize, EVP_sha256(), nullptr);
  // The 32 bytes of a SHA-256 digest need 4 * ((32 + 2) / 3) = 44 characters. EVP_EncodeBlock also
  // writes a null after them, which falls on the string's own terminator.
  std::string out(4 * ((digestSize + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, digestSize);
  return "sha256//" + out;
}

// A GET of the heartbeat through libcurl, with the test CA, the platform checks and a pin.
HttpsAnswer heartbeat(const std::string& baseUrl, const std::string& caFile,
                      const std::string& pin) {
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  HttpsAnswer answer;
  const std::string url = baseUrl + "/zelmor/apiHeartbeat";
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PINNEDPUBLICKEY, pin.c_str());
  // libcurl asks for gzip and unpacks it before calling `append`, so the body here is plain text
  // even when compressed bytes crossed the wire.
  curl_easy_setopt(curl.get(), CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
  // The "*" turns off every proxy, including one named by environment variables, so that the
  // request goes straight to the local listener.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
  answer.code = curl_easy_perform(curl.get());
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

class LocalServiceTest : public ::testing::Test {
 protected:
  // The service outlives the single test, so its state is reset before each one; the exact counts
  // of exchanges and pushes below depend on that. A fatal failure here keeps the test body from
  // running, so the bodies may dereference `service` unchecked.
  void SetUp() override {
    auto found = LocalService::fromEnvironment();
    ASSERT_TRUE(found.ok()) << found.error->description();
    service.emplace(std::move(*found.value));
    auto reset = service->reset();
    ASSERT_TRUE(reset.ok()) << reset.error->description();
  }

  std::optional<LocalService> service;
};

// Also covers the region mapping: US and AUS share the primary listener, EU uses the backup one.
TEST_F(LocalServiceTest, DeploymentNamesTheListenersAndTheirPins) {
  const Deployment& d = service->deployment();
  EXPECT_EQ(d.baseUrlUS, service->endpoint("primary"));
  EXPECT_EQ(d.baseUrlAUS, service->endpoint("primary"));
  EXPECT_EQ(d.baseUrlEU, service->endpoint("backup"));
  EXPECT_EQ(service->endpoint("nonsense"), "");
  EXPECT_EQ(d.pinsUS.primary.size(), 392u);
  EXPECT_EQ(d.pinsEU.backup, d.pinsUS.backup);
  EXPECT_LT(static_cast<uint64_t>(d.seedB + d.seedM - 1), d.seedD);
  EXPECT_TRUE(std::filesystem::exists(service->caFile()));

  // What libcurl, the library's transport, sees: each pin matches its own listener only.
  struct Case {
    const char* endpoint;
    std::string pin;
    CURLcode expected;
  };
  // The third row offers a genuine pin to the wrong listener, which shows that the pin is compared
  // and not merely accepted. In the last three rows the certificate check fails first, so the
  // error is the one for peer verification, whatever the pin.
  const Case cases[] = {
      {"primary", d.pinsUS.primary, CURLE_OK},
      {"backup", d.pinsUS.backup, CURLE_OK},
      {"primary", d.pinsUS.backup, CURLE_SSL_PINNEDPUBKEYNOTMATCH},
      {"unpinned", d.pinsUS.primary, CURLE_SSL_PINNEDPUBKEYNOTMATCH},
      {"wronghost", d.pinsUS.primary, CURLE_PEER_FAILED_VERIFICATION},
      {"untrusted", d.pinsUS.primary, CURLE_PEER_FAILED_VERIFICATION},
      {"expired", d.pinsUS.primary, CURLE_PEER_FAILED_VERIFICATION},
  };
  for (const auto& c : cases) {
    // Public keys of one kind start with the same DER header, so the trace shows characters from
    // position 60 (byte 45 of the key), where they can differ. substr throws if a pin is shorter
    // than 60 characters.
    SCOPED_TRACE(std::string(c.endpoint) + " " + c.pin.substr(60, 12));
    const auto answer = heartbeat(service->endpoint(c.endpoint), service->caFile(), curlPin(c.pin));
    EXPECT_EQ(answer.code, c.expected) << curl_easy_strerror(answer.code);
  }
}

TEST_F(LocalServiceTest, ScriptedAnswerIsServedAndRecorded) {
  // Queues one answer that combines a fault, compression and an error status, to be used for the
  // heartbeat that follows.
  auto queued = service->script(
      {{"match", "heartbeat"}, {"fault", "noTimestamp"}, {"gzip", true}, {"httpStatus", 503}});
  ASSERT_TRUE(queued.ok()) << queued.error->description();

  const auto answer = heartbeat(service->endpoint("primary"), service->caFile(),
                                curlPin(service->deployment().pinsUS.primary));
  // A 503 is still CURLE_OK: without CURLOPT_FAILONERROR, libcurl reports any complete HTTP
  // response as a successful transfer.
  ASSERT_EQ(answer.code, CURLE_OK);
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(Json::parse(answer.body), Json::parse(R"({"body": {}})"));

  auto exchanges = service->exchanges();
  ASSERT_TRUE(exchanges.ok()) << exchanges.error->description();
  // This must be an ASSERT, since the next line indexes the first element.
  ASSERT_EQ(exchanges.value->size(), 1u);
  const Json& exchange = (*exchanges.value)[0];
  EXPECT_EQ(exchange["kind"], "heartbeat");
  EXPECT_EQ(exchange["listener"], "primary");
  EXPECT_EQ(LocalService::header(exchange["answer"], "content-encoding"), "gzip");
  EXPECT_FALSE(LocalService::header(exchange, "X-Absent").has_value());
  EXPECT_FALSE(LocalService::body(exchange["answer"]).empty());  // the gzip bytes on the wire

  // A fault name the service does not know is refused when it is scripted, not when the answer is
  // served.
  auto refused = service->script({{"match", "heartbeat"}, {"fault", "explode"}});
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(refused.error->code, 400);
  EXPECT_NE(refused.error->localizedDescription().find("unknown fault"), std::string::npos);
}

TEST_F(LocalServiceTest, DevicesAndPushesRoundTrip) {
  auto device = service->setDevice({{"fingerprint", "fp"}, {"psid", "p"}, {"counter", 41}});
  ASSERT_TRUE(device.ok()) << device.error->description();
  EXPECT_EQ((*device.value)["counter"], 41);
  EXPECT_EQ((*service->devices().value)[0]["psid"], "p");
  // Removal goes through the same call as creation; it succeeds with a JSON null in place of the
  // device.
  auto removed = service->setDevice({{"fingerprint", "fp"}, {"remove", true}});
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(removed.value->is_null());

  // The payload under "zelmorsdk" is JSON carried as a string, so it is compared below as the
  // exact text that was sent.
  auto first = service->push({{"zelmorsdk", R"({"msg_type":"onboard"})"}});
  auto second = service->push({{"zelmorsdk", R"({"msg_type":"auth"})"}});
  ASSERT_TRUE(first.ok() && second.ok());
  // The sequence number is an exclusive lower bound: asking with that of the first push returns
  // the second alone, while "last" names the newest push.
  auto later = service->pushes((*first.value)["seq"].get<int64_t>());
  ASSERT_TRUE(later.ok());
  ASSERT_EQ((*later.value)["pushes"].size(), 1u);
  EXPECT_EQ((*later.value)["pushes"][0]["payload"]["zelmorsdk"], R"({"msg_type":"auth"})");
  EXPECT_EQ((*later.value)["last"], (*second.value)["seq"]);
}

}  // namespace
}  // namespace zlm::test
