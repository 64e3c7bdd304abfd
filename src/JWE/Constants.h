// The posture token builder's fixed texts. Each is made on first use and lives until the process
// ends; any thread may read them.
#pragma once

#include <string>

namespace zlm {

class Constants {
 public:
  // Application tag of the service key's keychain item.
  static const std::string& kKCPublicKey();
  // What the builder holds in place of a posture text that it refused.
  static const std::string& kNotValid();
  // The words that every posture text must contain.
  static const std::string& kType();
  static const std::string& kData();
  static const std::string& kDetectionDelta();
};

}  // namespace zlm
