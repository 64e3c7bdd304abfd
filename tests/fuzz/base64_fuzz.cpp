// Base64 text as the library reads it from outside: the lenient decoder (the service key text,
// "otp_counter", the restriction flag, log lines) and the strict one (a push's client context),
// and the encoders whose output those decoders must take back.
#include <cstdint>
#include <string>
#include <vector>

#include "Categories/ZLMBase64.h"
#include "Categories/ZLMBase64Additions.h"
#include "support/FuzzHost.h"

using zlm::ZLMBase64;
using zlm::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<uint8_t> bytes(data, data + size);

  // Lenient decoding never fails, and what it gives encodes to text that both decoders take
  // back to the same bytes.
  const std::vector<uint8_t> lenient = ZLMBase64::dataWithBase64EncodedString(text);
  check(lenient == ZLMBase64::initWithBase64EncodedString(text), "the lenient decoders differ");
  check(lenient.size() * 4 <= size * 3, "lenient decoding gave more bytes than the text holds");
  const std::string again = ZLMBase64::base64forData(lenient);
  check(ZLMBase64::strictDataWithBase64EncodedString(again) == lenient,
        "strict decoding refused or changed an encoding");
  check(ZLMBase64::dataWithBase64EncodedString(again) == lenient,
        "lenient decoding of an encoding changed it");

  // Text the strict decoder takes is whole groups of four, read as the lenient decoder reads it.
  if (const auto strict = ZLMBase64::strictDataWithBase64EncodedString(text)) {
    check(size % 4 == 0, "strict decoding took an incomplete group");
    check(*strict == lenient, "the strict and the lenient decoder disagree on valid text");
  }

  // Every encoding of the input's bytes decodes back, with line breaks too.
  const std::string plain = ZLMBase64::base64forData(bytes);
  check(plain.size() == ZLMBase64::encodedLength(size), "the encoding has the wrong length");
  check(ZLMBase64::ZLMbase64Encoding(bytes) == plain, "the encoders differ");
  check(zlm::ZLMBase64Additions::base64StringFromData(bytes, 0) == plain, "the encoders differ");
  std::string into(ZLMBase64::encodedLength(size), '\0');
  check(ZLMBase64::encodeInto(bytes.data(), size, into.data()) == into.size() && into == plain,
        "encodeInto differs from base64forData");
  check(ZLMBase64::strictDataWithBase64EncodedString(plain) == bytes, "an encoding did not decode");
  const uint64_t lineLength = size > 0 ? data[0] : 0;
  const std::string lines = ZLMBase64::base64EncodingWithLineLength(bytes, lineLength);
  check(ZLMBase64::dataWithBase64EncodedString(lines) == bytes,
        "an encoding with line breaks did not decode");
  std::string joined;
  for (const char c : lines) {
    if (c != '\n') joined += c;
  }
  check(joined == plain, "line breaks changed the encoding");
  return 0;
}
