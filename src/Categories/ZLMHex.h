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

  // Appends the digits of `size` bytes to `out`: a std::string, or a wiping buffer
  // (SecretBytes) when the bytes are a secret, so that no plain copy of their text is made.
  template <typename Out>
  static void append(const uint8_t* data, size_t size, Out& out,
                     Letters letters = Letters::kLower) {
    const char* digits = digitsOf(letters);
    for (size_t i = 0; i < size; ++i) {
      out.push_back(static_cast<uint8_t>(digits[data[i] >> 4]));
      out.push_back(static_cast<uint8_t>(digits[data[i] & 15]));
    }
  }

  // The bytes of lower-case hex text, as encode() writes it; none for an odd length or any
  // other character.
  static std::optional<std::vector<uint8_t>> decode(std::string_view text);
  // The value of one lower-case hex digit; -1 for any other character.
  static int digitValue(char c);

 private:
  static const char* digitsOf(Letters letters);
};

}  // namespace zlm
