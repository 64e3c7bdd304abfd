// The password-based text cipher: AES-256-CBC under the SHA-256 of a password, with an all-zero
// initialization vector and PKCS#7 padding, carried as Base64 text. The same plaintext and
// password always give the same ciphertext. Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zelmor/SecretBytes.h"

namespace zlm {

class ZLMAESCrypt {
 public:
  // The Base64 text (no line breaks) of the ciphertext of `plaintext`'s bytes, or "" when the
  // encryption fails. Every byte of `password` counts, zero bytes included. Without a password
  // the cipher cannot be created: that failure is logged and "" comes back.
  static std::string encrypt(std::string_view plaintext, const SecretBytes& password);
  static std::string encrypt(std::string_view plaintext, std::nullopt_t noPassword);

  // The plaintext of Base64 text made by encrypt (characters outside the Base64 alphabet are
  // skipped), or none when it does not decrypt under `password` (the padding check fails) or the
  // plaintext is not valid UTF-8. Without a password: logged, none.
  static std::optional<std::string> decrypt(const std::string& base64, const SecretBytes& password);
  static std::optional<std::string> decrypt(const std::string& base64, std::nullopt_t noPassword);
};

}  // namespace zlm
