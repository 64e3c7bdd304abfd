#include "JWE/Constants.h"

namespace zlm {

// Function-local statics: made thread-safely on first use and free of any order of static
// initialisation, so even another static's initialiser may read them.

const std::string& Constants::kKCPublicKey() {
  static const std::string text = "kckkkkk";
  return text;
}

const std::string& Constants::kNotValid() {
  static const std::string text = "-1";
  return text;
}

const std::string& Constants::kType() {
  static const std::string text = "type";
  return text;
}

const std::string& Constants::kData() {
  static const std::string text = "data";
  return text;
}

const std::string& Constants::kDetectionDelta() {
  static const std::string text = "detectionDelta";
  return text;
}

}  // namespace zlm
