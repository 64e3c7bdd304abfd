/*
 * Keeps generic passwords and keys as one small text record per item, with a memory of what was
 * last read or written in front of the storage calls. A typical operation checks the switches,
 * asks whether a passcode is set, locks mutex_ and opens a Turn that holds the storage's lock
 * until the operation ends. Reads then go through load(), writes through store() and deletions
 * through remove(), and these three keep the cache in step with storage. Generating a key and
 * confirming the user happen without mutex_, while an exchange runs its callback under it.
 */
#include "zelmor/platform/Keychain.h"

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <future>
#include <map>

#include "Categories/ZLMHex.h"
#include "Platform/ParsedKey.h"
#include "Security/ZLMOpenSSL.h"
#include "zelmor/platform/Environment.h"

namespace zlm::platform {

// One item as a record holds it. `identity` is the item's unhashed record name, kept so that a
// record found under a hashed name is known to be the one asked for. `parsed` is a key item's
// key once it has been parsed. `userPresence` items are read only once the user is confirmed.
struct StoredKeychain::Item {
  std::string identity;
  Accessibility accessibility = Accessibility::kAfterFirstUnlockThisDeviceOnly;
  SecretBytes data;
  std::shared_ptr<const ParsedKey> parsed;
  bool userPresence = false;
};

// What this object knows of each record it has read or written: the item, or that there is none,
// with the record's count of changes at that moment. Damaged records are not kept, so that every
// read reports them again.
struct StoredKeychain::Cache {
  // No entry means storage has to be read, an entry with an empty item means the record is known
  // not to exist, and an entry with an item answers without a read.
  struct Entry {
    std::optional<Item> item;
    uint64_t changes = 0;
  };
  // Keyed by record name, not by identity. Used with mutex_ held.
  std::map<std::string, Entry> records;
};

// The storage's lock for one operation, taken when the operation first needs storage and let go
// when it ends.
class ZELMOR_NO_EXPORT StoredKeychain::Turn {
 public:
  explicit Turn(StoredKeychain& keychain) : keychain_(keychain) {}
  ~Turn() {
    if (taken_) keychain_.unlockStorage();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  // False when the operation cannot go on; see lockStorage().
  bool take(bool forWrite) {
    // Once taken, later calls return true without asking again, so the first call's forWrite
    // decides the mode. That is why operations that store an item take the turn for writing before
    // load(), whose own request is for reading.
    if (!taken_) taken_ = keychain_.lockStorage(forWrite);
    return taken_;
  }

 private:
  StoredKeychain& keychain_;
  bool taken_ = false;
};

namespace {

// File names stay well below the usual 255-byte limit; longer names are hashed.
constexpr size_t kMaxPlainName = 200;

// A record that does not parse; only ever answered inside this file.
constexpr int32_t kDamaged = 1;

// Identity names: "p<service>.<account>" and "k<tag>.priv" / "k<tag>.pub", each part in hex.
std::string passwordIdentity(const std::string& service, const std::string& account) {
  // Hex digits contain no dot, so the two parts cannot run into each other: "a" and "bc" give
  // "p61.6263", while "ab" and "c" give "p6162.63".
  return "p" + ZLMHex::encode(service) + "." + ZLMHex::encode(account);
}

// The suffix gives the two halves of a pair separate records, so both can live under one tag.
std::string keyIdentity(const std::vector<uint8_t>& tag, KeyClass keyClass) {
  return "k" + ZLMHex::encode(tag) + (keyClass == KeyClass::kPrivate ? ".priv" : ".pub");
}

// The record name of an identity: the identity itself, or "h" and its SHA-256 when too long.
std::string recordName(const std::string& identity) {
  // A password's identity is two characters plus two per byte, so service and account of 99 bytes
  // together (2 + 198 = 200) still keep their plain name. A hashed name has 65 characters, "h" and
  // 64 digits. An empty result means that hashing failed, and load(), store() and the delete
  // operations answer it with kKeychainIO.
  if (identity.size() <= kMaxPlainName) return identity;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(identity.data(), identity.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    // OpenSSL's error queue belongs to the thread, so entries left here would surface in some
    // later, unrelated check.
    openssl::drainErrorQueue();
    return {};
  }
  return "h" + ZLMHex::encode(digest, length);
}

// These words are part of the stored record. Changing one makes records already written with it
// fail in accessibilityFromText(), and so count as damaged.
const char* accessibilityText(Accessibility a) {
  switch (a) {
    case Accessibility::kWhenPasscodeSetThisDeviceOnly:
      return "whenPasscodeSetThisDeviceOnly";
    case Accessibility::kWhenUnlockedThisDeviceOnly:
      return "whenUnlockedThisDeviceOnly";
    case Accessibility::kAfterFirstUnlockThisDeviceOnly:
      break;
  }
  return "afterFirstUnlockThisDeviceOnly";
}

// An unknown word gives no value instead of a default, so decodeRecord() refuses the record and no
// item is read under a protection it was not stored with.
std::optional<Accessibility> accessibilityFromText(std::string_view text) {
  if (text == "afterFirstUnlockThisDeviceOnly")
    return Accessibility::kAfterFirstUnlockThisDeviceOnly;
  if (text == "whenPasscodeSetThisDeviceOnly") return Accessibility::kWhenPasscodeSetThisDeviceOnly;
  if (text == "whenUnlockedThisDeviceOnly") return Accessibility::kWhenUnlockedThisDeviceOnly;
  return std::nullopt;
}

// Without a device the answer is no passcode. Callers ask before they lock mutex_ and hand the
// answer on as passcodeSet, so that one operation judges by one answer throughout.
bool devicePasscodeSet() {
  const auto device = Environment::shared().device();
  return device && device->passcodeSet();
}

bool needsPasscode(Accessibility a) {
  return a == Accessibility::kWhenPasscodeSetThisDeviceOnly;
}

// The platform's answer to a read whose confirmation the provider replied to as given.
int32_t confirmationStatus(bool success, const std::optional<Error>& error) {
  // Success that comes with an error does not count as success. A reply with neither success nor
  // an error ends as kKeychainAuthFailed.
  if (success && !error) return kKeychainSuccess;
  if (error && (error->code == kLAErrorUserCancel || error->code == kLAErrorSystemCancel)) {
    return kKeychainUserCanceled;
  }
  return kKeychainAuthFailed;
}

// Asks the local-authentication provider to confirm the user and waits for its reply. Must be
// called holding no lock of the keychain: the provider is host code, and it replies on a thread
// of its own choosing.
int32_t confirmUserPresence(const std::string& prompt) {
  const auto provider = Environment::shared().localAuthentication();
  const auto context = provider ? provider->makeContext() : nullptr;
  if (!context) return kKeychainAuthFailed;
  // Shared with the callback because a second reply can come after this function has returned and
  // its locals are gone. The flag stops that reply before set_value(), which throws on a promise
  // that already has its value.
  auto answer = std::make_shared<std::promise<int32_t>>();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  std::future<int32_t> status = answer->get_future();
  context->evaluatePolicy(LAPolicyDeviceOwnerAuthentication, prompt,
                          [answer, answered](bool success, std::optional<Error> error) {
                            if (answered->exchange(true)) return;  // a second reply changes nothing
                            answer->set_value(confirmationStatus(success, error));
                          });
  try {
    return status.get();
  } catch (const std::future_error&) {
    return kKeychainAuthFailed;  // the provider dropped its reply without answering
  }
}

// --- The record layout ---
//
// {"identity":"<identity>","accessible":"<accessibility>","data":"<hex of the value>"}: JSON,
// though only this one layout is written or read. An item of user presence carries
// "accessControl":"userPresence" before "data"; records without it (all that were written before
// it existed) are of items without. Identities and the words need no escaping. The record is built
// and read in wiping buffers and never handed to a JSON parser, which would keep copies of the
// value that nothing wipes.

constexpr std::string_view kIdentityOpen = "{\"identity\":\"";
// This piece and the next two begin with the quote that closes the value before them, which is why
// takeUntilQuote() leaves that quote in place.
constexpr std::string_view kAccessibleOpen = "\",\"accessible\":\"";
// Ends without a closing quote, since kDataOpen brings it. The piece can therefore be put in or
// left out without touching its neighbours.
constexpr std::string_view kUserPresence = "\",\"accessControl\":\"userPresence";
constexpr std::string_view kDataOpen = "\",\"data\":\"";
constexpr std::string_view kClose = "\"}";

void appendText(SecretBytes& out, std::string_view text) {
  out.append(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

SecretBytes encodeRecord(const std::string& identity, Accessibility accessibility,
                         bool userPresence, const SecretBytes& data) {
  const std::string_view access = accessibilityText(accessibility);
  SecretBytes out;
  // Reserved in full so that the buffer need not grow while the value is in it. Data counts double
  // for its hex digits, and kUserPresence is counted even when it is left out, so the sum is an
  // upper bound.
  out.reserve(kIdentityOpen.size() + identity.size() + kAccessibleOpen.size() + access.size() +
              kUserPresence.size() + kDataOpen.size() + data.size() * 2 + kClose.size());
  appendText(out, kIdentityOpen);
  appendText(out, identity);
  appendText(out, kAccessibleOpen);
  appendText(out, access);
  if (userPresence) appendText(out, kUserPresence);
  appendText(out, kDataOpen);
  ZLMHex::append(data.data(), data.size(), out);
  appendText(out, kClose);
  return out;
}

// Takes `expected` from the front of `rest`.
bool take(std::string_view& rest, std::string_view expected) {
  // A mismatch leaves `rest` as it was, which lets decodeRecord() try the optional piece and carry
  // on with the next one. When `rest` is shorter than `expected`, substr() yields what there is
  // and the comparison fails.
  if (rest.substr(0, expected.size()) != expected) return false;
  rest.remove_prefix(expected.size());
  return true;
}

// Takes a quoted text's content up to its closing quote (left in `rest`).
std::optional<std::string_view> takeUntilQuote(std::string_view& rest) {
  // The result is a view into the record's own buffer: it makes no copy of the value, and it must
  // not outlive the record.
  const size_t end = rest.find('"');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view out = rest.substr(0, end);
  rest.remove_prefix(end);
  return out;
}

// The outputs are written after the last check has passed, so a refused record leaves them
// untouched. The pieces must come in exactly the order encodeRecord() writes them.
bool decodeRecord(const SecretBytes& record, std::string* identity, Accessibility* accessibility,
                  bool* userPresence, SecretBytes* data) {
  std::string_view rest = record.view();
  if (!take(rest, kIdentityOpen)) return false;
  const auto id = takeUntilQuote(rest);
  if (!id || !take(rest, kAccessibleOpen)) return false;
  const auto access = takeUntilQuote(rest);
  if (!access) return false;
  const bool presence = take(rest, kUserPresence);
  if (!take(rest, kDataOpen)) return false;
  const auto digits = takeUntilQuote(rest);
  // What is left must be exactly the closing piece, so a record that was cut short or has bytes
  // after its end is refused, as is an odd number of digits.
  if (!digits || rest != kClose || digits->size() % 2 != 0) return false;
  const auto a = accessibilityFromText(*access);
  if (!a) return false;
  SecretBytes bytes(digits->size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int hi = ZLMHex::digitValue((*digits)[2 * i]);
    const int lo = ZLMHex::digitValue((*digits)[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The first digit is the high half: '4' and '1' give 4 << 4 | 1, which is 0x41.
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  identity->assign(*id);
  *accessibility = *a;
  *userPresence = presence;
  *data = std::move(bytes);
  return true;
}

// A new RSA pair; none when OpenSSL fails.
openssl::EvpPkeyPtr generateRsa(int bits) {
  openssl::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  // EVP_PKEY_generate() allocates a key when this is null. Ownership passes to the smart pointer
  // at the return.
  EVP_PKEY* raw = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), bits) <= 0 ||
      EVP_PKEY_generate(context.get(), &raw) <= 0) {
    openssl::drainErrorQueue();
    return nullptr;
  }
  return openssl::EvpPkeyPtr(raw);
}

}  // namespace

// Built from the public calls: read, ask `next`, then update or add. `next` gets null when there
// is no item. If it returns no value, nothing is written and the read's status comes back, so
// declining on an absent item gives kKeychainItemNotFound. `accessibility` matters for a new item
// only. StoredKeychain has its own version, which holds its locks from the read to the write.
int32_t Keychain::exchangeGenericPassword(const std::string& service, const std::string& account,
                                          const Exchange& next, Accessibility accessibility) {
  SecretBytes current;
  const int32_t status =
      copyGenericPassword(service, account, &current, {.noAuthenticationUI = true});
  if (status != kKeychainSuccess && status != kKeychainItemNotFound) return status;
  const bool found = status == kKeychainSuccess;
  const std::optional<SecretBytes> value = next(found ? &current : nullptr);
  if (!value) return status;
  if (found) return updateGenericPassword(service, account, *value);
  return addGenericPassword(service, account, *value, accessibility);
}

// --- Records ---

StoredKeychain::StoredKeychain() : cache_(std::make_unique<Cache>()) {}

// Defined here because destroying the unique_ptr needs the complete Cache type.
StoredKeychain::~StoredKeychain() = default;

// This version has nothing to lock, so a turn is granted at once.
bool StoredKeychain::lockStorage(bool) {
  return true;
}

// With a constant count, what is remembered stays valid until store(), remove() or a new read
// replaces it. An empty result stands for a count that cannot be told: remember() then keeps
// nothing, and known() matches nothing.
std::optional<uint64_t> StoredKeychain::changesOf(const std::string&) {
  return 0;
}

// Null means "ask storage", while a pointer to an empty optional means "known not to exist";
// callers must test both levels. The pointer leads into the cache and is not to be used after
// remove() or remember() for the same name.
const std::optional<StoredKeychain::Item>* StoredKeychain::known(const std::string& name) {
  const auto entry = cache_->records.find(name);
  if (entry == cache_->records.end()) return nullptr;
  if (changesOf(name) == entry->second.changes) return &entry->second.item;
  cache_->records.erase(entry);  // changed under it since
  return nullptr;
}

// An empty item records the absence itself, which spares the next load() a read. Without a count
// the entry goes, since known() would have nothing to compare.
void StoredKeychain::remember(const std::string& name, std::optional<Item> item) {
  // REQUIRES: the storage's lock, so that the count belongs to what storage now holds.
  if (const auto changes = changesOf(name)) {
    cache_->records[name] = Cache::Entry{std::move(item), *changes};
  } else {
    cache_->records.erase(name);
  }
}

// Needs mutex_ held. Memory is asked first and storage when memory has no valid answer; `*item` is
// set on success only. kDamaged is not a platform status, so a caller has to translate it: adding
// treats the record as absent, updating reports not found, and reading reports kKeychainIO.
int32_t StoredKeychain::load(const std::string& identity, bool passcodeSet, Turn& turn,
                             Item* item) {
  const std::string name = recordName(identity);
  if (name.empty()) return kKeychainIO;
  if (const std::optional<Item>* memory = known(name)) {
    if (!*memory) return kKeychainItemNotFound;
    if (needsPasscode((*memory)->accessibility) && !passcodeSet) {
      // The platform deletes these items when the passcode is removed.
      remove(name, turn);
      return kKeychainItemNotFound;
    }
    *item = **memory;
    return kKeychainSuccess;
  }
  // Taken this late so that an answer from memory costs no storage lock.
  if (!turn.take(false)) return kKeychainIO;
  SecretBytes record;
  const int32_t status = readRecord(name, &record);
  if (status == kKeychainItemNotFound) remember(name, std::nullopt);
  if (status != kKeychainSuccess) return status;
  Item read;
  // The identity check matters for hashed names, where the name alone does not tell which item the
  // record belongs to.
  if (!decodeRecord(record, &read.identity, &read.accessibility, &read.userPresence, &read.data) ||
      read.identity != identity) {
    return kDamaged;
  }
  // The same rule as for an item in memory, needed again because a record can still be in storage
  // after the passcode has gone. The answer is not found, whatever remove() returns.
  if (needsPasscode(read.accessibility) && !passcodeSet) {
    remove(name, turn);
    return kKeychainItemNotFound;
  }
  *item = read;
  // Comes after the copy to the caller, because it moves `read` away.
  remember(name, std::move(read));
  return kKeychainSuccess;
}

// Needs mutex_ held. The parsed key is not part of the record but stays with the item in memory,
// so a later copyKey() need not parse it. `rewrite` chooses rewriteRecord() over writeRecord();
// exchangeGenericPassword() is the one that asks for it.
int32_t StoredKeychain::store(const std::string& identity, const Item& item, Turn& turn,
                              bool rewrite) {
  const std::string name = recordName(identity);
  if (name.empty() || !turn.take(true)) return kKeychainIO;
  const SecretBytes record =
      encodeRecord(identity, item.accessibility, item.userPresence, item.data);
  const int32_t status = rewrite ? rewriteRecord(name, record) : writeRecord(name, record);
  if (status == kKeychainSuccess) {
    remember(name, item);
  } else {
    // After a failed write it is unclear whether storage holds the old record or the new one, so
    // neither may be answered from memory.
    cache_->records.erase(name);  // read again from storage next time
  }
  return status;
}

// Works by record name and decodes nothing, so a damaged record can be deleted too. Needs mutex_
// held.
int32_t StoredKeychain::remove(const std::string& name, Turn& turn) {
  if (!turn.take(true)) return kKeychainIO;
  if (const std::optional<Item>* memory = known(name); memory && !*memory) {
    return kKeychainItemNotFound;
  }
  const int32_t status = removeRecord(name);
  // Either way there is no record now, and that is worth remembering.
  if (status == kKeychainSuccess || status == kKeychainItemNotFound) {
    remember(name, std::nullopt);
  } else {
    cache_->records.erase(name);
  }
  return status;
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
                                           const SecretBytes& value, Accessibility accessibility) {
  return addGenericPassword(service, account, value, AccessControl{accessibility, false}, {});
}

// Answers kKeychainDuplicateItem when the item exists and leaves it unchanged. An item that needs
// a passcode is refused while none is set, since the next load() would delete it again.
int32_t StoredKeychain::addGenericPassword(const std::string& service, const std::string& account,
                                           const SecretBytes& value,
                                           const AccessControl& accessControl,
                                           const UserInteraction&) {
  ZLM_KEYCHAIN_GATE(true);
  const bool passcodeSet = devicePasscodeSet();
  if (needsPasscode(accessControl.accessibility) && !passcodeSet) return kKeychainParam;
  const std::string identity = passwordIdentity(service, account);
  std::lock_guard lock(mutex_);
  Turn turn(*this);
  if (!turn.take(true)) return kKeychainIO;
  Item existing;
  const int32_t status = load(identity, passcodeSet, turn, &existing);
  if (status == kKeychainSuccess) return kKeychainDuplicateItem;
  // A damaged record counts as absent here, and store() writes over it.
  if (status != kKeychainItemNotFound && status != kDamaged) return status;
  return store(
      identity,
      Item{identity, accessControl.accessibility, value, nullptr, accessControl.userPresence},
      turn);
}

// Loads the item and stores it back with new data, so its accessibility and user presence carry
// over. A damaged record has neither to keep, so it is reported as not found, which leaves the way
// open for addGenericPassword() to replace it.
int32_t StoredKeychain::updateGenericPassword(const std::string& service,
                                              const std::string& account,
                                              const SecretBytes& value) {
  ZLM_KEYCHAIN_GATE(true);
  const std::string identity = passwordIdentity(service, account);
  const bool passcodeSet = devicePasscodeSet();
  std::lock_guard lock(mutex_);
  Turn turn(*this);
  if (!turn.take(true)) return kKeychainIO;
  Item item;
  if (const int32_t status = load(identity, passcodeSet, turn, &item); status != kKeychainSuccess) {
    return status == kDamaged ? kKeychainItemNotFound : status;
  }
  item.data = value;
  return store(identity, item, turn);
}

int32_t StoredKeychain::copyGenericPassword(const std::string& service, const std::string& account,
                                            SecretBytes* value) {
  return copyGenericPassword(service, account, value, {});
}

int32_t StoredKeychain::copyGenericPassword(const std::string& service, const std::string& account,
                                            SecretBytes* value,
                                            const UserInteraction& interaction) {
  ZLM_KEYCHAIN_GATE(false);
  const bool passcodeSet = devicePasscodeSet();
  // Outlives the locked block below: the item is copied out under the lock, and the user is asked
  // once the lock is free.
  Item item;
  {
    std::lock_guard lock(mutex_);
    Turn turn(*this);
    const int32_t status = load(passwordIdentity(service, account), passcodeSet, turn, &item);
    // Damage is reported as an error and not as absence, so the caller does not take the item for
    // one that was never stored.
    if (status != kKeychainSuccess) return status == kDamaged ? kKeychainIO : status;
  }
  if (item.userPresence) {
    if (interaction.noAuthenticationUI) return kKeychainInteractionNotAllowed;
    // Outside the lock: the provider is host code, and the user may take their time.
    const int32_t status = confirmUserPresence(interaction.operationPrompt);
    if (status != kKeychainSuccess) return status;
  }
  // Reached after any confirmation, so a refused read leaves `*value` as it was. With a null
  // `value` the call just tells whether the item can be read.
  if (value != nullptr) *value = std::move(item.data);
  return kKeychainSuccess;
}

// No load() comes first, so neither a damaged record nor one of user presence stands in the way of
// deleting it.
int32_t StoredKeychain::deleteGenericPassword(const std::string& service,
                                              const std::string& account) {
  ZLM_KEYCHAIN_GATE(true);
  const std::string name = recordName(passwordIdentity(service, account));
  if (name.empty()) return kKeychainIO;
  std::lock_guard lock(mutex_);
  Turn turn(*this);
  return remove(name, turn);
}

// The checks addGenericPassword() makes before it locks, in the same order. Success does not rule
// out a duplicate or a storage error, since no record is looked at.
int32_t StoredKeychain::addStatusFor(Accessibility accessibility) {
  ZLM_KEYCHAIN_GATE(true);
  if (needsPasscode(accessibility) && !devicePasscodeSet()) return kKeychainParam;
  return kKeychainSuccess;
}

// Read, decision and write share one turn, taken for writing at the start, so the value `next`
// sees is the one that gets replaced. `next` runs with mutex_ and the storage's lock held, and
// other callers wait until it returns.
int32_t StoredKeychain::exchangeGenericPassword(const std::string& service,
                                                const std::string& account, const Exchange& next,
                                                Accessibility accessibility) {
  ZLM_KEYCHAIN_GATE(false);
  const bool passcodeSet = devicePasscodeSet();
  const std::string identity = passwordIdentity(service, account);
  std::lock_guard lock(mutex_);
  Turn turn(*this);
  if (!turn.take(true)) return kKeychainIO;
  Item item;
  const int32_t status = load(identity, passcodeSet, turn, &item);
  if (status == kDamaged) return kKeychainIO;
  if (status != kKeychainSuccess && status != kKeychainItemNotFound) return status;
  const bool found = status == kKeychainSuccess;
  // Confirming the user would mean waiting for host code under the locks, so such items are
  // refused here.
  if (found && item.userPresence) return kKeychainInteractionNotAllowed;
  std::optional<SecretBytes> value = next(found ? &item.data : nullptr);
  if (!value) return status;
  // Checked here and not by the gate above, so an exchange in which `next` declines still works
  // while writes are set to fail.
  if (failWrites_.load()) return kKeychainIO;
  if (!found) {
    // Needed for a new item only: load() has already answered not found for an existing one that
    // lacks its passcode.
    if (needsPasscode(accessibility) && !passcodeSet) return kKeychainParam;
    item = Item{identity, accessibility, {}, nullptr, false};
  }
  item.data = std::move(*value);
  return store(identity, item, turn, true);
}

// --- Keys ---

int32_t StoredKeychain::generateKeyPair(const std::vector<uint8_t>& privateTag,
                                        const std::vector<uint8_t>& publicTag, int bits,
                                        Accessibility accessibility) {
  ZLM_KEYCHAIN_GATE(true);
  // Both ends are allowed: 1024 and 8192 pass, while 1023 and 8193 are refused before any work is
  // done.
  if (bits < 1024 || bits > 8192) return kKeychainParam;
  const bool passcodeSet = devicePasscodeSet();
  if (needsPasscode(accessibility) && !passcodeSet) return kKeychainParam;
  // Generation takes a while; it needs no lock.
  openssl::EvpPkeyPtr key = generateRsa(bits);
  if (!key) return kKeychainIO;
  // Both encodings must be made before `key` is moved into the private ParsedKey below. The public
  // half gets a ParsedKey of its own, parsed from its encoding.
  SecretBytes privateDer = privateKeyDer(key.get());
  SecretBytes publicDer = publicKeyDer(key.get());
  if (privateDer.empty() || publicDer.empty()) return kKeychainIO;
  const auto publicKey = ParsedKey::parse(KeyClass::kPublic, publicDer);
  if (!publicKey) return kKeychainIO;
  const auto privateKey =
      std::make_shared<const ParsedKey>(KeyClass::kPrivate, privateDer, std::move(key));

  const std::string privateId = keyIdentity(privateTag, KeyClass::kPrivate);
  const std::string publicId = keyIdentity(publicTag, KeyClass::kPublic);
  std::lock_guard lock(mutex_);
  Turn turn(*this);
  if (!turn.take(true)) return kKeychainIO;
  // Both names are checked before either is written, so a public tag already in use fails the call
  // with no private key stored.
  for (const auto* identity : {&privateId, &publicId}) {
    Item existing;
    const int32_t status = load(*identity, passcodeSet, turn, &existing);
    if (status == kKeychainSuccess) return kKeychainDuplicateItem;
    if (status != kKeychainItemNotFound && status != kDamaged) return status;
  }
  if (const int32_t status =
          store(privateId, Item{privateId, accessibility, std::move(privateDer), privateKey}, turn);
      status != kKeychainSuccess) {
    return status;
  }
  const int32_t status =
      store(publicId, Item{publicId, accessibility, std::move(publicDer), publicKey}, turn);
  // Never leave half a pair behind.
  if (status != kKeychainSuccess) remove(recordName(privateId), turn);
  return status;
}

// The key's own parsed form is reused when madeFrom() confirms that it belongs to this key;
// otherwise the encoding is parsed here. One that does not parse gives kKeychainParam, and the
// stored record stays as it is.
int32_t StoredKeychain::writeKey(const std::string& identity, const KeyRef& key,
                                 Accessibility accessibility, Turn& turn) {
  auto parsed = key.parsed && key.parsed->madeFrom(key) ? key.parsed
                                                        : ParsedKey::parse(key.keyClass, key.der);
  if (!parsed) return kKeychainParam;
  return store(identity, Item{identity, accessibility, key.der, std::move(parsed)}, turn);
}

// Parsing comes before the locks and serves as the check of the encoding: a bad key is refused
// without touching storage. The public encoding is derived from either class of key, and handed
// out only once the key is stored.
int32_t StoredKeychain::addKey(const std::vector<uint8_t>& tag, const KeyRef& key,
                               Accessibility accessibility, std::vector<uint8_t>* publicBits) {
  ZLM_KEYCHAIN_GATE(true);
  const bool passcodeSet = devicePasscodeSet();
  if (needsPasscode(accessibility) && !passcodeSet) return kKeychainParam;
  const auto parsed = ParsedKey::parse(key.keyClass, key.der);
  if (!parsed) return kKeychainParam;
  SecretBytes bits = publicKeyDer(parsed->key());
  if (bits.empty()) return kKeychainIO;
  const std::string identity = keyIdentity(tag, key.keyClass);
  std::lock_guard lock(mutex_);
  Turn turn(*this);
  if (!turn.take(true)) return kKeychainIO;
  Item existing;
  int32_t status = load(identity, passcodeSet, turn, &existing);
  if (status == kKeychainSuccess) return kKeychainDuplicateItem;
  if (status != kKeychainItemNotFound && status != kDamaged) return status;
  status = store(identity, Item{identity, accessibility, key.der, parsed}, turn);
  if (status == kKeychainSuccess && publicBits != nullptr) {
    publicBits->assign(bits.begin(), bits.end());  // public data, not a secret
  }
  return status;
}

// The class of the new key selects the record, so a public key does not replace the private one
// under the same tag. Accessibility is kept from the old item.
int32_t StoredKeychain::updateKey(const std::vector<uint8_t>& tag, const KeyRef& key) {
  ZLM_KEYCHAIN_GATE(true);
  const std::string identity = keyIdentity(tag, key.keyClass);
  const bool passcodeSet = devicePasscodeSet();
  std::lock_guard lock(mutex_);
  Turn turn(*this);
  if (!turn.take(true)) return kKeychainIO;
  Item existing;
  if (const int32_t status = load(identity, passcodeSet, turn, &existing);
      status != kKeychainSuccess) {
    return status == kDamaged ? kKeychainItemNotFound : status;
  }
  return writeKey(identity, key, existing.accessibility, turn);
}

// Tries the private half first: a tag with both halves yields the private key, and the public one
// is returned when no private record exists. A damaged private record ends the search with
// kKeychainIO and does not fall through to the public key.
int32_t StoredKeychain::copyKey(const std::vector<uint8_t>& tag, std::optional<KeyRef>* key) {
  ZLM_KEYCHAIN_GATE(false);
  const bool passcodeSet = devicePasscodeSet();
  std::lock_guard lock(mutex_);
  Turn turn(*this);
  for (const KeyClass keyClass : {KeyClass::kPrivate, KeyClass::kPublic}) {
    const std::string identity = keyIdentity(tag, keyClass);
    Item item;
    const int32_t status = load(identity, passcodeSet, turn, &item);
    if (status == kKeychainItemNotFound) continue;
    if (status != kKeychainSuccess) return status == kDamaged ? kKeychainIO : status;
    if (!item.parsed) {
      // Parsed once for the life of the item in memory; a record that does not parse stays
      // unparsed.
      item.parsed = ParsedKey::parse(keyClass, item.data);
      // `item` is a copy, so the parsed key has to be put into the cache entry as well. There may
      // be no entry, as remember() keeps none without a count.
      const auto entry = cache_->records.find(recordName(identity));
      if (item.parsed && entry != cache_->records.end() && entry->second.item) {
        entry->second.item->parsed = item.parsed;
      }
    }
    if (key != nullptr) *key = KeyRef{keyClass, std::move(item.data), std::move(item.parsed)};
    return kKeychainSuccess;
  }
  return kKeychainItemNotFound;
}

// Both halves are tried even if the first fails. kKeychainIO outweighs success: private failing
// and public removed gives kKeychainIO, while one removed and the other absent gives success.
int32_t StoredKeychain::deleteKeys(const std::vector<uint8_t>& tag) {
  ZLM_KEYCHAIN_GATE(true);
  std::lock_guard lock(mutex_);
  Turn turn(*this);
  int32_t result = kKeychainItemNotFound;
  for (const KeyClass keyClass : {KeyClass::kPrivate, KeyClass::kPublic}) {
    const std::string name = recordName(keyIdentity(tag, keyClass));
    const int32_t status = name.empty() ? kKeychainIO : remove(name, turn);
    if (status == kKeychainIO) {
      result = kKeychainIO;
    } else if (status == kKeychainSuccess && result == kKeychainItemNotFound) {
      result = kKeychainSuccess;
    }
  }
  return result;
}

// One half is enough for success; kKeychainItemNotFound means the tag has neither. Each item is
// stored back whole, with its data and parsed key unchanged.
int32_t StoredKeychain::updateKeyAccessibility(const std::vector<uint8_t>& tag,
                                               Accessibility accessibility) {
  ZLM_KEYCHAIN_GATE(true);
  const bool passcodeSet = devicePasscodeSet();
  if (needsPasscode(accessibility) && !passcodeSet) return kKeychainParam;
  std::lock_guard lock(mutex_);
  Turn turn(*this);
  if (!turn.take(true)) return kKeychainIO;
  int32_t result = kKeychainItemNotFound;
  for (const KeyClass keyClass : {KeyClass::kPrivate, KeyClass::kPublic}) {
    const std::string identity = keyIdentity(tag, keyClass);
    Item item;
    int32_t status = load(identity, passcodeSet, turn, &item);
    if (status == kKeychainItemNotFound) continue;
    if (status == kKeychainSuccess) {
      item.accessibility = accessibility;
      status = store(identity, item, turn);
    }
    if (status != kKeychainSuccess) return status == kDamaged ? kKeychainIO : status;
    result = kKeychainSuccess;
  }
  return result;
}

#undef ZLM_KEYCHAIN_GATE

}  // namespace zlm::platform
