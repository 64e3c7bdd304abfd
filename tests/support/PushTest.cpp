/*
 * Puts a host with push permission on top of the service fixture and drives the library through
 * it. SetUp has the base class make the service connection first, because the push host reads its
 * queue through that object. Pushes, and the answers given to them, travel through the service's
 * control calls, while application state and permission are set directly in the private platform.
 */
#include "support/PushTest.h"

#include <future>

#include "Communication/ZLMCommunicationManager.h"
#include "Helpers/ZLMHelperFunctions.h"
#include "zelmor/Zelmor.h"

namespace zlm::test {

using Permission = platform::PushPermissionProvider;

void PushTest::SetUp() {
  ServiceTest::SetUp();
  allowPush(true);
  biometrics_ = std::make_shared<FakeLocalAuthentication>();
  env_.env().setLocalAuthentication(biometrics_);
  host_ = std::make_unique<PushHost>(*service_, std::string(kRegistrationId));
}

void PushTest::startLibrary() {
  Zelmor::initWithAppID("push-test-app", ZLMMfaTypeAutomatic);
  Zelmor::setDataCenterIdentifier(ZLMDataCenterTypeNA);
}

void PushTest::allowPush(bool allowed) {
  env_.push->setRegistered(allowed);
  env_.push->setAuthorizationStatus(allowed ? Permission::kAuthorized : Permission::kDenied);
}

void PushTest::enterBackground() {
  env_.env().application()->didEnterBackground();
}

void PushTest::becomeActive() {
  env_.env().application()->didBecomeActive();
}

ServiceTest::Json PushTest::sendPush(Json fields) {
  // Only a missing key is filled in: an explicit null counts as present and is sent as null.
  if (!fields.contains("to")) fields["to"] = kRegistrationId;
  return control("POST", "/control/sendPush", fields);
}

ServiceTest::Json PushTest::sessionInputs(const std::string& sessionId) {
  const Json records = control("GET", "/control/records?table=sessions");
  // A session that the table lacks becomes a null value here, so the caller gets an empty array
  // and not a failure.
  const Json session = records.value("records", Json::object()).value(sessionId, Json());
  return session.is_object() ? session["inputs"] : Json::array();
}

void PushTest::waitForPermissionAnswers() {
  std::promise<void> done;
  ZLMHelperFunctions::isPushNotificationEnabled([&done](bool) { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

void PushTest::expectOnlyMarkerSince(int64_t since, size_t heartbeats, size_t requests) {
  std::promise<void> done;
  // The heartbeat is queued behind whatever the library had already queued, so by its completion
  // any earlier request has been recorded too.
  ZLMCommunicationManager::sharedInstance().pingServerForRequestType(
      "marker", 0, [&done](const Json&, bool) { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(exchangesOf("heartbeat", since).size(), heartbeats);
  EXPECT_EQ(exchangesOf("request", since).size(), requests) << exchanges(since).dump();
}

}  // namespace zlm::test
