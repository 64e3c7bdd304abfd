// AES decryption of data that carries its own initialization vector.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zlm {

class ZLMAESCryptor {
 public:
  // `data` is a 16-byte initialization vector followed by AES-CBC ciphertext with PKCS#7
  // padding; `key` is Base64 text of the key, brought to 16 bytes when shorter, to 24 when 16 to
  // 23 bytes long, else to 32 (zero-padded or cut). Gives the plaintext, or none when `data` is
  // shorter than 16 bytes or the decryption fails. Any thread.
  static std::optional<std::vector<uint8_t>> decryptAES(const std::vector<uint8_t>& data,
                                                        const std::string& key);
};

}  // namespace zlm
