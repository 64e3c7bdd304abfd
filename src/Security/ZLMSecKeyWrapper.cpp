#include "Security/ZLMSecKeyWrapper.h"

#include <openssl/x509.h>

#include <mutex>

#include "Security/ZLMOpenSSL.h"
#include "zelmor/platform/Environment.h"

namespace zlm {

namespace {

using platform::KeyRef;

std::vector<uint8_t> tagBytes(const std::string& tag) {
  return std::vector<uint8_t>(tag.begin(), tag.end());
}

// One writer at a time: a replacement removes, adds and may restore, and a second writer in
// between could lose its key or resurrect an old one.
std::mutex& writeMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

bool ZLMSecKeyWrapper::isPublicKeyBits(const std::vector<uint8_t>& bits) {
  if (bits.empty()) return false;
  const unsigned char* cursor = bits.data();
  const openssl::EvpPkeyPtr key(
      d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(bits.size())));
  const bool whole = key && cursor == bits.data() + bits.size();
  if (!key) openssl::drainErrorQueue();
  return whole;
}

std::optional<KeyRef> ZLMSecKeyWrapper::addPeerPublicKey(
    const std::string& tag, const std::optional<std::vector<uint8_t>>& keyBits) {
  if (!keyBits) {
    removePeerPublicKey(tag);
    return std::nullopt;
  }
  // Checked before anything is removed, so that bad bits never cost the key already there.
  if (!isPublicKeyBits(*keyBits)) return std::nullopt;

  const auto keychain = platform::Environment::shared().keychain();
  const std::vector<uint8_t> name = tagBytes(tag);
  const KeyRef fresh{platform::KeyClass::kPublic, *keyBits};
  constexpr auto kAccessibility = platform::Accessibility::kAfterFirstUnlockThisDeviceOnly;

  std::lock_guard lock(writeMutex());
  std::optional<KeyRef> old;
  int32_t status = keychain->copyKey(name, &old);
  if (status != platform::kKeychainSuccess && status != platform::kKeychainItemNotFound) {
    return std::nullopt;  // unreadable now: removing it could lose it for good
  }
  status = keychain->deleteKeys(name);
  if (status != platform::kKeychainSuccess && status != platform::kKeychainItemNotFound) {
    return std::nullopt;
  }
  if (keychain->addKey(name, fresh, kAccessibility, nullptr) == platform::kKeychainSuccess) {
    return fresh;
  }
  if (old) keychain->addKey(name, *old, kAccessibility, nullptr);
  return std::nullopt;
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
  return std::move(key->der);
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
