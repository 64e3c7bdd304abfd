/*
 * Connects the library to a local service and keeps both sides in step. SetUp resets the service,
 * then installs its deployment and a curl transport that uses its CA file, wrapped so that drain()
 * can follow the transfers. Pairing writes matching state into the library's stores and into the
 * service. The read-back helpers narrow down one list of recorded exchanges, and a failed control
 * call is noted as a test failure while the test runs on with a null answer.
 */
#include "support/ServiceTest.h"

#include <algorithm>
#include <thread>

#include "Platform/CurlTransport.h"
#include "Security/ZLMGenerateOtpModel.h"
#include "Security/ZLMSecurity.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "Utilities/ZLMDefaults.h"

namespace zlm::test {

using Store = ZLMSecurityHeaderManagement;

void ServiceTest::SetUp() {
  auto service = LocalService::fromEnvironment();
  // The assertions leave SetUp at the first failure, so the lines below may rely on a service that
  // was found and reset.
  ASSERT_TRUE(service.value) << service.error->description();
  service_ = std::make_unique<LocalService>(std::move(*service.value));
  ASSERT_TRUE(service_->reset().value);
  env_.env().setDeployment(service_->deployment());
  tracked_ = std::make_shared<TrackedTransport>(std::make_shared<platform::CurlTransport>(
      platform::CurlTransport::Options{service_->caFile()}));
  env_.env().setTransport(tracked_);
}

void ServiceTest::TearDown() {
  // The environment and the fixture each hold a reference; the transport can go only when both are
  // dropped.
  env_.env().setTransport(nullptr);
  tracked_.reset();
}

void ServiceTest::storeServiceKey() {
  ZLMSecurity::storeKeyInKeychain(ZLMSecurity::iOSPublicKeyWithB64(service_->serviceKey()),
                                  ZLMSecurity::kKCPublicKey);
}

void ServiceTest::pairDevice(const std::string& psid, const std::string& deviceId) {
  storeServiceKey();
  // Clearing the stored key first makes the next call generate a pair instead of returning the one
  // from an earlier pairing.
  Store::setSignaturePublicKey(std::nullopt);
  const auto publicKey = Store::getSignaturePublicKey();  // makes a fresh key pair
  ASSERT_TRUE(publicKey);
  fingerprint_ = *Store::getDeviceFP();
  Store::setPsid(psid);
  Store::setDeviceID(deviceId);
  // The store keeps the counter as hexadecimal text and the service takes a number. It is read
  // back from the store, not assumed, so that both sides start from the same value.
  const auto counter = ZLMGenerateOtpModel::hexStringToOtpCounter(*Store::getCurrentOTPCounter());
  ASSERT_TRUE(counter);
  ASSERT_TRUE(service_
                  ->setDevice({{"fingerprint", fingerprint_},
                               {"publicKey", *publicKey},
                               {"psid", psid},
                               {"counter", *counter},
                               {"deviceId", deviceId}})
                  .value);
  // The device is marked as paired only after the service has accepted it: a failed assertion
  // above returns before this line.
  ZLMDefaults::setUDActivated(std::string(Store::kActivatedValue));
  Store::setDeviceActiveKc();
}

void ServiceTest::script(const Json& entry) {
  const auto answer = service_->script(entry);
  ASSERT_TRUE(answer.value) << (answer.error ? answer.error->description() : "");
}

ServiceTest::Json ServiceTest::control(const std::string& method, const std::string& path,
                                       const Json& body) {
  const auto answer =
      service_->control(method, path, body.is_null() ? std::nullopt : std::optional<Json>(body));
  EXPECT_TRUE(answer.value) << method << " " << path << ": "
                            << (answer.error ? answer.error->description() : "");
  return answer.value.value_or(nullptr);
}

ServiceTest::Json ServiceTest::issueServerPayload(const Json& request) {
  Json answer = control("POST", "/control/serverPayload", request);
  // The object check has to come first, because value() throws on anything but an object, such as
  // the null that a failed control call returns.
  EXPECT_TRUE(answer.is_object() && answer.value("serverPayload", Json()).is_string() &&
              answer.value("activationCode", Json()).is_string())
      << answer.dump();
  return answer;
}

ServiceTest::Json ServiceTest::exchanges(int64_t since) {
  auto list = service_->exchanges(since);
  EXPECT_TRUE(list.value);
  return list.value.value_or(Json::array());
}

ServiceTest::Json ServiceTest::exchangesOf(const std::string& requestTypeOrKind, int64_t since) {
  Json found = Json::array();
  for (const auto& e : exchanges(since)) {
    // A missing field reads as null, which equals no string, so entries without a request type can
    // still match by kind. An entry that matches both ways is added once.
    if (e.value("requestType", Json()) == requestTypeOrKind ||
        e.value("kind", Json()) == requestTypeOrKind) {
      found.push_back(e);
    }
  }
  return found;
}

ServiceTest::Json ServiceTest::requestsOf(const std::string& requestType, int64_t since) {
  Json found = Json::array();
  for (const auto& e : exchangesOf(requestType, since)) found.push_back(e["request"]);
  return found;
}

size_t ServiceTest::logged(const std::string& text) const {
  return countLogRecords(env_.logFolder(), text);
}

bool ServiceTest::waitFor(const std::function<bool()>& condition,
                          std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so it is tried at least once even with a zero
  // timeout, and one that comes true during the last sleep still counts.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The outer error carries the general code and the underlying one the location. Passing no
// response code is itself a check: the key must then be absent. The assertions guard the
// dereferences that follow them.
void ServiceTest::expectError(const std::optional<Error>& error, int64_t generalCode,
                              int64_t location, std::optional<int64_t> responseCode,
                              const std::string& what) {
  ASSERT_TRUE(error) << what;
  EXPECT_EQ(error->domain, "ZLMErrorDomain") << what;
  EXPECT_EQ(error->code, generalCode) << what;
  ASSERT_TRUE(error->underlying) << what;
  EXPECT_EQ(error->underlying->code, location) << what;
  const Json& info = error->underlying->userInfo;
  if (responseCode) {
    EXPECT_EQ(info.value("responseCode", Json()), *responseCode) << what;
  } else {
    EXPECT_FALSE(info.contains("responseCode")) << what;
  }
}

}  // namespace zlm::test
