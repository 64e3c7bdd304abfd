// Public-key texts from outside: the service's "public_key" of an answer and the host's copy of
// it, Base64 of a DER SubjectPublicKeyInfo. What reads is a PKCS#1 key that writes back to a
// text reading to the same bits, stores and loads unchanged, and encrypts a raw block.
#include <cstdint>
#include <string>
#include <vector>

#include "Categories/ZLMBase64.h"
#include "Security/ZLMSecKeyWrapper.h"
#include "Security/ZLMSecurity.h"
#include "support/FuzzHost.h"

namespace {

using namespace zlm::fuzz;
using zlm::ZLMSecurity;

constexpr char kScratchTag[] = "fuzz.peer";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzHost::shared();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<uint8_t> bytes(data, data + size);

  // The raw forms too: DER as it comes.
  ZLMSecurity::stripPublicKeyHeader(bytes);
  zlm::ZLMSecKeyWrapper::isPublicKeyBits(bytes);

  const auto bits = ZLMSecurity::iOSPublicKeyWithB64(text);
  if (!bits) return 0;
  check(zlm::ZLMSecKeyWrapper::isPublicKeyBits(*bits), "a key text read to no PKCS#1 key");
  const std::string written = ZLMSecurity::getX509FormattedPublicKey(*bits);
  check(ZLMSecurity::iOSPublicKeyWithB64(written) == bits, "a key does not write back to itself");

  zlm::ZLMSecKeyWrapper keys;
  keys.removePeerPublicKey(kScratchTag);
  ZLMSecurity::storeKeyInKeychain(bits, kScratchTag);
  check(keys.getPeerPublicKeyBits(kScratchTag) == *bits, "a key does not store unchanged");
  keys.removePeerPublicKey(kScratchTag);

  if (const auto block = ZLMSecurity::encryptString("0000000000000001no_push", *bits)) {
    const auto decoded = zlm::ZLMBase64::strictDataWithBase64EncodedString(*block);
    check(decoded && !decoded->empty(), "a raw block is no Base64");
  }
  return 0;
}
