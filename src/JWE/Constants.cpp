#include "JWE/Constants.h"

namespace zlm {

// Function-local statics: made thread-safely on first use and free of any order of static
// initialisation, so even another static's initialiser may read them; never destroyed, so that a
// thread still at work while the process ends may read them too.

const std::string& Constants::kKCPublicKey() {
  static const std::string* const text = new std::string("kckkkkk");
  return *text;
}

const std::string& Constants::kNotValid() {
  static const std::string* const text = new std::string("-1");
  return *text;
}

const std::string& Constants::kType() {
  static const std::string* const text = new std::string("type");
  return *text;
}

const std::string& Constants::kData() {
  static const std::string* const text = new std::string("data");
  return *text;
}

const std::string& Constants::kDetectionDelta() {
  static const std::string* const text = new std::string("detectionDelta");
  return *text;
}

}  // namespace zlm
