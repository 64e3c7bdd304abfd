// The RSA helper's inputs (one PKCS#1 v1.5 block, as bytes or Base64 text) and the raw RSA
// decryption of "enc_sid" and "otp_counter" by the device key. What decrypts is text that
// encrypts and decrypts back to itself; the helper's own encryption of any short text does too.
//
// The first byte picks the input's use: a block for the helper, Base64 of one, a block for the
// device key, or a text for the helper to encrypt.
#include <cstdint>
#include <string>
#include <vector>

#include "Categories/ZLMBase64.h"
#include "Categories/ZLMUtf8.h"
#include "JWE/RSAWrapper.h"
#include "Security/ZLMSecurity.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "support/FuzzHost.h"

namespace {

using namespace zlm::fuzz;
using zlm::ZLMSecurity;

enum Mode : uint8_t { kBlock, kBase64, kRawBlock, kText, kModes };

zlm::RSAWrapper& wrapper() {
  static zlm::RSAWrapper* const instance = [] {
    auto* made = new zlm::RSAWrapper();
    check(made->generateKeyPair(1024, "fuzz.rsa.private", "fuzz.rsa.public"),
          "the helper's key pair was not made");
    return made;
  }();
  return *instance;
}

void checkRoundTrip(const std::string& text) {
  const auto block = wrapper().encrypt(text);
  check(block.has_value(), "a decrypted text does not encrypt again");
  check(wrapper().decprypt(*block) == text, "a text does not decrypt back to itself");
  const auto base64 = wrapper().encryptBase64(text);
  check(base64 && wrapper().decpryptBase64(*base64) == text,
        "a text does not decrypt back to itself through Base64");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzHost::shared().paired();
  FuzzInput input(data, size);
  const auto mode = static_cast<Mode>(input.takeByte() % kModes);
  const std::string rest = input.rest();
  const std::vector<uint8_t> bytes(rest.begin(), rest.end());

  switch (mode) {
    case kBlock:
      if (const auto text = wrapper().decprypt(bytes)) {
        check(zlm::ZLMUtf8::isValid(*text), "a block decrypted to bytes that are no text");
        checkRoundTrip(*text);
      }
      break;
    case kBase64:
      if (const auto text = wrapper().decpryptBase64(rest)) {
        check(zlm::ZLMUtf8::isValid(*text), "Base64 decrypted to bytes that are no text");
        checkRoundTrip(*text);
      }
      break;
    case kRawBlock:
      if (const auto text = ZLMSecurity::decryptWithPrivateKey(bytes)) {
        const std::string plain(text->view());
        check(zlm::ZLMUtf8::isValid(plain) && plain.find('\0') == std::string::npos,
              "a raw block decrypted to bytes that are no text");
        // Raw RSA to the device's own public key gives the text back.
        const auto publicKey = ZLMSecurity::getPublicKeyRef();
        check(publicKey.has_value(), "the paired device has no public key");
        const auto encrypted = ZLMSecurity::encryptString(
            plain, std::vector<uint8_t>(publicKey->der.begin(), publicKey->der.end()));
        check(encrypted.has_value(), "a decrypted text does not encrypt again");
        const auto again = ZLMSecurity::decryptWithPrivateKey(
            zlm::ZLMBase64::dataWithBase64EncodedString(*encrypted));
        check(again && std::string(again->view()) == plain, "a raw text does not decrypt back");
      }
      break;
    default:
      if (rest.size() > 1024 / 8 - 11) {
        check(!wrapper().encrypt(rest), "a text longer than a block was encrypted");
      } else if (zlm::ZLMUtf8::isValid(rest)) {
        checkRoundTrip(rest);
      } else {
        // Bytes that are no text encrypt, but never decrypt to a text.
        const auto block = wrapper().encrypt(rest);
        check(block && !wrapper().decprypt(*block), "bytes that are no text decrypted to one");
      }
      break;
  }
  return 0;
}
