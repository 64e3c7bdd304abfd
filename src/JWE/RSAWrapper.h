// A self-contained RSA helper beside the device key pair: it generates a pair of 512, 1024 or
// 2048 bits that the keychain keeps under two application tags, encrypts a text into one PKCS#1
// v1.5 block with the public key, decrypts one such block with the private key, and offers both
// over Base64 text. Nothing in the library creates or calls it.
//
// An instance is used from one thread at a time; every operation runs synchronously on the
// caller's thread and never logs or throws. A refused operation prints its fixed console line and
// gives no value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelmor/platform/Keychain.h"

namespace zlm {

class RSAWrapper {
 public:
  // Holds no keys.
  RSAWrapper() = default;
  // Wipes the private key it holds.
  ~RSAWrapper();
  RSAWrapper(const RSAWrapper&) = delete;
  RSAWrapper& operator=(const RSAWrapper&) = delete;

  // Drops both keys held, then makes a new pair of `keySize` bits: every key item under either
  // tag is deleted first, so a tag never holds two keys, then the private half is stored under
  // `privateTag` and the public half under `publicTag` (the tags' UTF-8 bytes). True when the new
  // pair is held. A size other than 512, 1024 and 2048 prints "Key size is wrong" and gives false;
  // a generation or a keychain store that fails gives false, holds no key and leaves neither item.
  bool generateKeyPair(uint64_t keySize, const std::string& privateTag,
                       const std::string& publicTag);

  // One PKCS#1 v1.5 block (the key's size) of the text's UTF-8 bytes under the public key. None,
  // and the console line "Failed Encryption", without a public key or for a text longer than the
  // block size minus 11 bytes.
  std::optional<std::vector<uint8_t>> encrypt(const std::string& text);
  // The same block as Base64 text (standard alphabet, "=" padding) in lines of 64 characters,
  // separated by CR LF, with no line end after the last.
  std::optional<std::string> encryptBase64(const std::string& text);

  // The text in one block under the private key. None, and the console line "Failed Decrypt",
  // without a private key, for input that is not exactly one block long, or when the block does
  // not decrypt (another key, damage, bad padding); none, without a line, when the decrypted bytes
  // are not UTF-8.
  std::optional<std::string> decprypt(const std::vector<uint8_t>& encrpted);
  // The same for Base64 text of one block. Characters outside the Base64 alphabet (line breaks,
  // blanks) are ignored; text whose remaining characters are no whole Base64 (a group left
  // incomplete, "=" inside the text) gives none, and "Failed Decrypt".
  std::optional<std::string> decpryptBase64(const std::string& encrpted);

  // Copies of the key references held (the caller's); none before a generation succeeds.
  std::optional<platform::KeyRef> getPublicKey() const { return publicKey_; }
  std::optional<platform::KeyRef> getPrivateKey() const { return privateKey_; }

 private:
  void dropKeys();

  std::optional<platform::KeyRef> publicKey_;
  std::optional<platform::KeyRef> privateKey_;
};

}  // namespace zlm
