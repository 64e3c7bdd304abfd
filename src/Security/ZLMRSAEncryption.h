// One raw RSA encryption (no padding) of a short text to a peer public key: the text's bytes at
// the start of one block, zero bytes after it. An object lives for one encryption; it runs
// synchronously on the caller's thread and never logs or throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelmor/platform/Keychain.h"

namespace zlm {

class ZLMRSAEncryption {
 public:
  // The scratch key item that every encryption with key bits replaces (it is never deleted).
  static constexpr char kEncryptionKeyTag[] = "com.zelmor.sdk.public_encryption_key";

  // Every constructor sets applicationTag to kEncryptionKeyTag.
  ZLMRSAEncryption();
  // Encrypts to the PKCS#1 key bits `publicKey`.
  explicit ZLMRSAEncryption(std::vector<uint8_t> publicKey);
  // Encrypts to `publicKeyRef`, which is used instead of any key bits.
  explicit ZLMRSAEncryption(platform::KeyRef publicKeyRef);

  // The raw RSA output (the key's block size, 256 bytes for RSA-2048), or none when there is no
  // key, the text is longer than a block or OpenSSL refuses.
  std::optional<std::vector<uint8_t>> encrypt(const std::string& text);

  // publicKeyRef when set, otherwise the key bits stored as the scratch item.
  std::optional<platform::KeyRef> getKeychainPublicKeyRef();
  // Stores `keyBits` under applicationTag and gives the stored key; none when that fails.
  std::optional<platform::KeyRef> getKeychainPublicKeyRefForPublicKeyData(
      const std::vector<uint8_t>& keyBits);
  // The same after Base64 decoding `keyBits`. Nothing in the library calls it.
  std::optional<platform::KeyRef> getKeychainPublicKeyRefForPublicKeyString(
      const std::string& keyBits);

  const std::vector<uint8_t>& publicKey() const { return publicKey_; }
  void setPublicKey(std::vector<uint8_t> publicKey) { publicKey_ = std::move(publicKey); }
  const std::optional<platform::KeyRef>& publicKeyRef() const { return publicKeyRef_; }
  void setPublicKeyRef(std::optional<platform::KeyRef> ref) { publicKeyRef_ = std::move(ref); }
  const std::string& applicationTag() const { return applicationTag_; }
  void setApplicationTag(std::string tag) { applicationTag_ = std::move(tag); }

  // Raw RSA of `text` to `key` (either half): the shared primitive of encrypt().
  static std::optional<std::vector<uint8_t>> rawEncrypt(const std::string& text,
                                                        const platform::KeyRef& key);

 private:
  std::vector<uint8_t> publicKey_;
  std::optional<platform::KeyRef> publicKeyRef_;
  std::string applicationTag_ = kEncryptionKeyTag;
};

}  // namespace zlm
