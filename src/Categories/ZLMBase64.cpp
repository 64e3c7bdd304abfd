/*
 * Converts bytes to base64 text and back, using lookup tables built at compile time. Decoding has
 * a lenient path that skips characters outside the alphabet and a strict path that first checks
 * the whole text, then hands it to the lenient one. Encoding without line breaks goes through
 * encodeInto, which takes three bytes at a time; a non-zero line length uses a separate loop that
 * also inserts newlines. The functions share only constant tables.
 */
#include "Categories/ZLMBase64.h"

#include <array>
#include <cstring>

namespace zlm {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int8_t kNotInAlphabet = -1;

// Inverts kAlphabet: 'A' gives 0, '/' gives 63. There are only 128 entries, so a caller must rule
// out bytes of 0x80 and above before indexing.
constexpr std::array<int8_t, 128> makeDecodeTable() {
  std::array<int8_t, 128> table{};
  for (auto& value : table) value = kNotInAlphabet;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr std::array<int8_t, 128> kDecodeTable = makeDecodeTable();

// Every 12-bit value as its two characters, so that a group of three bytes takes two look-ups.
constexpr std::array<std::array<char, 2>, 4096> makePairTable() {
  std::array<std::array<char, 2>, 4096> table{};
  for (size_t i = 0; i < table.size(); ++i) table[i] = {kAlphabet[i >> 6], kAlphabet[i & 0x3F]};
  return table;
}

constexpr std::array<std::array<char, 2>, 4096> kPairTable = makePairTable();

}  // namespace

std::vector<uint8_t> ZLMBase64::dataWithBase64EncodedString(const std::string& text) {
  return initWithBase64EncodedString(text);
}

std::vector<uint8_t> ZLMBase64::initWithBase64EncodedString(const std::string& text) {
  // Checked over the whole text before decoding, so the table index below stays in range; a
  // non-ASCII byte gives an empty result even when it follows the padding.
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return {};
  }
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t group[4] = {0, 0, 0, 0};
  size_t collected = 0;
  for (const char c : text) {
    // The first '=' ends decoding and whatever follows is ignored. "TWE=" has collected 19, 22 and
    // 4, which give 77 and 97, "Ma".
    if (c == '=') {
      // Two values carry one byte, three carry two; a lone value carries no whole byte.
      if (collected >= 2) out.push_back(static_cast<uint8_t>(group[0] << 2 | group[1] >> 4));
      if (collected == 3)
        out.push_back(static_cast<uint8_t>((group[1] & 0x0F) << 4 | group[2] >> 2));
      return out;
    }
    const int8_t value = kDecodeTable[static_cast<unsigned char>(c)];
    if (value == kNotInAlphabet) continue;
    group[collected++] = static_cast<uint32_t>(value);
    if (collected == 4) {
      out.push_back(static_cast<uint8_t>(group[0] << 2 | group[1] >> 4));
      out.push_back(static_cast<uint8_t>((group[1] & 0x0F) << 4 | group[2] >> 2));
      out.push_back(static_cast<uint8_t>((group[2] & 0x03) << 6 | group[3]));
      collected = 0;
    }
  }
  // Values of a group still incomplete here, with no '=' after them, add no bytes.
  return out;
}

// `out` needs room for four characters per started group of three bytes; no terminating zero is
// written.
size_t ZLMBase64::encodeInto(const uint8_t* data, size_t size, char* out) {
  char* at = out;
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    // "Man" is 0x4D616E: the upper half 0x4D6 looks up "TW", the lower half 0x16E "Fu".
    const uint32_t group = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    std::memcpy(at, kPairTable[group >> 12].data(), 2);
    std::memcpy(at + 2, kPairTable[group & 0xFFF].data(), 2);
    at += 4;
  }
  if (const size_t left = size - i; left > 0) {
    const uint32_t b0 = data[i];
    const uint32_t b1 = left > 1 ? data[i + 1] : 0;
    at[0] = kAlphabet[b0 >> 2];
    at[1] = kAlphabet[(b0 & 0x03) << 4 | b1 >> 4];
    at[2] = left > 1 ? kAlphabet[(b1 & 0x0F) << 2] : '=';
    at[3] = '=';
    at += 4;
  }
  return static_cast<size_t>(at - out);
}

std::optional<std::vector<uint8_t>> ZLMBase64::strictDataWithBase64EncodedString(
    const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two '=' count as padding; a third falls into the loop below and is rejected. Empty
  // text passes and gives an empty vector, not none.
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  for (size_t i = 0; i + padding < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80 || kDecodeTable[c] == kNotInAlphabet) return std::nullopt;
  }
  // What is left is plain alphabet and padding, which the lenient decoding reads alike.
  return initWithBase64EncodedString(text);
}

std::string ZLMBase64::base64forData(const std::vector<uint8_t>& data) {
  return base64EncodingWithLineLength(data, 0);
}

std::string ZLMBase64::ZLMbase64Encoding(const std::vector<uint8_t>& data) {
  return base64EncodingWithLineLength(data, 0);
}

std::string ZLMBase64::base64EncodingWithLineLength(const std::vector<uint8_t>& data,
                                                    uint64_t lineLength) {
  if (lineLength == 0) {
    std::string out(encodedLength(data.size()), '\0');
    encodeInto(data.data(), data.size(), out.data());
    return out;
  }
  std::string out;
  const size_t groups = (data.size() + 2) / 3;
  out.reserve(groups * 4 + (lineLength ? groups * 4 / lineLength + 1 : 0));
  uint64_t lineCount = 0;
  for (size_t i = 0; i < data.size(); i += 3) {
    const size_t left = data.size() - i;
    const uint32_t b0 = data[i];
    const uint32_t b1 = left > 1 ? data[i + 1] : 0;
    const uint32_t b2 = left > 2 ? data[i + 2] : 0;
    out.push_back(kAlphabet[b0 >> 2]);
    out.push_back(kAlphabet[(b0 & 0x03) << 4 | b1 >> 4]);
    out.push_back(left > 1 ? kAlphabet[(b1 & 0x0F) << 2 | b2 >> 6] : '=');
    out.push_back(left > 2 ? kAlphabet[b2 & 0x3F] : '=');
    lineCount += 4;
    // Breaks fall only between whole groups, so a length of 10 gives lines of 12. The last group
    // also gets a newline when it fills its line.
    if (lineLength > 0 && lineCount >= lineLength) {
      out.push_back('\n');
      lineCount = 0;
    }
  }
  return out;
}

}  // namespace zlm
