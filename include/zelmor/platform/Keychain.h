// The keychain stand-in: generic-password items by service and account, and RSA key items by
// application tag, with the platform's status codes. Items live under the keychain folder, which
// a reinstall of the host application keeps.
//
// Every operation runs synchronously on the caller's thread and answers a status; out-parameters
// are written only when the answer is kKeychainSuccess.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zlm::platform {

// The platform's keychain status codes.
enum KeychainStatus : int32_t {
  kKeychainSuccess = 0,
  kKeychainParam = -50,  // a malformed request
  kKeychainIO = -36,     // storage failed
  kKeychainDuplicateItem = -25299,
  kKeychainItemNotFound = -25300,
  kKeychainInteractionNotAllowed = -25308,  // locked since start
  kKeychainMissingEntitlement = -34018,
};

enum class Accessibility {
  kAfterFirstUnlockThisDeviceOnly,
  kWhenPasscodeSetThisDeviceOnly,
};

enum class KeyClass { kPrivate, kPublic };

// A reference to an RSA key, owned by whoever holds it. `der` is the PKCS#1 RSAPrivateKey or
// RSAPublicKey encoding.
struct KeyRef {
  KeyClass keyClass = KeyClass::kPublic;
  std::vector<uint8_t> der;
};

class Keychain {
 public:
  virtual ~Keychain() = default;

  // Generic passwords, identified by service and account. kKeychainDuplicateItem when the item
  // exists already.
  virtual int32_t addGenericPassword(const std::string& service, const std::string& account,
                                     const std::vector<uint8_t>& value,
                                     Accessibility accessibility) = 0;
  // Replaces the value of an existing item in one step: readers see the old value or the new one,
  // and a failed write keeps the old. kKeychainItemNotFound when there is no item.
  virtual int32_t updateGenericPassword(const std::string& service, const std::string& account,
                                        const std::vector<uint8_t>& value) = 0;
  virtual int32_t copyGenericPassword(const std::string& service, const std::string& account,
                                      std::vector<uint8_t>* value) = 0;
  virtual int32_t deleteGenericPassword(const std::string& service, const std::string& account) = 0;

  // RSA keys, identified by application tag (any bytes) and class.
  // Generates an RSA pair of `bits` (1024 to 8192) and stores both halves as permanent items;
  // kKeychainDuplicateItem, storing nothing, when either tag already holds a key of that half.
  virtual int32_t generateKeyPair(const std::vector<uint8_t>& privateTag,
                                  const std::vector<uint8_t>& publicTag, int bits,
                                  Accessibility accessibility) = 0;
  // Stores `key` under `tag`; with `publicBits` given, also hands back the item's public-key data
  // (PKCS#1 RSAPublicKey; of a private key, its public half), as the platform does for an add
  // that asks for its data. kKeychainParam when `key.der` is not such a key.
  virtual int32_t addKey(const std::vector<uint8_t>& tag, const KeyRef& key,
                         Accessibility accessibility, std::vector<uint8_t>* publicBits) = 0;
  // The key under `tag`; the private one when the tag holds both halves.
  virtual int32_t copyKey(const std::vector<uint8_t>& tag, std::optional<KeyRef>* key) = 0;
  // Deletes every key item under `tag`.
  virtual int32_t deleteKeys(const std::vector<uint8_t>& tag) = 0;
  virtual int32_t updateKeyAccessibility(const std::vector<uint8_t>& tag,
                                         Accessibility accessibility) = 0;

  // Switches for tests, as on a device: while locked, reads and writes answer
  // kKeychainInteractionNotAllowed (adds of kWhenPasscodeSetThisDeviceOnly items too); without
  // the entitlement every call answers kKeychainMissingEntitlement. `failWrites` makes every add,
  // update and delete answer kKeychainIO and change nothing. Whether the device has a passcode is
  // the device provider's passcodeSet(): without one, adds of (and accessibility updates to)
  // kWhenPasscodeSetThisDeviceOnly answer kKeychainParam, as the platform does, and items of that
  // accessibility are gone, as the platform deletes them when the passcode is removed.
  void setLocked(bool locked) { locked_.store(locked); }
  void setMissingEntitlement(bool missing) { missingEntitlement_.store(missing); }
  void setFailWrites(bool fail) { failWrites_.store(fail); }

 protected:
  std::atomic<bool> locked_{false};
  std::atomic<bool> missingEntitlement_{false};
  std::atomic<bool> failWrites_{false};
};

// The item rules that both stores below share: one item per service and account and per tag and
// key class, the switches and the passcode rule. A store keeps records (opaque bytes) under names
// made only of the characters 0-9, a-z and ".", which its subclass stores. Thread-safe: the
// operations of one object run one at a time.
class StoredKeychain : public Keychain {
 public:
  int32_t addGenericPassword(const std::string& service, const std::string& account,
                             const std::vector<uint8_t>& value, Accessibility accessibility) final;
  int32_t updateGenericPassword(const std::string& service, const std::string& account,
                                const std::vector<uint8_t>& value) final;
  int32_t copyGenericPassword(const std::string& service, const std::string& account,
                              std::vector<uint8_t>* value) final;
  int32_t deleteGenericPassword(const std::string& service, const std::string& account) final;
  int32_t generateKeyPair(const std::vector<uint8_t>& privateTag,
                          const std::vector<uint8_t>& publicTag, int bits,
                          Accessibility accessibility) final;
  int32_t addKey(const std::vector<uint8_t>& tag, const KeyRef& key, Accessibility accessibility,
                 std::vector<uint8_t>* publicBits) final;
  int32_t copyKey(const std::vector<uint8_t>& tag, std::optional<KeyRef>* key) final;
  int32_t deleteKeys(const std::vector<uint8_t>& tag) final;
  int32_t updateKeyAccessibility(const std::vector<uint8_t>& tag,
                                 Accessibility accessibility) final;

 protected:
  // Called one at a time. Each answers kKeychainSuccess, kKeychainItemNotFound (read, remove) or
  // kKeychainIO. A write replaces the whole record in one step.
  virtual int32_t readRecord(const std::string& name, std::string* record) = 0;
  virtual int32_t writeRecord(const std::string& name, const std::string& record) = 0;
  virtual int32_t removeRecord(const std::string& name) = 0;

 private:
  struct Item;
  // `passcodeSet` is the device provider's answer, asked before the lock: host code never runs
  // under it.
  int32_t load(const std::string& name, bool passcodeSet, Item* item);
  int32_t store(const std::string& name, const Item& item);

  std::mutex mutex_;  // serialises the operations, and with them every record access
};

// Items in files under one folder (mode 0700, files 0600), each written atomically; item names
// are hex-encoded, so that no service, account or tag can leave the folder.
//
// The key material lies in these files protected by their permissions alone: Linux offers no
// hardware key store to bind it to the device.
//
// One object per folder: several objects over the same folder each see every write whole, but
// their adds and updates are not serialised with each other's.
class FileKeychain final : public StoredKeychain {
 public:
  // Creates the folder when it is missing and narrows its mode to 0700.
  explicit FileKeychain(std::filesystem::path folder);
  const std::filesystem::path& folder() const { return folder_; }

 protected:
  int32_t readRecord(const std::string& name, std::string* record) override;
  int32_t writeRecord(const std::string& name, const std::string& record) override;
  int32_t removeRecord(const std::string& name) override;

 private:
  const std::filesystem::path folder_;
};

// Items in memory only.
class MemoryKeychain final : public StoredKeychain {
 protected:
  int32_t readRecord(const std::string& name, std::string* record) override;
  int32_t writeRecord(const std::string& name, const std::string& record) override;
  int32_t removeRecord(const std::string& name) override;

 private:
  std::map<std::string, std::string> records_;  // guarded by StoredKeychain's lock
};

}  // namespace zlm::platform
