// Hex text of bytes: the one hex encoder and decoder of the library. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zlm {

class ZLMHex {
 public:
  enum class Letters { kLower, kUpper };

  // Two digits per byte, most significant first ("00ff" for {0x00, 0xff}).
  static std::string encode(const uint8_t* data, size_t size, Letters letters = Letters::kLower);
  static std::string encode(const std::vector<uint8_t>& bytes, Letters letters = Letters::kLower) {
    return encode(bytes.data(), bytes.size(), letters);
  }
  static std::string encode(std::string_view bytes, Letters letters = Letters::kLower) {
    return encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), letters);
  }

  // The bytes of lower-case hex text, as encode() writes it; none for an odd length or any
  // other character.
  static std::optional<std::vector<uint8_t>> decode(std::string_view text);
};

}  // namespace zlm
