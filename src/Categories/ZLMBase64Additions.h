// Base64 and hexadecimal helpers for text. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zlm {

class ZLMBase64Additions {
 public:
  // The Base64 text of all of `data` (standard alphabet, "=" padding, no line breaks). `length`
  // has no effect; it is kept for the callers that pass it.
  static std::string base64StringFromData(const std::vector<uint8_t>& data, uint64_t length);

  // Reads `text` two characters at a time as hexadecimal bytes (digits in either case) and gives
  // those bytes as text: "617070726f7665" gives "approve". An odd last character is ignored and
  // a pair that is not two hexadecimal digits gives nothing. Bytes from 0x80 up are taken as the
  // Latin-1 characters they code and given in UTF-8, so the result is always valid UTF-8.
  static std::string stringFromHex(const std::string& text);

  // Each UTF-16 unit of `text` (UTF-8; a byte that does not decode counts as U+FFFD) in
  // lower-case hexadecimal without leading zeros, concatenated. Not the inverse of
  // stringFromHex for characters below U+0010.
  static std::string stringToHex(const std::string& text);

  // The SHA-256 of the text's bytes up to the first zero byte, as 64 lower-case hex digits.
  static std::string sha256(const std::string& text);
};

}  // namespace zlm
