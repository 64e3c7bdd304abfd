// The keychain stand-in: generic-password items by service and account, and RSA key items by
// application tag, with the platform's status codes. Items live under the keychain folder, which
// a reinstall of the host application keeps.
//
// Every operation runs synchronously on the caller's thread and answers a status; out-parameters
// are written only when the answer is kKeychainSuccess.
//
// Several processes of one host may use the library's keychains (FileKeychain) over the same
// folder at once: no write is lost or refused because of another process, each operation is one
// step that no operation of another process comes between, and a read never answers from memory
// what another process has changed since. Every write has reached storage (the data flushed, the
// folder's entries flushed) before it answers kKeychainSuccess; a write, flush or rename that
// fails makes the operation answer kKeychainIO, and the keychain's memory then follows storage.
//
// Items of user presence are read only once the local-authentication provider confirmed the
// user: such a read blocks its thread until the provider replies, so it must never run on the
// thread where the provider replies (the environment's background queue, for the library's own
// providers).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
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
// The lock and change counts that the file keychain's users share; opaque outside the library.
class ChangeLock;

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

  // Reads the generic password of `service` and `account`, hands its value (null when there is no
  // item) to `next`, and stores what `next` gives in its place (as a new item of `accessibility`
  // when there was none), all in one step: no other operation on the same storage, of this
  // process or of another, comes between the read and the store. `next` giving none stores
  // nothing. The answer is the read's status when it fails or nothing is stored
  // (kKeychainItemNotFound for a missing item), else the store's; a damaged item answers
  // kKeychainIO and is not handed to `next`. An item of user presence is never read here:
  // kKeychainInteractionNotAllowed. `next` runs under the keychain's locks: it must not call the
  // keychain or anything outside the library.
  //
  // For a value that changes often, such as a counter: the library's file keychain rewrites an
  // item written here in place, with one write and one data flush. This default reads, then
  // updates or adds: one step only as far as the keychain's own operations are. A host keychain
  // that several processes share overrides it.
  using Exchange = std::function<std::optional<SecretBytes>(const SecretBytes* current)>;
  virtual int32_t exchangeGenericPassword(const std::string& service, const std::string& account,
                                          const Exchange& next, Accessibility accessibility);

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
  // update and delete, and every exchange that would store, answer kKeychainIO and change
  // nothing. Whether the device has a passcode is the device provider's passcodeSet(): without
  // one, adds of (and accessibility updates to) kWhenPasscodeSetThisDeviceOnly answer
  // kKeychainParam, as the platform does, and items of that accessibility are gone, as the
  // platform deletes them when the passcode is removed.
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
// answers only while the subclass reports the record unchanged (changesOf): a storage that other
// objects or processes share counts every change there, and memory of a record changed by
// anyone else is read again. A write that fails leaves memory to be read again from storage.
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
  int32_t exchangeGenericPassword(const std::string& service, const std::string& account,
                                  const Exchange& next, Accessibility accessibility) final;

 protected:
  // Called one at a time. Each answers kKeychainSuccess, kKeychainItemNotFound (read, remove) or
  // kKeychainIO. A write replaces the whole record in one step and has reached storage when it
  // answers kKeychainSuccess. Writes and removals are called only while lockStorage() holds.
  virtual int32_t readRecord(const std::string& name, SecretBytes* record) = 0;
  virtual int32_t writeRecord(const std::string& name, const SecretBytes& record) = 0;
  // The same for a record that is rewritten often (exchangeGenericPassword); a storage that can
  // rewrite a record in place more cheaply does so here.
  virtual int32_t rewriteRecord(const std::string& name, const SecretBytes& record) {
    return writeRecord(name, record);
  }
  virtual int32_t removeRecord(const std::string& name) = 0;

  // Storage that other objects or processes share. lockStorage() takes the storage's lock, which
  // they all take for every change and for every read from storage; false when it cannot be had
  // (then reads may go on with `forWrite` false, and nothing is taken from memory). It is taken
  // at most once per operation and let go by unlockStorage(). changesOf() counts the changes of
  // a record, none when unknown; memory of a record is used only while its count stays the one
  // it was read or written at. The defaults suit storage that only this object reaches.
  virtual bool lockStorage(bool forWrite);
  virtual void unlockStorage() {}
  virtual std::optional<uint64_t> changesOf(const std::string& name);

 private:
  struct Item;
  struct Cache;
  class Turn;
  // `passcodeSet` is the device provider's answer, asked before the lock: host code never runs
  // under it.
  int32_t load(const std::string& identity, bool passcodeSet, Turn& turn, Item* item);
  int32_t store(const std::string& identity, const Item& item, Turn& turn, bool rewrite = false);
  int32_t remove(const std::string& name, Turn& turn);
  int32_t writeKey(const std::string& identity, const KeyRef& key, Accessibility accessibility,
                   Turn& turn);
  // What memory holds of `name` while it is up to date; null otherwise (then it is dropped).
  const std::optional<Item>* known(const std::string& name);
  // Keeps `item` (none: no item) as what storage holds of `name` at its present count.
  void remember(const std::string& name, std::optional<Item> item);

  std::mutex mutex_;              // serialises the operations, and with them every record access
  std::unique_ptr<Cache> cache_;  // guarded by mutex_
};

// Items in files under one folder (mode 0700, files 0600), each written atomically (a temporary
// file, its flush, a rename, the folder's flush); item names are hex-encoded, so that no service,
// account or tag can leave the folder. An item written through exchangeGenericPassword is kept
// in a file of two slots written in turn (RecordSlots), so that each later write of it, an
// update included, is one write and one data flush of that file; a kill at any moment leaves its
// old value or its new one.
//
// Any number of objects, in this process and in others, may work on one folder at once: they
// take turns through the folder's lock file (kLockFile, which holds the counts of the records'
// changes and must stay in the folder), so that each operation is one step and memory answers
// only for records nobody changed since.
//
// The key material lies in these files protected by their permissions alone: Linux offers no
// hardware key store to bind it to the device.
class ZELMOR_EXPORT FileKeychain final : public StoredKeychain {
 public:
  // The lock file's name; no item's file is named so.
  static constexpr const char* kLockFile = "records.lock";

  // Creates the folder when it is missing and narrows its mode to 0700, and removes what
  // interrupted writes left in it (each a whole copy of a record, secrets included), but not what
  // writes under way in another process are writing.
  explicit FileKeychain(std::filesystem::path folder);
  ~FileKeychain() override;
  const std::filesystem::path& folder() const { return folder_; }

 protected:
  int32_t readRecord(const std::string& name, SecretBytes* record) override;
  int32_t writeRecord(const std::string& name, const SecretBytes& record) override;
  int32_t rewriteRecord(const std::string& name, const SecretBytes& record) override;
  int32_t removeRecord(const std::string& name) override;
  bool lockStorage(bool forWrite) override;
  void unlockStorage() override;
  std::optional<uint64_t> changesOf(const std::string& name) override;

 private:
  // The open file of `name` for a rewrite in place; -errno when it cannot be opened.
  int slotFile(const std::string& name);

  struct OpenSlots {
    int fd;
    uint64_t replaced;  // the count of the file's replacements when it was opened
  };
  const std::filesystem::path folder_;
  const std::unique_ptr<ChangeLock> changes_;
  std::map<std::string, OpenSlots> slotFiles_;  // guarded by StoredKeychain's lock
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
