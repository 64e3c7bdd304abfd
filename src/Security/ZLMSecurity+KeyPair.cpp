// The device key pair in the keychain and its public-key text.
#include <array>
#include <mutex>

#include "Categories/ZLMBase64.h"
#include "Platform/ParsedKey.h"
#include "Security/ZLMSecurity.h"
#include "zelmor/platform/Environment.h"

extern "C" size_t ZELMOR_encodeLength(uint8_t* out, size_t length) {
  if (length < 0x80) {
    if (out != nullptr) out[0] = static_cast<uint8_t>(length);
    return 1;
  }
  size_t k = 0;
  for (size_t rest = length; rest != 0; rest >>= 8) ++k;
  if (out != nullptr) {
    out[0] = static_cast<uint8_t>(0x80 + k);
    for (size_t i = 0; i < k; ++i) out[1 + i] = static_cast<uint8_t>(length >> (8 * (k - 1 - i)));
  }
  return 1 + k;
}

namespace zlm {

namespace {

using platform::Accessibility;
using platform::KeyRef;

constexpr Accessibility kKeyAccessibility = Accessibility::kAfterFirstUnlockThisDeviceOnly;

// AlgorithmIdentifier { rsaEncryption, NULL }.
constexpr std::array<uint8_t, 15> kRsaEncryptionIdentifier = {
    0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};

std::vector<uint8_t> tagBytes(const char* tag) {
  return std::vector<uint8_t>(tag, tag + std::char_traits<char>::length(tag));
}

// The temporary export item's tag is stored with its terminating zero.
std::vector<uint8_t> exportTagBytes() {
  std::vector<uint8_t> tag = tagBytes(ZLMSecurity::kExportKeyTag);
  tag.push_back(0);
  return tag;
}

// Generation deletes first; without this lock two generations could interleave their deletes and
// leave two pairs, whose halves the look-ups might then mix.
std::mutex& keyPairMutex() {
  static std::mutex mutex;
  return mutex;
}

// All exports share the one temporary item; a second export running beside the first would
// delete it under the first one's feet.
std::mutex& exportMutex() {
  static std::mutex mutex;
  return mutex;
}

void deleteKeyPairLocked(platform::Keychain& keychain) {
  keychain.deleteKeys(tagBytes(ZLMSecurity::kPrivateKeyTag));
  keychain.deleteKeys(tagBytes(ZLMSecurity::kPublicKeyTag));
}

}  // namespace

void ZLMSecurity::generateKeyPair() {
  const auto keychain = platform::Environment::shared().keychain();
  std::lock_guard lock(keyPairMutex());
  deleteKeyPairLocked(*keychain);
  keychain->generateKeyPair(tagBytes(kPrivateKeyTag), tagBytes(kPublicKeyTag), 2048,
                            kKeyAccessibility);
}

void ZLMSecurity::deleteKeyPair() {
  const auto keychain = platform::Environment::shared().keychain();
  std::lock_guard lock(keyPairMutex());
  deleteKeyPairLocked(*keychain);
}

std::optional<KeyRef> ZLMSecurity::getKeyWithIdentifier(const std::vector<uint8_t>& tag) {
  std::optional<KeyRef> key;
  const int32_t status = platform::Environment::shared().keychain()->copyKey(tag, &key);
  if (status != platform::kKeychainSuccess) return std::nullopt;
  return key;
}

std::optional<KeyRef> ZLMSecurity::getPrivateKeyRef() {
  return getKeyWithIdentifier(tagBytes(kPrivateKeyTag));
}

std::optional<KeyRef> ZLMSecurity::getPublicKeyRef() {
  return getKeyWithIdentifier(tagBytes(kPublicKeyTag));
}

std::optional<std::vector<uint8_t>> ZLMSecurity::getKeyBitsFromKey(
    const std::optional<KeyRef>& key) {
  if (!key) return std::nullopt;
  const auto keychain = platform::Environment::shared().keychain();
  const std::vector<uint8_t> tag = exportTagBytes();
  std::lock_guard lock(exportMutex());

  std::vector<uint8_t> bits;
  int32_t status = keychain->addKey(tag, *key, kKeyAccessibility, &bits);
  if (status == platform::kKeychainDuplicateItem ||
      status == platform::kKeychainMissingEntitlement) {
    // A temporary item left behind by an export that did not finish.
    keychain->deleteKeys(tag);
    bits.clear();
    status = keychain->addKey(tag, *key, kKeyAccessibility, &bits);
  }
  if (status != platform::kKeychainSuccess) return std::nullopt;
  keychain->deleteKeys(tag);
  if (bits.empty()) return std::nullopt;
  return bits;
}

std::optional<std::vector<uint8_t>> ZLMSecurity::publicKeyBitsOf(const std::optional<KeyRef>& key) {
  if (!key) return std::nullopt;
  // A key the keychain handed out comes parsed already; any other is parsed as the add would.
  const std::shared_ptr<const platform::ParsedKey> parsed =
      key->parsed && key->parsed->madeFrom(*key)
          ? key->parsed
          : platform::ParsedKey::parse(key->keyClass, key->der);
  if (!parsed) return std::nullopt;
  const SecretBytes bits = platform::publicKeyDer(parsed->key());
  if (bits.empty()) return std::nullopt;
  return std::vector<uint8_t>(bits.begin(), bits.end());  // public data, not a secret
}

std::string ZLMSecurity::getX509FormattedPublicKey(const std::vector<uint8_t>& keyBits) {
  uint8_t bitStringLength[9];
  const size_t bitStringLengthSize = ZELMOR_encodeLength(bitStringLength, keyBits.size() + 1);
  // Identifier, the BIT STRING tag and its unused-bits byte, besides the two variable parts.
  const size_t sequenceLength = keyBits.size() + bitStringLengthSize + 17;
  uint8_t sequenceLengthBytes[9];
  const size_t sequenceLengthSize = ZELMOR_encodeLength(sequenceLengthBytes, sequenceLength);

  std::vector<uint8_t> der;
  der.reserve(1 + sequenceLengthSize + sequenceLength);
  der.push_back(0x30);
  der.insert(der.end(), sequenceLengthBytes, sequenceLengthBytes + sequenceLengthSize);
  der.insert(der.end(), kRsaEncryptionIdentifier.begin(), kRsaEncryptionIdentifier.end());
  der.push_back(0x03);
  der.insert(der.end(), bitStringLength, bitStringLength + bitStringLengthSize);
  der.push_back(0x00);
  der.insert(der.end(), keyBits.begin(), keyBits.end());
  return ZLMBase64::ZLMbase64Encoding(der);
}

std::optional<std::string> ZLMSecurity::publicKeyString() {
  const std::optional<std::vector<uint8_t>> bits = getKeyBitsFromKey(getPublicKeyRef());
  if (!bits) return std::nullopt;
  return getX509FormattedPublicKey(*bits);
}

void ZLMSecurity::updatePrivateKeyAccessibility() {
  const auto keychain = platform::Environment::shared().keychain();
  const std::vector<uint8_t> tag = tagBytes(kPrivateKeyTag);
  if (!getKeyWithIdentifier(tag)) return;
  keychain->updateKeyAccessibility(tag, kKeyAccessibility);
}

}  // namespace zlm
