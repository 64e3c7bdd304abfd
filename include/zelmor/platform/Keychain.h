// The keychain stand-in: generic-password items by service and account, and RSA key items by
// application tag, with the platform's status codes. Items live under the keychain folder, which
// a reinstall of the host application keeps.
//
// Every operation runs synchronously on the caller's thread and answers a status; out-parameters
// are written only when the answer is kKeychainSuccess.
//
// Items of user presence are read only once the local-authentication provider confirmed the
// user: such a read blocks its thread until the provider replies, so it must never run on the
// thread where the provider replies (the environment's background queue, for the library's own
// providers).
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

#include "zelmor/SecretBytes.h"
#include "zelmor/ZelmorExport.h"

namespace zlm::platform {

// The platform's keychain status codes.
enum KeychainStatus : int32_t {
  kKeychainSuccess = 0,
  kKeychainParam = -50,          // a malformed request
  kKeychainIO = -36,             // storage failed
  kKeychainUserCanceled = -128,  // the user cancelled the confirmation that a read asked for
  kKeychainAuthFailed = -25293,  // the user was not confirmed
  kKeychainDuplicateItem = -25299,
  kKeychainItemNotFound = -25300,
  kKeychainInteractionNotAllowed = -25308,  // locked since start
  kKeychainMissingEntitlement = -34018,
};

enum class Accessibility {
  kAfterFirstUnlockThisDeviceOnly,
  kWhenPasscodeSetThisDeviceOnly,
  kWhenUnlockedThisDeviceOnly,
};

// What guards an item: its accessibility and, with `userPresence`, the user, whom every read of
// the item asks to confirm their presence (biometrics or the device passcode: the provider's
// LAPolicyDeviceOwnerAuthentication).
struct ZELMOR_EXPORT AccessControl {
  Accessibility accessibility = Accessibility::kWhenUnlockedThisDeviceOnly;
  bool userPresence = false;
};

// What a call may show the user.
struct ZELMOR_EXPORT UserInteraction {
  // The reason shown when a read asks the user to confirm their presence.
  std::string operationPrompt{};
  // Never ask: a read that would ask answers kKeychainInteractionNotAllowed instead.
  bool noAuthenticationUI = false;
};

enum class KeyClass { kPrivate, kPublic };

// The library's parsed form of a key (an OpenSSL key object), freed and wiped with its last
// reference; opaque outside the library.
class ParsedKey;

// A reference to an RSA key, owned by whoever holds it. `der` is the PKCS#1 RSAPrivateKey or
// RSAPublicKey encoding. `parsed`, when a keychain of the library hands the reference out, is the
// key already parsed, shared by every copy and used only while it was made from exactly `der`;
// a reference without it is parsed where it is used.
struct ZELMOR_EXPORT KeyRef {
  KeyClass keyClass = KeyClass::kPublic;
  SecretBytes der;
  std::shared_ptr<const ParsedKey> parsed = nullptr;
};

class ZELMOR_EXPORT Keychain {
 public:
  virtual ~Keychain() = default;

  // Generic passwords, identified by service and account. kKeychainDuplicateItem when the item
  // exists already.
  virtual int32_t addGenericPassword(const std::string& service, const std::string& account,
                                     const SecretBytes& value, Accessibility accessibility) = 0;
  // The same for an item guarded by `accessControl`. The library's keychains ask the user
  // nothing on an add, so they answer alike with and without `interaction.noAuthenticationUI`;
  // a host's keychain that would ask answers kKeychainInteractionNotAllowed instead while it is
  // set.
  virtual int32_t addGenericPassword(const std::string& service, const std::string& account,
                                     const SecretBytes& value, const AccessControl& accessControl,
                                     const UserInteraction& interaction) = 0;
  // Replaces the value of an existing item in one step: readers see the old value or the new one,
  // and a failed write keeps the old. kKeychainItemNotFound when there is no item.
  virtual int32_t updateGenericPassword(const std::string& service, const std::string& account,
                                        const SecretBytes& value) = 0;
  // A read of an item of user presence first asks the local-authentication provider, with
  // no prompt text, and answers as the overload below.
  virtual int32_t copyGenericPassword(const std::string& service, const std::string& account,
                                      SecretBytes* value) = 0;
  // A read of an item of user presence asks the provider to confirm the user, showing
  // `interaction.operationPrompt`, and succeeds only when it does: otherwise kKeychainUserCanceled
  // (the user or the system cancelled) or kKeychainAuthFailed (any other refusal). With
  // `interaction.noAuthenticationUI` it asks nothing and answers kKeychainInteractionNotAllowed.
  // Other items read as without `interaction`.
  virtual int32_t copyGenericPassword(const std::string& service, const std::string& account,
                                      SecretBytes* value, const UserInteraction& interaction) = 0;
  virtual int32_t deleteGenericPassword(const std::string& service, const std::string& account) = 0;
  // What an add of a generic password of `accessibility` would answer now for a name that has no
  // item (the switches, the passcode rule), storing nothing: a probe that would add an item and
  // delete it again at once asks this instead of writing to storage twice.
  virtual int32_t addStatusFor(Accessibility accessibility) = 0;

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
  // Replaces the key of `key`'s class under `tag` in one step, keeping its accessibility: readers
  // see the old key or the new one, and a failed write keeps the old. kKeychainItemNotFound when
  // the tag holds no key of that class; kKeychainParam when `key.der` is not such a key.
  virtual int32_t updateKey(const std::vector<uint8_t>& tag, const KeyRef& key) = 0;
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
// key class, the switches and the passcode rule. A store keeps records (opaque bytes, which hold
// secrets and are wiped when released) under names made only of the characters 0-9, a-z and
// ".", which its subclass stores. Thread-safe: the operations of one object run one at a time.
//
// What a store has read or written is kept in memory, so that repeated reads (the passcode
// counter, the fingerprint, the psid, the keys, already parsed) cost no storage access; every
// write reaches the subclass's storage before memory changes and before the call answers. Memory
// follows this object's own writes only: records changed under it by anyone else are seen by
// the next object made over the same storage (the next launch).
//
// A record that does not parse is a damaged item: reads keep answering kKeychainIO (nothing
// takes it for a missing item), update answers kKeychainItemNotFound, and add and key
// generation write a fresh record over it, so that a save replaces it.
class ZELMOR_EXPORT StoredKeychain : public Keychain {
 public:
  StoredKeychain();
  ~StoredKeychain() override;

  int32_t addGenericPassword(const std::string& service, const std::string& account,
                             const SecretBytes& value, Accessibility accessibility) final;
  int32_t addGenericPassword(const std::string& service, const std::string& account,
                             const SecretBytes& value, const AccessControl& accessControl,
                             const UserInteraction& interaction) final;
  int32_t updateGenericPassword(const std::string& service, const std::string& account,
                                const SecretBytes& value) final;
  int32_t copyGenericPassword(const std::string& service, const std::string& account,
                              SecretBytes* value) final;
  int32_t copyGenericPassword(const std::string& service, const std::string& account,
                              SecretBytes* value, const UserInteraction& interaction) final;
  int32_t deleteGenericPassword(const std::string& service, const std::string& account) final;
  int32_t addStatusFor(Accessibility accessibility) final;
  int32_t generateKeyPair(const std::vector<uint8_t>& privateTag,
                          const std::vector<uint8_t>& publicTag, int bits,
                          Accessibility accessibility) final;
  int32_t addKey(const std::vector<uint8_t>& tag, const KeyRef& key, Accessibility accessibility,
                 std::vector<uint8_t>* publicBits) final;
  int32_t updateKey(const std::vector<uint8_t>& tag, const KeyRef& key) final;
  int32_t copyKey(const std::vector<uint8_t>& tag, std::optional<KeyRef>* key) final;
  int32_t deleteKeys(const std::vector<uint8_t>& tag) final;
  int32_t updateKeyAccessibility(const std::vector<uint8_t>& tag,
                                 Accessibility accessibility) final;

 protected:
  // Called one at a time. Each answers kKeychainSuccess, kKeychainItemNotFound (read, remove) or
  // kKeychainIO. A write replaces the whole record in one step.
  virtual int32_t readRecord(const std::string& name, SecretBytes* record) = 0;
  virtual int32_t writeRecord(const std::string& name, const SecretBytes& record) = 0;
  virtual int32_t removeRecord(const std::string& name) = 0;

 private:
  struct Item;
  struct Cache;
  // `passcodeSet` is the device provider's answer, asked before the lock: host code never runs
  // under it.
  int32_t load(const std::string& identity, bool passcodeSet, Item* item);
  int32_t store(const std::string& identity, const Item& item);
  int32_t remove(const std::string& name);
  int32_t writeKey(const std::string& identity, const KeyRef& key, Accessibility accessibility);

  std::mutex mutex_;              // serialises the operations, and with them every record access
  std::unique_ptr<Cache> cache_;  // guarded by mutex_
};

// Items in files under one folder (mode 0700, files 0600), each written atomically; item names
// are hex-encoded, so that no service, account or tag can leave the folder.
//
// The key material lies in these files protected by their permissions alone: Linux offers no
// hardware key store to bind it to the device.
//
// One object per folder: a second object over the same folder does not see the first one's later
// writes (see StoredKeychain), and their writes are not serialised with each other's.
class ZELMOR_EXPORT FileKeychain final : public StoredKeychain {
 public:
  // Creates the folder when it is missing and narrows its mode to 0700, and removes what
  // interrupted writes left in it (each a whole copy of a record, secrets included).
  explicit FileKeychain(std::filesystem::path folder);
  const std::filesystem::path& folder() const { return folder_; }

 protected:
  int32_t readRecord(const std::string& name, SecretBytes* record) override;
  int32_t writeRecord(const std::string& name, const SecretBytes& record) override;
  int32_t removeRecord(const std::string& name) override;

 private:
  const std::filesystem::path folder_;
};

// Items in memory only.
class ZELMOR_EXPORT MemoryKeychain final : public StoredKeychain {
 protected:
  int32_t readRecord(const std::string& name, SecretBytes* record) override;
  int32_t writeRecord(const std::string& name, const SecretBytes& record) override;
  int32_t removeRecord(const std::string& name) override;

 private:
  std::map<std::string, SecretBytes> records_;  // guarded by StoredKeychain's lock
};

}  // namespace zlm::platform
