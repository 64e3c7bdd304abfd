// The service's request operations outside pairing, token polling and the log upload: each
// builds its body in the service's key order, probes with a heartbeat first where the service
// demands it, and hands the outcome on.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Communication/ZLMCommunicationManager.h"
#include "Helpers/ZLMHelperFunctions.h"
#include "Other/ZLMErrorBuilder.h"
#include "Security/ZLMRootDetectionActivator.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "zelmor/Zelmor.h"

namespace zlm {

namespace {

using Json = nlohmann::ordered_json;
using Store = ZLMSecurityHeaderManagement;

// Both numbers go into the one error that a failed heartbeat produces; heartbeatError combines
// them with the request type and the location.
constexpr int64_t kHeartbeatFailedCode = -10009;
constexpr int64_t kHeartbeatFailedStatus = -23;
constexpr int64_t kRegistrationHeartbeatLocation = -20004;
// Three operations share this location, so only the request type in the error tells a failed
// device info heartbeat from an API token or posture one.
constexpr int64_t kSyncHeartbeatLocation = -20014;

// A request body in its key order: it ends before the first absent value, so that key and every
// later one of the ordered part are left out. The conditional keys follow it, by append.
class Body {
 public:
  // The request type is written here, before any add, so it is the first key and is present even
  // when the first added value is absent.
  explicit Body(const char* requestType) : body_(std::make_shared<Json>(Json::object())) {
    (*body_)["request_type"] = requestType;
  }

  // The first absent value sets ended_ for good. With no random in getSessionInfo, for example,
  // session_id and push_type are dropped too, although both have values. An empty string counts as
  // a value and does not end the body.
  Body& add(const char* key, const std::optional<std::string>& value) {
    if (!value) ended_ = true;
    if (!ended_) (*body_)[key] = *value;
    return *this;
  }
  // Without this overload a literal would pick the bool one, since pointer to bool is a built-in
  // conversion and beats the one to std::optional: "iPhone" would be sent as "true". The pointer
  // must not be null, because a std::string is built from it.
  Body& add(const char* key, const char* value) {
    return add(key, std::optional<std::string>(value));
  }
  // Flags travel as the texts "true" and "false", not as JSON booleans.
  Body& add(const char* key, bool flag) { return add(key, flag ? "true" : "false"); }
  // Follows the same ending rule as add, for a nested object. The separate name keeps a
  // std::string argument from matching both optional types and becoming ambiguous.
  Body& addMap(const char* key, const std::optional<Json>& value) {
    if (!value) ended_ = true;
    if (!ended_) (*body_)[key] = *value;
    return *this;
  }

  // Ignores ended_, so conditional keys go in even when the ordered part stopped early. It must
  // come after the last add to keep the key order.
  Body& append(const char* key, const std::string& value) {
    (*body_)[key] = value;
    return *this;
  }
  // "posture" and then "nonce", while root detection is on.
  Body& addPosture() {
    // With root detection off, neither key is written and the activator is not touched.
    if (!Store::getRDActivated()) return *this;
    auto& activator = ZLMRootDetectionActivator::sharedInctance();
    append("posture", activator.posture());
    return append("nonce", activator.nonce());
  }

  // Moves the body out and leaves body_ null, so this has to be the last call on a Body; a later
  // append would dereference null.
  std::shared_ptr<Json> take() { return std::move(body_); }

 private:
  std::shared_ptr<Json> body_;
  bool ended_ = false;
};

// A missing key and a value that is not text both give no value, which then ends the body it is
// added to. A map that is not an object is fine as well, since find returns end() for it.
std::optional<std::string> textOf(const Json& map, const char* key) {
  const auto found = map.find(key);
  if (found == map.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The kept device payload; none when the host has not had one built.
std::optional<Json> keptPayload(const ZLMCommunicationManager& manager) {
  Json payload = manager.payLoad();
  if (!payload.is_object() || payload.empty()) return std::nullopt;
  return payload;
}

Error heartbeatError(const char* requestType, int64_t location) {
  return ZLMErrorBuilder::buildErrorWithGeneralCode(kHeartbeatFailedCode, requestType,
                                                    kHeartbeatFailedStatus, location);
}

// Sends the heartbeat for `requestType` and runs `send` after a good one, on the heartbeat's
// transport thread; after a bad one `failed` gets the -10009 error and nothing is sent.
void afterHeartbeat(ZLMCommunicationManager& manager, const char* requestType, int64_t location,
                    std::function<void()> send, std::function<void(Error)> failed) {
  // The callback keeps requestType as a bare pointer, so callers must pass text that outlives the
  // exchange, as the string literals here do.
  manager.pingServerForRequestType(
      requestType, 0,
      [requestType, location, send = std::move(send), failed = std::move(failed)](
          const Json& /*answer*/, bool success) {
        if (success) {
          send();
        } else {
          failed(heartbeatError(requestType, location));
        }
      });
}

// The completion may be empty; the outcome is then dropped.
void complete(const ZLMCommunicationManager::Completion& completion, std::optional<Json> claims,
              std::optional<Error> error) {
  if (completion) completion(std::move(claims), std::move(error));
}

}  // namespace

void ZLMCommunicationManager::updateDeviceTokenWithEncCountRegId(const std::string& encCountRegId,
                                                                 const std::string& deviceType,
                                                                 Completion completion) {
  afterHeartbeat(
      *this, "update_registration_id", kRegistrationHeartbeatLocation,
      [this, encCountRegId, deviceType, completion] {
        // Built only after the heartbeat succeeded, so the fingerprint and id are the ones stored
        // at that moment. The arguments are captured by value because the caller's references may
        // be gone by then.
        Body body("update_registration_id");
        body.add("finger_print", Store::getDeviceFP())
            .add("id", Store::getDeviceID())
            .add("enc_count_reg_id", encCountRegId)
            .add("device_type", deviceType);
        connectServerWithDict(body.take(), true, false, completion);
      },
      [completion](Error error) { complete(completion, std::nullopt, std::move(error)); });
}

void ZLMCommunicationManager::getSessionInfo(const std::optional<std::string>& sessionId,
                                             const std::optional<std::string>& random,
                                             bool isSilent, Completion completion) {
  Body body("get_session_info");
  body.add("random", random)
      .add("session_id", sessionId)
      .add("push_type", isSilent ? "silent_push" : "");
  // A silent push gets no posture keys even while root detection is on.
  if (!isSilent) body.addPosture();
  connectServerWithDict(body.take(), true, false,
                        [this, completion](std::optional<Json> claims, std::optional<Error> error) {
                          // Absent claims or claims that are no object become an empty object, so
                          // the completion receives an object even on failure and has to look at
                          // the error.
                          Json copy =
                              claims && claims->is_object() ? std::move(*claims) : Json::object();
                          // The mark is set whether or not a token wait is still open;
                          // deliverTokenStatusFromPush delivers only if it clears the waiting flag
                          // first. That delivery runs before the completion.
                          if (copy.contains("authentication_token_status")) {
                            copy["ignore_auth"] = 1;
                            deliverTokenStatusFromPush(copy);
                          }
                          complete(completion, std::move(copy), std::move(error));
                        });
}

void ZLMCommunicationManager::validateUserInput(const std::string& sessionId, bool fromBanner,
                                                bool isPrimary, bool isTrusted,
                                                const std::string& actionType,
                                                const std::optional<std::string>& username,
                                                const std::optional<std::string>& ignoreInterval,
                                                Completion completion) {
  // is_ignore is derived from the interval: "30" gives "true" and "30", no interval gives "false"
  // and "". The empty text matters, because an absent value would end the body and drop
  // from_banner as well.
  Body body("validate_user_input");
  body.add("session_id", sessionId)
      .add("action_type", actionType)
      .add("is_primary", isPrimary)
      .add("is_trusted", isTrusted)
      .add("is_ignore", ignoreInterval.has_value())
      .add("ignore_interval", ignoreInterval.value_or(""))
      .add("from_banner", fromBanner);
  // An absent or empty username leaves out this key alone, since append does not end the body.
  if (username && !username->empty()) body.append("username", *username);
  body.addPosture();
  connectServerWithDict(body.take(), true, false, std::move(completion));
}

void ZLMCommunicationManager::validateAuthenticationToken(const std::string& authenticationToken,
                                                          Completion completion) {
  Body body("validate_authentication_token");
  body.add("authentication_token", authenticationToken).addPosture();
  connectServerWithDict(body.take(), true, false, std::move(completion));
}

void ZLMCommunicationManager::getPayloadFromServerCompletionBlock(Completion completion) {
  // Read once, so the map, its random and its fingerprint come from the same payload. Without a
  // payload only request_type is sent; with one that lacks random, finger_print is left out too.
  const std::optional<Json> payload = keptPayload(*this);
  Body body("get_payload_response");
  body.addMap("payload", payload)
      .add("random", payload ? textOf(*payload, "random") : std::nullopt)
      .add("finger_print", payload ? textOf(*payload, "deviceFp") : std::nullopt);
  // Only a paired device has a key the service knows, and only then does it sign its answer.
  const bool paired = Zelmor::isDeviceActive();
  connectServerWithDict(body.take(), paired, !paired, std::move(completion));
}

void ZLMCommunicationManager::getDeviceInfoAndSync(Completion completion) {
  afterHeartbeat(
      *this, "get_device_info", kSyncHeartbeatLocation,
      [this, completion] {
        connectServerWithDict(Body("get_device_info").take(), true, false, completion);
      },
      [completion](Error error) { complete(completion, std::nullopt, std::move(error)); });
}

void ZLMCommunicationManager::getApiTokenAndSync(Completion completion) {
  afterHeartbeat(
      *this, "get_api_token", kSyncHeartbeatLocation,
      [this, completion] {
        // With no stored fingerprint the request still goes out, holding request_type alone.
        Body body("get_api_token");
        body.add("finger_print", Store::getDeviceFP());
        connectServerWithDict(body.take(), false, false, completion);
      },
      [completion](Error error) { complete(completion, std::nullopt, std::move(error)); });
}

void ZLMCommunicationManager::validateDevicePostureAndSync(const std::string& echo,
                                                           PostureCompletion completion) {
  afterHeartbeat(
      *this, "validate_device_posture", kSyncHeartbeatLocation,
      [this, echo, completion] {
        Body body("validate_device_posture");
        body.addPosture();
        // The echo is not part of the request; it is kept in the callback and handed back beside
        // the answer.
        connectServerWithDict(
            body.take(), true, false,
            [echo, completion](std::optional<Json> claims, std::optional<Error> error) {
              if (completion) completion(std::move(claims), echo, std::move(error));
            });
      },
      [completion](Error error) {
        if (completion) completion(std::nullopt, "", std::move(error));
      });
}

void ZLMCommunicationManager::ignoreDeviceWithInterval(
    const std::optional<std::string>& interval, const std::optional<std::string>& activationCode,
    std::function<void(std::optional<Error> error)> completion) {
  const Json payload = payLoad();
  Body body("ignore_device");
  // The order decides what survives: no activation code leaves only request_type, while no
  // interval keeps everything up to random but drops device_type and model. The empty email is a
  // value, so the keys after it stay.
  body.add("activation_code", activationCode)
      .add("email", "")
      .add("finger_print", textOf(payload, "deviceFp"))
      .add("random", textOf(payload, "random"))
      .add("ignore_interval", interval)
      .add("device_type", "iPhone")
      .add("model", ZLMHelperFunctions::platformNiceString());
  // Only an error counts: a refused request that the answer handling let through (an unpaired
  // device, say) completes as a success.
  connectServerWithDict(body.take(), false, true,
                        [completion](std::optional<Json> /*claims*/, std::optional<Error> error) {
                          if (completion) completion(std::move(error));
                        });
}

}  // namespace zlm
