// The demo's stand-in for the host's own backend: it talks to the local service's control
// channel (plain HTTP on loopback) the way a real backend talks to the cloud service, to obtain
// server payloads and to check a passcode the user typed.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace demo {

class DemoBackend {
 public:
  explicit DemoBackend(std::string controlUrl) : controlUrl_(std::move(controlUrl)) {}

  // A server payload that asks the device to pair as a trusted device, "pushless" or "push".
  std::optional<std::string> requestPairingPayload(std::string* problem,
                                                   const std::string& pairType = "pushless");
  // The device fingerprint that an unpaired device's payload (Base64 of JSON) names.
  static std::optional<std::string> fingerprintOfPayload(const std::string& payload);
  // Whether the service accepts `passcode` as the device's current one.
  bool acceptsPasscode(const std::string& fingerprint, const std::string& passcode,
                       std::string* problem);
  // A sign-in at the host's website that the service confirms by an authentication push to the
  // device: the sign-in's session id.
  std::optional<std::string> startPushSignIn(const std::string& fingerprint, std::string* problem);
  // The answers the service received for a sign-in (the "inputs" of its session).
  std::optional<nlohmann::json> signInAnswers(const std::string& sessionId, std::string* problem);
  // Whether the service received the log upload with `supportId` and found it sound: signed by
  // the device, a passcode it accepts, a readable archive of records without a secret.
  bool confirmsLogUpload(const std::string& supportId, std::string* problem);

 private:
  std::optional<nlohmann::json> post(const std::string& path, const nlohmann::json& body,
                                     std::string* problem);
  std::optional<nlohmann::json> get(const std::string& path, std::string* problem);

  std::string controlUrl_;
};

}  // namespace demo
