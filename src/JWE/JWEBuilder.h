// Turns a posture document into a posture token: a compact JWE (RFC 7516) whose content key is
// wrapped to the service's RSA key (the key item under "kckkkkk"), so only the service reads
// it. Header {"alg", "enc"} only; "enc" A256CBC-HS512; "alg" RSA-OAEP-256 (SHA-256, MGF1-SHA-256)
// from platform generation 10 on (and for one whose version does not start with a number, and on
// every Linux: DeviceProvider::platformGeneration), RSA1_5 below. Every failure gives "" and logs
// nothing; only the RSA1_5 key wrap prints to the platform console: "recieved:64)" before it and
// "Failed Encryption" when it fails. One builder per token; synchronous on the caller's thread.
#pragma once

#include <optional>
#include <string>

#include "zelmor/platform/Keychain.h"

namespace zlm {

class JWEBuilder {
 public:
  JWEBuilder() = default;

  // Holds the text, or "-1" when it lacks one of the words "type", "data", "detectionDelta".
  void setBuilder(const std::string& text);
  // Encrypts the held text into a token and holds that instead; "" for a refused text or any
  // failure.
  std::string builder();

  const std::string& posture() const { return posture_; }
  void setPosture(std::string posture) { posture_ = std::move(posture); }

  // The token of `posture`, or "".
  std::string getJWEWithPosture(const std::string& posture);

 private:
  std::string posture_;
};

// The key item under `tag`, or none.
std::optional<platform::KeyRef> obtainKey(const std::string& tag);

}  // namespace zlm
