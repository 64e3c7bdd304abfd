#include "zelmor/platform/Keychain.h"

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "Security/ZLMOpenSSL.h"
#include "zelmor/platform/Environment.h"

namespace zlm::platform {

// One item as a record holds it. `identity` is the item's unhashed record name, kept so that a
// record found under a hashed name is known to be the one asked for.
struct StoredKeychain::Item {
  std::string identity;
  Accessibility accessibility = Accessibility::kAfterFirstUnlockThisDeviceOnly;
  std::vector<uint8_t> data;
};

namespace {

// File names stay well below the usual 255-byte limit; longer names are hashed.
constexpr size_t kMaxPlainName = 200;

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string hex(const std::vector<uint8_t>& bytes) {
  return hex(std::string(bytes.begin(), bytes.end()));
}

std::optional<std::vector<uint8_t>> unhex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Identity names: "p<service>.<account>" and "k<tag>.priv" / "k<tag>.pub", each part in hex.
std::string passwordIdentity(const std::string& service, const std::string& account) {
  return "p" + hex(service) + "." + hex(account);
}

std::string keyIdentity(const std::vector<uint8_t>& tag, KeyClass keyClass) {
  return "k" + hex(tag) + (keyClass == KeyClass::kPrivate ? ".priv" : ".pub");
}

// The record name of an identity: the identity itself, or "h" and its SHA-256 when too long.
std::string recordName(const std::string& identity) {
  if (identity.size() <= kMaxPlainName) return identity;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(identity.data(), identity.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    openssl::drainErrorQueue();
    return {};
  }
  return "h" + hex(std::string(reinterpret_cast<const char*>(digest), length));
}

const char* accessibilityText(Accessibility a) {
  return a == Accessibility::kWhenPasscodeSetThisDeviceOnly ? "whenPasscodeSetThisDeviceOnly"
                                                            : "afterFirstUnlockThisDeviceOnly";
}

std::optional<Accessibility> accessibilityFromText(const std::string& text) {
  if (text == "afterFirstUnlockThisDeviceOnly")
    return Accessibility::kAfterFirstUnlockThisDeviceOnly;
  if (text == "whenPasscodeSetThisDeviceOnly") return Accessibility::kWhenPasscodeSetThisDeviceOnly;
  return std::nullopt;
}

bool devicePasscodeSet() {
  const auto device = Environment::shared().device();
  return device && device->passcodeSet();
}

bool needsPasscode(Accessibility a) {
  return a == Accessibility::kWhenPasscodeSetThisDeviceOnly;
}

// --- RSA keys as PKCS#1 DER ---

std::vector<uint8_t> privateKeyDer(EVP_PKEY* key) {
  const int length = i2d_PrivateKey(key, nullptr);
  if (length <= 0) {
    openssl::drainErrorQueue();
    return {};
  }
  std::vector<uint8_t> der(static_cast<size_t>(length));
  unsigned char* out = der.data();
  if (i2d_PrivateKey(key, &out) != length) {
    openssl::drainErrorQueue();
    return {};
  }
  return der;
}

std::vector<uint8_t> publicKeyDer(EVP_PKEY* key) {
  const int length = i2d_PublicKey(key, nullptr);
  if (length <= 0) {
    openssl::drainErrorQueue();
    return {};
  }
  std::vector<uint8_t> der(static_cast<size_t>(length));
  unsigned char* out = der.data();
  if (i2d_PublicKey(key, &out) != length) {
    openssl::drainErrorQueue();
    return {};
  }
  return der;
}

// The key that `key.der` encodes, accepted only as exact PKCS#1 DER of an RSA key of its class.
openssl::EvpPkeyPtr parseKey(const KeyRef& key) {
  const unsigned char* in = key.der.data();
  const auto length = static_cast<long>(key.der.size());
  openssl::EvpPkeyPtr parsed(key.keyClass == KeyClass::kPrivate
                                 ? d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &in, length)
                                 : d2i_PublicKey(EVP_PKEY_RSA, nullptr, &in, length));
  if (!parsed) {
    openssl::drainErrorQueue();
    return nullptr;
  }
  // Other encodings that OpenSSL also accepts (PKCS#8, say) must not end up in an item.
  const auto canonical =
      key.keyClass == KeyClass::kPrivate ? privateKeyDer(parsed.get()) : publicKeyDer(parsed.get());
  if (!EVP_PKEY_is_a(parsed.get(), "RSA") || canonical != key.der) return nullptr;
  return parsed;
}

// A new RSA pair as {private, public} PKCS#1 DER; none when OpenSSL fails.
std::optional<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> generateRsa(int bits) {
  openssl::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), bits) <= 0 ||
      EVP_PKEY_generate(context.get(), &raw) <= 0) {
    openssl::drainErrorQueue();
    return std::nullopt;
  }
  const openssl::EvpPkeyPtr key(raw);
  auto privateDer = privateKeyDer(key.get());
  auto publicDer = publicKeyDer(key.get());
  if (privateDer.empty() || publicDer.empty()) return std::nullopt;
  return std::make_pair(std::move(privateDer), std::move(publicDer));
}

}  // namespace

// --- Records ---

int32_t StoredKeychain::load(const std::string& identity, bool passcodeSet, Item* item) {
  const std::string name = recordName(identity);
  if (name.empty()) return kKeychainIO;
  std::string record;
  if (const int32_t status = readRecord(name, &record); status != kKeychainSuccess) return status;
  const auto json = nlohmann::json::parse(record, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object() || !json.contains("identity") || !json["identity"].is_string() ||
      !json.contains("accessible") || !json["accessible"].is_string() || !json.contains("data") ||
      !json["data"].is_string()) {
    return kKeychainIO;
  }
  const auto accessibility = accessibilityFromText(json["accessible"].get<std::string>());
  auto data = unhex(json["data"].get<std::string>());
  if (json["identity"].get<std::string>() != identity || !accessibility || !data) {
    return kKeychainIO;
  }
  if (needsPasscode(*accessibility) && !passcodeSet) {
    // The platform deletes these items when the passcode is removed.
    removeRecord(name);
    return kKeychainItemNotFound;
  }
  item->identity = identity;
  item->accessibility = *accessibility;
  item->data = std::move(*data);
  return kKeychainSuccess;
}

int32_t StoredKeychain::store(const std::string& identity, const Item& item) {
  const std::string name = recordName(identity);
  if (name.empty()) return kKeychainIO;
  nlohmann::ordered_json json;
  json["identity"] = identity;
  json["accessible"] = accessibilityText(item.accessibility);
  json["data"] = hex(item.data);
  return writeRecord(name, json.dump());
}

// The switches, in the platform's order of precedence.
#define ZLM_KEYCHAIN_GATE(isWrite)                                      \
  do {                                                                  \
    if (missingEntitlement_.load()) return kKeychainMissingEntitlement; \
    if (locked_.load()) return kKeychainInteractionNotAllowed;          \
    if ((isWrite) && failWrites_.load()) return kKeychainIO;            \
  } while (0)

// --- Generic passwords ---

int32_t StoredKeychain::addGenericPassword(const std::string& service, const std::string& account,
                                           const std::vector<uint8_t>& value,
                                           Accessibility accessibility) {
  ZLM_KEYCHAIN_GATE(true);
  const bool passcodeSet = devicePasscodeSet();
  if (needsPasscode(accessibility) && !passcodeSet) return kKeychainParam;
  const std::string identity = passwordIdentity(service, account);
  std::lock_guard lock(mutex_);
  Item existing;
  const int32_t status = load(identity, passcodeSet, &existing);
  if (status == kKeychainSuccess) return kKeychainDuplicateItem;
  if (status != kKeychainItemNotFound) return status;
  return store(identity, Item{identity, accessibility, value});
}

int32_t StoredKeychain::updateGenericPassword(const std::string& service,
                                              const std::string& account,
                                              const std::vector<uint8_t>& value) {
  ZLM_KEYCHAIN_GATE(true);
  const std::string identity = passwordIdentity(service, account);
  const bool passcodeSet = devicePasscodeSet();
  std::lock_guard lock(mutex_);
  Item item;
  if (const int32_t status = load(identity, passcodeSet, &item); status != kKeychainSuccess)
    return status;
  item.data = value;
  return store(identity, item);
}

int32_t StoredKeychain::copyGenericPassword(const std::string& service, const std::string& account,
                                            std::vector<uint8_t>* value) {
  ZLM_KEYCHAIN_GATE(false);
  const bool passcodeSet = devicePasscodeSet();
  std::lock_guard lock(mutex_);
  Item item;
  const int32_t status = load(passwordIdentity(service, account), passcodeSet, &item);
  if (status == kKeychainSuccess && value != nullptr) *value = std::move(item.data);
  return status;
}

int32_t StoredKeychain::deleteGenericPassword(const std::string& service,
                                              const std::string& account) {
  ZLM_KEYCHAIN_GATE(true);
  const std::string name = recordName(passwordIdentity(service, account));
  if (name.empty()) return kKeychainIO;
  std::lock_guard lock(mutex_);
  return removeRecord(name);
}

// --- Keys ---

int32_t StoredKeychain::generateKeyPair(const std::vector<uint8_t>& privateTag,
                                        const std::vector<uint8_t>& publicTag, int bits,
                                        Accessibility accessibility) {
  ZLM_KEYCHAIN_GATE(true);
  if (bits < 1024 || bits > 8192) return kKeychainParam;
  const bool passcodeSet = devicePasscodeSet();
  if (needsPasscode(accessibility) && !passcodeSet) return kKeychainParam;
  // Generation takes a while; it needs no lock.
  const auto pair = generateRsa(bits);
  if (!pair) return kKeychainIO;
  const std::string privateId = keyIdentity(privateTag, KeyClass::kPrivate);
  const std::string publicId = keyIdentity(publicTag, KeyClass::kPublic);
  std::lock_guard lock(mutex_);
  for (const auto* identity : {&privateId, &publicId}) {
    Item existing;
    const int32_t status = load(*identity, passcodeSet, &existing);
    if (status == kKeychainSuccess) return kKeychainDuplicateItem;
    if (status != kKeychainItemNotFound) return status;
  }
  if (const int32_t status = store(privateId, Item{privateId, accessibility, pair->first});
      status != kKeychainSuccess) {
    return status;
  }
  const int32_t status = store(publicId, Item{publicId, accessibility, pair->second});
  // Never leave half a pair behind.
  if (status != kKeychainSuccess) removeRecord(recordName(privateId));
  return status;
}

int32_t StoredKeychain::addKey(const std::vector<uint8_t>& tag, const KeyRef& key,
                               Accessibility accessibility, std::vector<uint8_t>* publicBits) {
  ZLM_KEYCHAIN_GATE(true);
  const bool passcodeSet = devicePasscodeSet();
  if (needsPasscode(accessibility) && !passcodeSet) return kKeychainParam;
  const auto parsed = parseKey(key);
  if (!parsed) return kKeychainParam;
  std::vector<uint8_t> bits = publicKeyDer(parsed.get());
  if (bits.empty()) return kKeychainIO;
  const std::string identity = keyIdentity(tag, key.keyClass);
  std::lock_guard lock(mutex_);
  Item existing;
  int32_t status = load(identity, passcodeSet, &existing);
  if (status == kKeychainSuccess) return kKeychainDuplicateItem;
  if (status != kKeychainItemNotFound) return status;
  status = store(identity, Item{identity, accessibility, key.der});
  if (status == kKeychainSuccess && publicBits != nullptr) *publicBits = std::move(bits);
  return status;
}

int32_t StoredKeychain::copyKey(const std::vector<uint8_t>& tag, std::optional<KeyRef>* key) {
  ZLM_KEYCHAIN_GATE(false);
  const bool passcodeSet = devicePasscodeSet();
  std::lock_guard lock(mutex_);
  for (const KeyClass keyClass : {KeyClass::kPrivate, KeyClass::kPublic}) {
    Item item;
    const int32_t status = load(keyIdentity(tag, keyClass), passcodeSet, &item);
    if (status == kKeychainItemNotFound) continue;
    if (status == kKeychainSuccess && key != nullptr) *key = KeyRef{keyClass, std::move(item.data)};
    return status;
  }
  return kKeychainItemNotFound;
}

int32_t StoredKeychain::deleteKeys(const std::vector<uint8_t>& tag) {
  ZLM_KEYCHAIN_GATE(true);
  std::lock_guard lock(mutex_);
  int32_t result = kKeychainItemNotFound;
  for (const KeyClass keyClass : {KeyClass::kPrivate, KeyClass::kPublic}) {
    const std::string name = recordName(keyIdentity(tag, keyClass));
    const int32_t status = name.empty() ? kKeychainIO : removeRecord(name);
    if (status == kKeychainIO) {
      result = kKeychainIO;
    } else if (status == kKeychainSuccess && result == kKeychainItemNotFound) {
      result = kKeychainSuccess;
    }
  }
  return result;
}

int32_t StoredKeychain::updateKeyAccessibility(const std::vector<uint8_t>& tag,
                                               Accessibility accessibility) {
  ZLM_KEYCHAIN_GATE(true);
  const bool passcodeSet = devicePasscodeSet();
  if (needsPasscode(accessibility) && !passcodeSet) return kKeychainParam;
  std::lock_guard lock(mutex_);
  int32_t result = kKeychainItemNotFound;
  for (const KeyClass keyClass : {KeyClass::kPrivate, KeyClass::kPublic}) {
    const std::string identity = keyIdentity(tag, keyClass);
    Item item;
    int32_t status = load(identity, passcodeSet, &item);
    if (status == kKeychainItemNotFound) continue;
    if (status == kKeychainSuccess) {
      item.accessibility = accessibility;
      status = store(identity, item);
    }
    if (status != kKeychainSuccess) return status;
    result = kKeychainSuccess;
  }
  return result;
}

#undef ZLM_KEYCHAIN_GATE

}  // namespace zlm::platform
