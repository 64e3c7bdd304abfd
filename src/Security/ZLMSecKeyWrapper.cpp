#include "Security/ZLMSecKeyWrapper.h"

#include <mutex>

#include "Platform/ParsedKey.h"
#include "zelmor/platform/Environment.h"

namespace zlm {

namespace {

using platform::KeyRef;

std::vector<uint8_t> tagBytes(const std::string& tag) {
  return std::vector<uint8_t>(tag.begin(), tag.end());
}

// One writer at a time: a replacement reads, then updates or adds, and a second writer in between
// could turn the update into a refused add.
std::mutex& writeMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

bool ZLMSecKeyWrapper::isPublicKeyBits(const std::vector<uint8_t>& bits) {
  // The keychain's own rule: OpenSSL also reads BER (an integer with needless leading zeros,
  // say), which the keychain refuses to store, so a key taken on OpenSSL's word alone would be
  // dropped without a word where it is stored.
  return platform::ParsedKey::parse(platform::KeyClass::kPublic,
                                    SecretBytes(bits.data(), bits.size())) != nullptr;
}

std::optional<KeyRef> ZLMSecKeyWrapper::addPeerPublicKey(
    const std::string& tag, const std::optional<std::vector<uint8_t>>& keyBits) {
  if (!keyBits) {
    removePeerPublicKey(tag);
    return std::nullopt;
  }
  // Checked before anything is written, so that bad bits never cost the key already there.
  if (!isPublicKeyBits(*keyBits)) return std::nullopt;

  const auto keychain = platform::Environment::shared().keychain();
  const std::vector<uint8_t> name = tagBytes(tag);
  const KeyRef fresh{platform::KeyClass::kPublic, *keyBits};
  constexpr auto kAccessibility = platform::Accessibility::kAfterFirstUnlockThisDeviceOnly;

  std::lock_guard lock(writeMutex());
  std::optional<KeyRef> old;
  int32_t status = keychain->copyKey(name, &old);
  if (status != platform::kKeychainSuccess && status != platform::kKeychainItemNotFound) {
    return std::nullopt;  // unreadable now: writing blind could lose it for good
  }
  // Most answers bring the key that is stored already: nothing to write then.
  if (old && old->keyClass == platform::KeyClass::kPublic && old->der == fresh.der) return old;
  if (old && old->keyClass != platform::KeyClass::kPublic) {
    // Not a peer key; a tag holds one key, so it goes (the new key is written next).
    keychain->deleteKeys(name);
    old.reset();
  }
  // Replaced in place: at every moment the tag holds the old key or the new one, so a crash
  // never leaves it empty (the next answer's own key would then be trusted on first use).
  status = old ? keychain->updateKey(name, fresh) : platform::kKeychainItemNotFound;
  if (status == platform::kKeychainItemNotFound) {
    status = keychain->addKey(name, fresh, kAccessibility, nullptr);
    if (status == platform::kKeychainDuplicateItem) status = keychain->updateKey(name, fresh);
  }
  if (status != platform::kKeychainSuccess) return std::nullopt;
  // The stored reference, which carries the key parsed.
  std::optional<KeyRef> stored;
  if (keychain->copyKey(name, &stored) == platform::kKeychainSuccess) return stored;
  return fresh;
}

std::optional<KeyRef> ZLMSecKeyWrapper::getPeerPublicKeyRef(const std::string& tag) {
  std::optional<KeyRef> key;
  const int32_t status = platform::Environment::shared().keychain()->copyKey(tagBytes(tag), &key);
  if (status != platform::kKeychainSuccess) return std::nullopt;
  return key;
}

std::vector<uint8_t> ZLMSecKeyWrapper::getPeerPublicKeyBits(const std::string& tag) {
  std::optional<KeyRef> key = getPeerPublicKeyRef(tag);
  if (!key) return {};
  return std::vector<uint8_t>(key->der.begin(), key->der.end());  // public bits, no secret
}

void ZLMSecKeyWrapper::removePeerPublicKey(const std::string& tag) {
  const auto keychain = platform::Environment::shared().keychain();
  std::lock_guard lock(writeMutex());
  keychain->deleteKeys(tagBytes(tag));
}

bool ZLMSecKeyWrapper::isKeyChainValid(const std::string& tag) {
  std::optional<KeyRef> key;
  return platform::Environment::shared().keychain()->copyKey(tagBytes(tag), &key) !=
         platform::kKeychainItemNotFound;
}

}  // namespace zlm
