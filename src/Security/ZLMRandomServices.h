// Random identifiers.
#pragma once

#include <string>

namespace zlm {

class ZLMRandomServices {
 public:
  // A new random (version 4, RFC 4122 variant) UUID as 36 characters of upper-case hexadecimal
  // digits and four hyphens, from the secure random source. Any thread.
  static std::string generateUUID();
};

}  // namespace zlm
