// Remote notifications as the host hands them in: the push payload under "zelmorsdk" (or the
// whole user info), the platform's "aps" entries, the dispatch of each push type, the answer to
// its session-information request, and a tap on a banner button afterwards (the restriction
// flag included). The device is paired; every request goes to the scripted transport, which
// answers with claims that the service key signed.
//
// Input: one byte of switches, then the push text, a NUL, and the claims of the answers.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Categories/ZLMJsonParser.h"
#include "Helpers/ZLMPushManager.h"
#include "support/FuzzHost.h"
#include "zelmor/Zelmor.h"
#include "zelmor/platform/Environment.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace zlm::fuzz;
using zlm::test::ScriptedTransport;

// The switches byte.
constexpr uint8_t kApsMask = 0x03;        // no "aps", {}, content-available, with alert
constexpr uint8_t kWholeUserInfo = 0x04;  // the push text is the whole user info
constexpr uint8_t kInBackground = 0x08;   // the host is in the background meanwhile
constexpr uint8_t kActionShift = 4;       // then: no tap, Authenticate, Cancel, another button
constexpr const char* kActions[] = {nullptr, "Authenticate", "Cancel", "Later"};

struct Notified {
  int64_t result = -1;
  std::optional<Json> levels;
  std::optional<Json> info;
  std::optional<zlm::Error> error;
};

Json userInfoOf(uint8_t switches, const std::string& text) {
  if (switches & kWholeUserInfo) return Json::parse(text, nullptr, /*allow_exceptions=*/false);
  Json userInfo = Json::object();
  switch (switches & kApsMask) {
    case 1:
      userInfo["aps"] = Json::object();
      break;
    case 2:
      userInfo["aps"] = {{"content-available", 1}};
      break;
    case 3:
      userInfo["aps"] = {{"alert", {{"title", "Sign-in request"}, {"body", "Approve?"}}},
                         {"category", "auth"}};
      break;
    default:
      break;
  }
  userInfo["zelmorsdk"] = text;
  return userInfo;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzHost& host = FuzzHost::shared();
  FuzzInput input(data, size);
  const uint8_t switches = input.takeByte();
  const Json userInfo = userInfoOf(switches, input.takePart());
  const std::string claims = input.rest();
  if (userInfo.is_discarded()) return 0;

  host.restore(host.paired());
  const StoredFiles before = host.stored();
  ScriptedTransport& transport = host.transport();
  transport.setStanding(ScriptedTransport::body(host.serviceToken(claims)));
  const size_t sentBefore = transport.requests().size();
  auto& application = *zlm::platform::Environment::shared().application();
  if (switches & kInBackground) application.didEnterBackground();

  // Which pushes ask the service: the silent ones and "auth"; a cancel is answered first. A user
  // info nested beyond the library's limit is read as one that holds nothing.
  const bool readable = zlm::ZLMJsonParser::nestsWithin(userInfo);
  const std::optional<Json> payload = zlm::ZLMPushManager::pushPayloadOf(userInfo);
  check(!payload || zlm::Zelmor::isRemoteNotificationFromZelmor(userInfo),
        "a push with a payload is not taken for the library's");
  check(readable || !zlm::Zelmor::isRemoteNotificationFromZelmor(userInfo),
        "a user info nested beyond the limit was read");
  const auto sid = payload ? payload->find("sid") : Json::const_iterator();
  check(!payload || sid == payload->end() || !sid->is_string() ||
            *sid == zlm::ZLMPushManager::kMaskedSecret,
        "a push payload shows its psid");
  const std::optional<std::string> type =
      payload ? zlm::ZLMPushManager::payloadText(*payload, "msg_type") : std::nullopt;
  const auto aps = userInfo.is_object() ? userInfo.find("aps") : userInfo.end();
  const bool contentAvailable = readable && userInfo.is_object() && aps != userInfo.end() &&
                                aps->is_object() && aps->contains("content-available");
  const bool asks =
      type != "cancel_auth_default" && (contentAvailable || type == "verify" || type == "auth");

  Once once;
  auto notified = std::make_shared<Notified>();
  zlm::Zelmor::handleRemoteNotification(
      userInfo,
      [once, notified](int64_t result, std::optional<Json> levels, std::optional<Json> info,
                       std::optional<zlm::Error> error) mutable {
        if (once.calls() == 0) {
          *notified = {result, std::move(levels), std::move(info), std::move(error)};
        }
        once.hit();
      });
  once.await("the notification's completion never ran");
  check(transport.waitUntilAnswered(), "the notification's exchange never ended");
  check(once.calls() == 1, "the notification's completion ran more than once");
  check(transport.requests().size() - sentBefore == (asks ? 1u : 0u),
        asks ? "a push that asks the service sent no request"
             : "a push sent a request it has no use for");

  switch (notified->result) {
    case 0:
      check(!notified->levels && !notified->info, "nothing to show came with something to show");
      break;
    case 1:
      check(!notified->error && notified->info && notified->info->is_object(),
            "an authentication request came without its information");
      check(!notified->levels || isTrustLevelList(*notified->levels),
            "an authentication request came with questions that are no trust levels");
      break;
    case 2:
      check(type == "cancel_auth_default", "a push that is no cancel cancelled");
      check(!notified->levels && !notified->info && !notified->error,
            "a cancel came with something to show");
      break;
    default:
      check(false, "a notification gave an unknown result");
  }
  if (type == "cancel_auth_default") check(notified->result == 2, "a cancel was not one");
  if (!asks) checkUnchanged(before, "a push that asked nothing changed the device");

  if (const char* action = kActions[(switches >> kActionShift) & 0x03]) {
    Once tapped;
    zlm::Zelmor::handleActionWithIdentifier(
        action, userInfo, [tapped](std::optional<zlm::Error>) mutable { tapped.hit(); });
    tapped.await("the banner button's completion never ran");
    check(transport.waitUntilAnswered(), "the banner button's exchange never ended");
    check(tapped.calls() == 1, "the banner button's completion ran more than once");
  }
  if (switches & kInBackground) application.didBecomeActive();
  transport.setStanding(ScriptedTransport::cannotConnect());
  return 0;
}
