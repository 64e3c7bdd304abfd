// Base64url without padding (RFC 4648 section 5, as RFC 7515 uses it for the parts of a compact
// token). Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zlm {

class JWEBase64Url {
 public:
  // The URL-safe alphabet ("-" and "_"), no "=" and no line breaks; empty data gives "".
  static std::string encode(std::span<const uint8_t> data);
  static std::string encode(std::string_view text);
  // Strict decoding: only the URL-safe alphabet, no padding, and only the one spelling that
  // encode() gives for the bytes (unused low bits zero). None for anything else.
  static std::optional<std::vector<uint8_t>> decode(std::string_view text);
};

}  // namespace zlm
