// Base64 (RFC 4648 standard alphabet, "=" padding) for data. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zlm {

class ZLMBase64 {
 public:
  // Lenient decoding; never fails. Characters outside the alphabet (line breaks, blanks, the
  // URL-safe "-" and "_") are skipped; the first "=" ends decoding (two values of a group before
  // it give one byte, three give two, one gives nothing); a last group left incomplete without
  // "=" is dropped. Text that is not plain ASCII gives empty data.
  static std::vector<uint8_t> dataWithBase64EncodedString(const std::string& text);
  // The same decoding.
  static std::vector<uint8_t> initWithBase64EncodedString(const std::string& text);

  // The length of the encoding of `size` bytes (padded, no line breaks).
  static constexpr size_t encodedLength(size_t size) { return (size + 2) / 3 * 4; }
  // Writes the encoding of the `size` bytes at `data` (padded, no line breaks) to `out`, which
  // must hold encodedLength(size) characters; gives that count. Writes nothing else: the caller
  // owns the buffer, so a record and what follows it can be laid out in one allocation.
  static size_t encodeInto(const uint8_t* data, size_t size, char* out);

  // Strict decoding, as the platform's standard decoder does it: only the alphabet, groups of
  // four, "=" only as the padding of the last group. None for any other text.
  static std::optional<std::vector<uint8_t>> strictDataWithBase64EncodedString(
      const std::string& text);
  // Encoding without line breaks; empty data gives "".
  static std::string base64forData(const std::vector<uint8_t>& data);
  static std::string ZLMbase64Encoding(const std::vector<uint8_t>& data);
  // With `lineLength` 0 no line breaks; otherwise a line feed follows every four-character group
  // that brings the current line to `lineLength` characters or more, including the last group.
  static std::string base64EncodingWithLineLength(const std::vector<uint8_t>& data,
                                                  uint64_t lineLength);
};

}  // namespace zlm
