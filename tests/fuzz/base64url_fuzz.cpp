// Base64url without padding, the parts of compact tokens: strict decoding takes only the one
// spelling that the encoder gives, so every decode round-trips.
#include <cstdint>
#include <string_view>
#include <vector>

#include "JWE/JWEBase64Url.h"
#include "support/FuzzHost.h"

using zlm::JWEBase64Url;
using zlm::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto decoded = JWEBase64Url::decode(text)) {
    check(JWEBase64Url::encode(*decoded) == text, "a decoded text does not encode back");
  }
  const std::vector<uint8_t> bytes(data, data + size);
  const std::string encoded = JWEBase64Url::encode(bytes);
  check(encoded.find_first_of("+/=\n") == std::string::npos, "the encoding left the alphabet");
  check(JWEBase64Url::encode(text) == encoded, "the encoders differ");
  check(JWEBase64Url::decode(encoded) == bytes, "an encoding did not decode back");
  return 0;
}
