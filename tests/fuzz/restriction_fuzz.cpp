// The restriction flag ("at") of an authentication push: Base64 of the flag under a keystream of
// the device fingerprint. What unscrambles is UTF-8 text that scrambles back to the input's
// bytes; what does not is refused whole.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Categories/ZLMBase64.h"
#include "Categories/ZLMUtf8.h"
#include "Security/ZLMSecurity.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "support/FuzzHost.h"

using namespace zlm::fuzz;

namespace {

// HMAC-SHA1 of the fingerprint under the key word, by OpenSSL directly.
std::vector<uint8_t> keystream() {
  const std::string fingerprint = zlm::ZLMSecurityHeaderManagement::getDeviceFP().value_or("");
  check(!fingerprint.empty(), "the paired device has no fingerprint");
  const std::string key = zlm::ZLMSecurity::kRestrictivePushKeyWord;
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(fingerprint.data()), fingerprint.size(), out.data(),
       &length);
  out.resize(length);
  check(length == 20, "HMAC-SHA1 failed");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzHost& host = FuzzHost::shared();
  host.paired();
  static const std::vector<uint8_t> stream = keystream();
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::vector<uint8_t> expected = zlm::ZLMBase64::dataWithBase64EncodedString(text);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] ^= stream[i % stream.size()];
  const std::optional<std::string> flag = zlm::ZLMSecurity::decryptPushRestrictive(text);
  check(flag.has_value() == zlm::ZLMUtf8::isValid(expected),
        flag ? "a flag that is no text was taken" : "a flag that is text was refused");
  if (flag) {
    check(std::vector<uint8_t>(flag->begin(), flag->end()) == expected,
          "the flag does not scramble back to the input");
  }
  return 0;
}
