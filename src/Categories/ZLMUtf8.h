// Whether bytes are text: the one UTF-8 check of the library.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace zlm {

class ZLMUtf8 {
 public:
  // Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
  static bool isValid(std::string_view bytes);
  static bool isValid(const std::vector<uint8_t>& bytes) {
    return isValid(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
};

}  // namespace zlm
