/*
 * Holds two keychain stores, one over files in a folder and one in memory, to a single set of item
 * rules, then tests the storage behaviour that only the file store has. The KeychainRules cases
 * run once per store and reach it through the Keychain interface, so a status expected there is
 * expected of both. The FileKeychain cases open several objects over one folder: a fresh object
 * has nothing in memory, so its answer shows what storage holds and can be compared with that of
 * the older object. The test environment supplies the scratch folder, the device whose passcode is
 * switched and the place where providers are installed. Injected call failures are confined to the
 * watched folder and are switched off before results are read back.
 */
#include "zelmor/platform/Keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <regex>
#include <set>
#include <thread>

#include "Platform/AtomicFile.h"
#include "Platform/RecordSlots.h"
#include "support/FailingCalls.h"
#include "support/FakeLocalAuthentication.h"
#include "support/TestEnvironment.h"
#include "zelmor/platform/Environment.h"

namespace zlm::platform {
namespace {

// The length comes from the string and not from a terminator, so bytes("one") is exactly three
// bytes and embedded zero bytes are kept. Callers that want a trailing zero must push it
// themselves.
std::vector<uint8_t> bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

constexpr auto kAfterFirstUnlock = Accessibility::kAfterFirstUnlockThisDeviceOnly;
constexpr auto kWhenPasscodeSet = Accessibility::kWhenPasscodeSetThisDeviceOnly;
// The second member asks for the user's presence when the item is read. The same accessibility
// with false there makes an item that is read without asking.
constexpr AccessControl kUserPresence{Accessibility::kWhenUnlockedThisDeviceOnly, true};

// Every file below `root`, as paths relative to it, but the keychain's lock file.
std::set<std::string> filesBelow(const std::filesystem::path& root) {
  // A sorted set makes two listings comparable whatever order the directory iterator takes. Taking
  // begin() as "the file" is meaningful only while the folder holds a single item.
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    // The lock file belongs to no item. Leaving it out lets tests equate the number of files with
    // the number of items stored.
    if (entry.path().filename() == FileKeychain::kLockFile) continue;
    out.insert(std::filesystem::relative(entry.path(), root).string());
  }
  return out;
}

mode_t modeOf(const std::filesystem::path& path) {
  // Zero-initialised, so after a failed stat the result is mode 0, which matches neither of the
  // modes expected below; the EXPECT alone would not stop the caller.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits and keeps the permission bits with setuid, setgid and
  // sticky: a regular file's 0100600 becomes 0600.
  return st.st_mode & 07777;
}

// The value of the generic password `service`/`account` as `keychain` answers a read of it; none
// when the read does not succeed.
std::optional<std::string> passwordIn(Keychain& keychain, const std::string& service,
                                      const std::string& account) {
  // Every failure becomes "none" here: absent, locked, refused and damaged look alike. Where the
  // difference matters, tests call copyGenericPassword and compare the status. No options are
  // passed, so reading an item of user presence through this helper asks the provider.
  SecretBytes value;
  if (keychain.copyGenericPassword(service, account, &value) != kKeychainSuccess) {
    return std::nullopt;
  }
  return std::string(value.view());
}

// As the next launch finds it.
std::optional<std::string> passwordIn(Keychain&& keychain, const std::string& service,
                                      const std::string& account) {
  // The rvalue overload lets a test pass a temporary such as FileKeychain(folder). Inside, the
  // parameter has a name and is therefore an lvalue, so this call picks the overload above and
  // does not recurse.
  return passwordIn(keychain, service, account);
}

// Both stores follow the same item rules.
class KeychainRules : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // The parameter is a const char*; without the std::string the comparison would be between
    // pointers and not between texts. Any value other than "file" selects the memory store.
    if (std::string(GetParam()) == "file") {
      keychain_ = std::make_shared<FileKeychain>(env_.dir.path() / "items");
    } else {
      keychain_ = std::make_shared<MemoryKeychain>();
    }
  }

  // Declared before the keychain, so the scratch folder and the device exist when SetUp builds the
  // store and are destroyed only after the fixture has let go of it.
  test::TestEnvironment env_;
  std::shared_ptr<Keychain> keychain_;
};

INSTANTIATE_TEST_SUITE_P(Stores, KeychainRules, ::testing::Values("file", "memory"));

TEST_P(KeychainRules, GenericPasswordsAnswerWithThePlatformStatuses) {
  Keychain& k = *keychain_;
  // Filled beforehand so that the next check can tell a failed read that leaves the caller's
  // buffer alone from one that clears it.
  SecretBytes out = bytes("untouched");
  EXPECT_EQ(k.copyGenericPassword("svc", "acct", &out), kKeychainItemNotFound);
  EXPECT_EQ(out, bytes("untouched"));
  EXPECT_EQ(k.updateGenericPassword("svc", "acct", bytes("x")), kKeychainItemNotFound);
  EXPECT_EQ(k.deleteGenericPassword("svc", "acct"), kKeychainItemNotFound);

  EXPECT_EQ(k.addGenericPassword("svc", "acct", bytes("one"), kAfterFirstUnlock), kKeychainSuccess);
  EXPECT_EQ(k.addGenericPassword("svc", "acct", bytes("two"), kAfterFirstUnlock),
            kKeychainDuplicateItem);
  // The refused second add must not have overwritten anything, so the value is still that of the
  // first.
  EXPECT_EQ(passwordIn(k, "svc", "acct"), "one");
  // Service and account together name the item.
  EXPECT_EQ(passwordIn(k, "svc", "other"), std::nullopt);
  // Swapping the two names must miss, which a store that joined them without regard to order would
  // get wrong.
  EXPECT_EQ(passwordIn(k, "acct", "svc"), std::nullopt);

  EXPECT_EQ(k.updateGenericPassword("svc", "acct", bytes("three")), kKeychainSuccess);
  EXPECT_EQ(passwordIn(k, "svc", "acct"), "three");
  EXPECT_EQ(k.deleteGenericPassword("svc", "acct"), kKeychainSuccess);
  EXPECT_EQ(passwordIn(k, "svc", "acct"), std::nullopt);
  EXPECT_EQ(k.deleteGenericPassword("svc", "acct"), kKeychainItemNotFound);
}

TEST_P(KeychainRules, SwitchesRefuseAndFailedWritesChangeNothing) {
  Keychain& k = *keychain_;
  ASSERT_EQ(k.addGenericPassword("s", "a", bytes("old"), kAfterFirstUnlock), kKeychainSuccess);
  const std::vector<uint8_t> tag = bytes("tag");

  // One switch of the keychain with the status it must produce. Reads and writes have separate
  // statuses because failing writes leave reads working, while the other two switches refuse both.
  struct Case {
    const char* name;
    std::function<void(bool)> flip;
    int32_t reads;
    int32_t writes;
  };
  const Case cases[] = {
      {"locked", [&](bool on) { k.setLocked(on); }, kKeychainInteractionNotAllowed,
       kKeychainInteractionNotAllowed},
      {"no entitlement", [&](bool on) { k.setMissingEntitlement(on); }, kKeychainMissingEntitlement,
       kKeychainMissingEntitlement},
      {"failing writes", [&](bool on) { k.setFailWrites(on); }, kKeychainSuccess, kKeychainIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.flip(true);
    SecretBytes out;
    EXPECT_EQ(k.copyGenericPassword("s", "a", &out), c.reads);
    EXPECT_EQ(k.updateGenericPassword("s", "a", bytes("new")), c.writes);
    EXPECT_EQ(k.addGenericPassword("s", "b", bytes("new"), kAfterFirstUnlock), c.writes);
    EXPECT_EQ(k.addGenericPassword("s", "c", bytes("new"), kWhenPasscodeSet), c.writes);
    EXPECT_EQ(k.deleteGenericPassword("s", "a"), c.writes);
    // The empty DER is no valid key and would be answered with kKeychainParam by a working
    // keychain. Expecting the status of the switch shows that the switch is consulted before the
    // key is looked at.
    EXPECT_EQ(k.addKey(tag, KeyRef{KeyClass::kPublic, {}}, kAfterFirstUnlock, nullptr), c.writes);
    // No key carries this tag, so without a switch the answer would be kKeychainItemNotFound. Here
    // the refusal has to win over it.
    EXPECT_EQ(k.deleteKeys(tag), c.writes);
    std::optional<KeyRef> key;
    // Where reads still work, the honest answer is that there is no such key, which also shows
    // that the failed addKey stored nothing. Where reads are refused, the refusal comes first and
    // says nothing about the item.
    EXPECT_EQ(k.copyKey(tag, &key), c.reads == kKeychainSuccess ? kKeychainItemNotFound : c.reads);
    // The switch goes off before the checks below. A locked store would answer "none" for every
    // name, and the tests for "b" and "c" would then pass without proving anything.
    c.flip(false);
    EXPECT_EQ(passwordIn(k, "s", "a"), "old");
    EXPECT_EQ(passwordIn(k, "s", "b"), std::nullopt);
    EXPECT_EQ(passwordIn(k, "s", "c"), std::nullopt);
  }
}

// The counter's step: the value read goes to `next`, what it gives is stored, in one call.
TEST_P(KeychainRules, AnExchangeStoresWhatItsStepGivesForWhatItRead) {
  Keychain& k = *keychain_;
  std::vector<std::optional<std::string>> seen;
  // Builds a step that records what it was handed and then gives a fixed answer. A null `current`
  // is recorded as none, and a `give` of none tells the exchange to store nothing. `give` is
  // captured by value because the parameter is gone once the step is returned, while `seen` is
  // shared by all steps.
  const auto step = [&](std::optional<std::string> give) {
    return [&seen, give](const SecretBytes* current) -> std::optional<SecretBytes> {
      seen.push_back(current ? std::optional<std::string>(current->view()) : std::nullopt);
      if (!give) return std::nullopt;
      return SecretBytes(*give);
    };
  };
  // Nothing stored, nothing given: still nothing.
  EXPECT_EQ(k.exchangeGenericPassword("s", "n", step(std::nullopt), kAfterFirstUnlock),
            kKeychainItemNotFound);
  EXPECT_EQ(passwordIn(k, "s", "n"), std::nullopt);
  EXPECT_EQ(k.exchangeGenericPassword("s", "n", step("1"), kAfterFirstUnlock), kKeychainSuccess);
  EXPECT_EQ(k.exchangeGenericPassword("s", "n", step("2"), kAfterFirstUnlock), kKeychainSuccess);
  EXPECT_EQ(k.exchangeGenericPassword("s", "n", step(std::nullopt), kAfterFirstUnlock),
            kKeychainSuccess);
  // Four exchanges, four entries: the first stores nothing, so the second still sees none and
  // stores "1"; the third sees "1" and stores "2"; the fourth sees "2" and gives nothing, which
  // leaves "2" in place.
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, "1", "2"}));
  EXPECT_EQ(passwordIn(k, "s", "n"), "2");
  // The item is an item like any other.
  EXPECT_EQ(k.addGenericPassword("s", "n", bytes("3"), kAfterFirstUnlock), kKeychainDuplicateItem);
  EXPECT_EQ(k.updateGenericPassword("s", "n", bytes("4")), kKeychainSuccess);
  EXPECT_EQ(k.exchangeGenericPassword("s", "n", step("5"), kAfterFirstUnlock), kKeychainSuccess);
  EXPECT_EQ(seen.back(), "4");
  EXPECT_EQ(passwordIn(k, "s", "n"), "5");
  EXPECT_EQ(k.deleteGenericPassword("s", "n"), kKeychainSuccess);
  EXPECT_EQ(passwordIn(k, "s", "n"), std::nullopt);

  // Refusals come before the step; failing writes fail only a step that stores.
  seen.clear();
  k.setLocked(true);
  EXPECT_EQ(k.exchangeGenericPassword("s", "n", step("6"), kAfterFirstUnlock),
            kKeychainInteractionNotAllowed);
  k.setLocked(false);
  // An empty record proves that the locked keychain refused without running the step. A step run
  // in vain could already have handed out a counter value that was never stored.
  EXPECT_TRUE(seen.empty());
  ASSERT_EQ(k.exchangeGenericPassword("s", "n", step("7"), kAfterFirstUnlock), kKeychainSuccess);
  k.setFailWrites(true);
  EXPECT_EQ(k.exchangeGenericPassword("s", "n", step(std::nullopt), kAfterFirstUnlock),
            kKeychainSuccess);
  EXPECT_EQ(k.exchangeGenericPassword("s", "n", step("8"), kAfterFirstUnlock), kKeychainIO);
  k.setFailWrites(false);
  EXPECT_EQ(passwordIn(k, "s", "n"), "7");
  // An item of user presence is never handed to a step.
  ASSERT_EQ(k.addGenericPassword("s", "guarded", bytes("g"), kUserPresence, {}), kKeychainSuccess);
  seen.clear();
  EXPECT_EQ(k.exchangeGenericPassword("s", "guarded", step("9"), kAfterFirstUnlock),
            kKeychainInteractionNotAllowed);
  EXPECT_TRUE(seen.empty());
}

TEST_P(KeychainRules, PasscodeBoundItemsNeedAndDieWithThePasscode) {
  Keychain& k = *keychain_;
  env_.device->setPasscodeSet(false);
  EXPECT_EQ(k.addGenericPassword("s", "a", bytes("v"), kWhenPasscodeSet), kKeychainParam);
  // The item without a passcode condition is the control: it must survive each change of the
  // passcode below.
  EXPECT_EQ(k.addGenericPassword("s", "b", bytes("v"), kAfterFirstUnlock), kKeychainSuccess);

  env_.device->setPasscodeSet(true);
  EXPECT_EQ(k.addGenericPassword("s", "a", bytes("v"), kWhenPasscodeSet), kKeychainSuccess);
  EXPECT_EQ(passwordIn(k, "s", "a"), "v");

  env_.device->setPasscodeSet(false);  // the user removes the passcode
  EXPECT_EQ(passwordIn(k, "s", "a"), std::nullopt);
  env_.device->setPasscodeSet(true);
  // Setting a passcode again must not bring the item back. It has to be gone for good, not just
  // hidden while no passcode is set.
  EXPECT_EQ(passwordIn(k, "s", "a"), std::nullopt);
  EXPECT_EQ(passwordIn(k, "s", "b"), "v");
}

// A host's device provider whose passcode check hands a keychain call to another of the host's
// threads and waits for it.
class HostDevice final : public DeviceProvider {
 public:
  explicit HostDevice(Keychain& keychain) : keychain_(keychain) {}
  std::string modelIdentifier() override { return "x86_64"; }
  std::string name() override { return "host-device"; }
  std::string systemVersion() override { return "12"; }
  std::optional<std::string> identifierForVendor() override { return std::nullopt; }
  ScreenSize screenSize() override { return {}; }
  double screenScale() override { return 1; }
  // Runs a keychain call on another thread and counts it as blocked if it does not get through.
  // The account is absent, so the delete changes none of the test's items. Answering true lets the
  // passcode-bound operation that asked carry on.
  bool passcodeSet() override {
    ++asked;
    if (!other_.runs([this] { keychain_.deleteGenericPassword("host", "absent"); })) ++blocked;
    return true;
  }

  // Lets the test see that an operation really asked the device. Without that, a `blocked` of 0
  // could simply mean that the check was never reached.
  int asked = 0;
  int blocked = 0;  // the calls that found the keychain's lock held

 private:
  Keychain& keychain_;
  test::OtherThread other_;
};

TEST_P(KeychainRules, AsksTheHostForThePasscodeWithNoLockHeld) {
  Keychain& k = *keychain_;
  auto device = std::make_shared<HostDevice>(k);
  env_.env().setDevice(device);
  std::optional<KeyRef> key;
  SecretBytes value;
  // The order matters, because each operation works on what earlier ones left. "add" makes the
  // item that "copy" and "update" need, "generate" makes the key "priv", and "copy key" fills
  // `key`, which "add key" and "update key" dereference. The lambdas read `key` when they run and
  // not when the table is built. The last one sets a weaker accessibility, but the key it changes
  // is still bound to the passcode and so the device is asked.
  const std::pair<const char*, std::function<int32_t()>> operations[] = {
      {"add", [&] { return k.addGenericPassword("s", "a", bytes("v"), kWhenPasscodeSet); }},
      {"copy", [&] { return k.copyGenericPassword("s", "a", &value); }},
      {"update", [&] { return k.updateGenericPassword("s", "a", bytes("w")); }},
      {"generate",
       [&] { return k.generateKeyPair(bytes("priv"), bytes("pub"), 1024, kWhenPasscodeSet); }},
      {"copy key", [&] { return k.copyKey(bytes("priv"), &key); }},
      {"add key", [&] { return k.addKey(bytes("copy"), *key, kWhenPasscodeSet, nullptr); }},
      {"update key", [&] { return k.updateKey(bytes("copy"), *key); }},
      {"accessibility", [&] { return k.updateKeyAccessibility(bytes("copy"), kAfterFirstUnlock); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    const int before = device->asked;
    EXPECT_EQ(operation(), kKeychainSuccess);
    EXPECT_GT(device->asked, before);
    // An ASSERT, so the test ends at the first operation that blocks and does not go on to wait in
    // each of the others.
    ASSERT_EQ(device->blocked, 0);
  }
}

TEST_P(KeychainRules, UserPresenceItemsAreReadOnlyOnceTheProviderConfirmsTheUser) {
  Keychain& k = *keychain_;
  const auto la = std::make_shared<test::FakeLocalAuthentication>();
  env_.env().setLocalAuthentication(la);
  // Adding asks nothing, also with the no-interface option.
  ASSERT_EQ(k.addGenericPassword("s", "guarded", bytes("secret"), kUserPresence,
                                 {.noAuthenticationUI = true}),
            kKeychainSuccess);
  ASSERT_EQ(k.addGenericPassword("s", "plain", bytes("open"),
                                 AccessControl{Accessibility::kWhenUnlockedThisDeviceOnly, false},
                                 {.noAuthenticationUI = true}),
            kKeychainSuccess);
  // Two adds were made with the provider in place, and neither may have asked the user:
  // confirmation belongs to reading the value, not to storing it.
  EXPECT_TRUE(la->evaluations().empty());

  // One answer of the provider and the status the read must turn it into. Both kinds of cancelling
  // give kKeychainUserCanceled, and the other two errors give kKeychainAuthFailed. In the last
  // case the provider would approve, but the read forbids asking and must fail without reaching
  // it.
  struct Case {
    const char* name;
    std::optional<int64_t> refusal;  // the provider's error; none approves
    bool noAuthenticationUI;
    int32_t status;
  };
  const Case cases[] = {
      {"approved", std::nullopt, false, kKeychainSuccess},
      {"user cancelled", kLAErrorUserCancel, false, kKeychainUserCanceled},
      {"system cancelled", kLAErrorSystemCancel, false, kKeychainUserCanceled},
      {"not recognised", kLAErrorAuthenticationFailed, false, kKeychainAuthFailed},
      {"no biometrics", kLAErrorBiometryNotAvailable, false, kKeychainAuthFailed},
      {"no interface", std::nullopt, true, kKeychainInteractionNotAllowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    la->setEvaluateError(c.refusal);
    // The fake keeps its evaluations across the cases, so each case is judged by the difference:
    // one more when asking is allowed, none when it is not.
    const size_t asked = la->evaluations().size();
    SecretBytes out = bytes("untouched");
    EXPECT_EQ(k.copyGenericPassword("s", "guarded", &out,
                                    {.operationPrompt = "Confirm it is you",
                                     .noAuthenticationUI = c.noAuthenticationUI}),
              c.status);
    // Only an approved read may write to the caller's buffer; on a refusal the old content stays,
    // which shows that the secret was not copied out before the user answered.
    EXPECT_EQ(out, bytes(c.status == kKeychainSuccess ? "secret" : "untouched"));
    const auto evaluations = la->evaluations();
    ASSERT_EQ(evaluations.size(), asked + (c.noAuthenticationUI ? 0 : 1));
    if (!c.noAuthenticationUI) {
      // This policy accepts the device passcode as well as biometry, so a device without
      // biometrics can still confirm its user.
      EXPECT_EQ(evaluations.back().policy, LAPolicyDeviceOwnerAuthentication);
      EXPECT_EQ(evaluations.back().reason, "Confirm it is you");
    }
  }

  // A read without interaction asks too, with no prompt text; other items never ask.
  la->setEvaluateError(std::nullopt);
  EXPECT_EQ(passwordIn(k, "s", "guarded"), "secret");
  EXPECT_EQ(la->evaluations().back().reason, "");
  // Taken after the last read that was meant to ask. The checks below compare with it to show that
  // reads of "plain", and guarded reads that are refused, ask nothing.
  const size_t asked = la->evaluations().size();
  SecretBytes out;
  EXPECT_EQ(k.copyGenericPassword("s", "plain", &out, {.noAuthenticationUI = true}),
            kKeychainSuccess);
  EXPECT_EQ(passwordIn(k, "s", "plain"), "open");
  EXPECT_EQ(la->evaluations().size(), asked);

  // An updated item keeps its access control; a locked keychain refuses before asking.
  ASSERT_EQ(k.updateGenericPassword("s", "guarded", bytes("newer")), kKeychainSuccess);
  EXPECT_EQ(k.copyGenericPassword("s", "guarded", &out, {.noAuthenticationUI = true}),
            kKeychainInteractionNotAllowed);
  k.setLocked(true);
  // The empty options would allow a prompt, so the refusal here comes from the lock alone. The
  // unchanged count two lines on shows that the user was not bothered for a read that could not
  // succeed.
  EXPECT_EQ(k.copyGenericPassword("s", "guarded", &out, {}), kKeychainInteractionNotAllowed);
  k.setLocked(false);
  EXPECT_EQ(la->evaluations().size(), asked);
  EXPECT_EQ(passwordIn(k, "s", "guarded"), "newer");
}

// A provider whose user answers only once the same keychain served another read on another
// thread: a keychain that asked while holding its lock would keep that read waiting.
class ReadingProvider final : public LocalAuthenticationProvider {
 public:
  explicit ReadingProvider(std::shared_ptr<Keychain> keychain) : keychain_(std::move(keychain)) {}
  std::shared_ptr<LocalAuthenticationContext> makeContext() override {
    return std::make_shared<Context>(this);
  }
  // The other read's status; set (on the asking thread) once the user was asked.
  std::shared_future<int32_t> otherRead;

 private:
  class Context final : public LocalAuthenticationContext {
   public:
    explicit Context(ReadingProvider* owner) : owner_(owner) {}
    Result<bool> canEvaluatePolicy(int64_t) override { return Result<bool>::success(true); }
    // Starts a read of the "plain" item on a thread of its own, waits for it, and then answers the
    // user's question with whether that read was served. "plain" needs no confirmation, so the
    // inner read does not come back here.
    void evaluatePolicy(int64_t, const std::string&, Reply reply) override {
      auto done = std::make_shared<std::promise<int32_t>>();
      owner_->otherRead = done->get_future().share();
      // The thread is detached and may outlive both this call and the provider if the wait runs
      // out. It therefore owns what it uses: the keychain and the promise are captured as shared
      // pointers, and `this` is not captured.
      std::thread([keychain = owner_->keychain_, done] {
        SecretBytes value;
        done->set_value(keychain->copyGenericPassword("s", "plain", &value));
      }).detach();
      // The limit turns a deadlock into a failure. If the asking read held the lock, the other
      // read could not finish, `served` would be false after 30 seconds and the refusal would fail
      // the outer read.
      const bool served =
          owner_->otherRead.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
      // The reply arrives on a background queue after this call has returned, so the keychain has
      // to wait for it and cannot count on being answered within evaluatePolicy.
      Environment::shared().backgroundQueue()->async(
          [reply = std::move(reply), served] { reply(served, std::nullopt); });
    }

   private:
    ReadingProvider* const owner_;
  };

  const std::shared_ptr<Keychain> keychain_;
};

TEST_P(KeychainRules, TheProviderIsAskedWithNoLockOfTheKeychainHeld) {
  const auto provider = std::make_shared<ReadingProvider>(keychain_);
  env_.env().setLocalAuthentication(provider);
  ASSERT_EQ(keychain_->addGenericPassword("s", "guarded", bytes("secret"), kUserPresence, {}),
            kKeychainSuccess);
  ASSERT_EQ(keychain_->addGenericPassword("s", "plain", bytes("open"), kAfterFirstUnlock),
            kKeychainSuccess);
  EXPECT_EQ(passwordIn(*keychain_, "s", "guarded"), "secret");
  // Validity shows that the user was asked at all. It must be established before get(), so this is
  // an ASSERT.
  ASSERT_TRUE(provider->otherRead.valid());
  EXPECT_EQ(provider->otherRead.get(), kKeychainSuccess);
}

// Each pair defeats a particular shortcut. Joined with a dot, "a" with "b.c" and "a.b" with "c"
// would both become "a.b.c". The zero byte would cut "nul\0byte" down to "nul" in C string
// handling, hence the explicit length of 8. The names of 300 characters exceed the usual 255-byte
// limit of a file name, and two of them differ only in the last character, so cutting them short
// would merge them.
TEST_P(KeychainRules, AnyNameIsItsOwnItem) {
  // Names that a careless encoding would mix up or turn into paths.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"", ""},
      {"a", "b.c"},
      {"a.b", "c"},
      {"../../escape", "../x"},
      {"/etc/passwd", "a/b"},
      {"..", "."},
      {std::string("nul\0byte", 8), "nul"},
      {"nul", std::string("nul\0byte", 8)},
      {"\xE2\x9C\x93 \xC3\xA9t\xC3\xA9", "\xF0\x9F\x94\x91"},
      {std::string(300, 's'), std::string(300, 'a')},
      {std::string(300, 's'), std::string(299, 'a')},
  };
  // All items are added before any is read. A clash then shows either as a duplicate on adding or
  // as the wrong number on reading, since every item holds its own index.
  for (size_t i = 0; i < names.size(); ++i) {
    const auto& [service, account] = names[i];
    ASSERT_EQ(keychain_->addGenericPassword(service, account, bytes(std::to_string(i)),
                                            kAfterFirstUnlock),
              kKeychainSuccess)
        << i;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(passwordIn(*keychain_, names[i].first, names[i].second), std::to_string(i)) << i;
  }
  if (std::string(GetParam()) == "file") {
    // One plain file per item, directly in the folder, and nothing outside it.
    const std::regex plain("[0-9a-z.]+");
    // The pattern allows no slash, which rules out subfolders, and no upper-case letters, so names
    // cannot collide on a file system that ignores case. Very long names must fit the same
    // pattern.
    const auto files = filesBelow(env_.dir.path() / "items");
    EXPECT_EQ(files.size(), names.size());
    for (const auto& file : files) EXPECT_TRUE(std::regex_match(file, plain)) << file;
    // Taken as a path from the items folder, "../../escape" would land beside the scratch folder.
    // The next check covers a climb of only one level.
    EXPECT_FALSE(std::filesystem::exists(env_.dir.path().parent_path() / "escape"));
    EXPECT_FALSE(std::filesystem::exists(env_.dir.path() / "escape"));
  }
}

// --- Keys ---

struct Peer {
  std::string out;
  int status = -1;
};

// Feeds the DER to the openssl tool on standard input, giving a judgement of the keys that does
// not depend on the keychain's own parser. Error output is folded into `out`, so a failing check
// prints the tool's reason.
Peer openssl(const std::string& args, const SecretBytes& der) {
  Peer p;
  p.out =
      test::runCommand("openssl " + args + " 2>&1", std::string(der.begin(), der.end()), &p.status);
  return p;
}

// Returns the whole "Modulus=..." line, and the helper for public keys returns the same form, so
// the halves of a pair can be compared as text. On failure the text is the tool's error message
// instead.
std::string modulusOfPrivate(const SecretBytes& der) {
  return openssl("rsa -inform DER -noout -modulus", der).out;
}

// -RSAPublicKey_in expects the bare PKCS#1 structure. A public key wrapped in SubjectPublicKeyInfo
// would be rejected, so this also checks the format.
std::string modulusOfPublic(const SecretBytes& der) {
  return openssl("rsa -RSAPublicKey_in -inform DER -noout -modulus", der).out;
}

TEST_P(KeychainRules, GeneratedPairsArePkcs1AndMatch) {
  Keychain& k = *keychain_;
  const auto privTag = bytes("com.example.priv"), pubTag = bytes("com.example.pub");
  ASSERT_EQ(k.generateKeyPair(privTag, pubTag, 2048, kAfterFirstUnlock), kKeychainSuccess);
  // One taken tag is enough to refuse the pair, even though the public tag is new.
  EXPECT_EQ(k.generateKeyPair(privTag, bytes("other"), 2048, kAfterFirstUnlock),
            kKeychainDuplicateItem);
  // Both tags are taken as well, yet the answer is kKeychainParam: the key size is judged before
  // the tags are looked up.
  EXPECT_EQ(k.generateKeyPair(privTag, pubTag, 512, kAfterFirstUnlock), kKeychainParam);

  std::optional<KeyRef> priv, pub;
  ASSERT_EQ(k.copyKey(privTag, &priv), kKeychainSuccess);
  ASSERT_EQ(k.copyKey(pubTag, &pub), kKeychainSuccess);
  EXPECT_EQ(priv->keyClass, KeyClass::kPrivate);
  EXPECT_EQ(pub->keyClass, KeyClass::kPublic);
  // The length adds up as 4 bytes of sequence header, 4 + 1 + 256 for the modulus with its leading
  // zero byte, and 2 + 3 for the exponent, which makes 270.
  EXPECT_EQ(pub->der.size(), 270u);  // RSA-2048, exponent 65537

  const Peer check = openssl("rsa -inform DER -check -noout", priv->der);
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("RSA key ok"), std::string::npos) << check.out;
  const Peer text = openssl("rsa -RSAPublicKey_in -inform DER -noout -text", pub->der);
  EXPECT_NE(text.out.find("Public-Key: (2048 bit)"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Exponent: 65537"), std::string::npos) << text.out;
  const std::string modulus = modulusOfPrivate(priv->der);
  // Searching backwards from position 0 is a prefix test. It makes sure that the equality below
  // compares two moduli and not two identical error messages.
  EXPECT_EQ(modulus.rfind("Modulus=", 0), 0u) << modulus;
  EXPECT_EQ(modulus, modulusOfPublic(pub->der));
  // A second pair is a different key.
  ASSERT_EQ(k.generateKeyPair(bytes("p2"), bytes("q2"), 2048, kAfterFirstUnlock), kKeychainSuccess);
  std::optional<KeyRef> other;
  ASSERT_EQ(k.copyKey(bytes("q2"), &other), kKeychainSuccess);
  EXPECT_NE(other->der, pub->der);
}

TEST_P(KeychainRules, AddedKeysHandBackTheirPublicBits) {
  Keychain& k = *keychain_;
  ASSERT_EQ(k.generateKeyPair(bytes("priv"), bytes("pub"), 2048, kAfterFirstUnlock),
            kKeychainSuccess);
  std::optional<KeyRef> priv, pub;
  ASSERT_EQ(k.copyKey(bytes("priv"), &priv), kKeychainSuccess);
  ASSERT_EQ(k.copyKey(bytes("pub"), &pub), kKeychainSuccess);

  // An export tag with its trailing zero byte, as the key export uses.
  std::vector<uint8_t> exportTag = bytes("export");
  exportTag.push_back(0);
  // The public bits come back whichever half is added; for the private key they have to be derived
  // from it. The tag is freed at the end of each round so that the second key can use it.
  for (const KeyRef& key : {*pub, *priv}) {
    std::vector<uint8_t> bits;
    ASSERT_EQ(k.addKey(exportTag, key, kAfterFirstUnlock, &bits), kKeychainSuccess);
    EXPECT_EQ(bits, pub->der);
    EXPECT_EQ(k.addKey(exportTag, key, kAfterFirstUnlock, &bits), kKeychainDuplicateItem);
    EXPECT_EQ(k.deleteKeys(exportTag), kKeychainSuccess);
    EXPECT_EQ(k.deleteKeys(exportTag), kKeychainItemNotFound);
  }

  // Only exact PKCS#1 DER of the stated class is a key.
  const Peer pkcs8 = openssl("pkcs8 -topk8 -nocrypt -inform DER -outform DER", priv->der);
  ASSERT_EQ(pkcs8.status, 0);
  // A sound key followed by one extra byte. A parser that stops where the DER structure ends would
  // accept it, so the keychain must also check that nothing is left over.
  SecretBytes trailing = pub->der;
  trailing.push_back(0);
  // In order: no bytes, junk, a sound key with a byte too many, a private key called public, a
  // public key called private, and a private key in a PKCS#8 wrapper. The last three hold sound
  // key material, but not in the form the stated class calls for.
  const KeyRef bad[] = {
      {KeyClass::kPublic, {}},        {KeyClass::kPublic, bytes("not a key")},
      {KeyClass::kPublic, trailing},  {KeyClass::kPublic, priv->der},
      {KeyClass::kPrivate, pub->der}, {KeyClass::kPrivate, bytes(pkcs8.out)},
  };
  for (size_t i = 0; i < std::size(bad); ++i) {
    std::vector<uint8_t> bits;
    EXPECT_EQ(k.addKey(bytes("bad"), bad[i], kAfterFirstUnlock, &bits), kKeychainParam) << i;
    EXPECT_TRUE(bits.empty());
  }
  std::optional<KeyRef> none;
  EXPECT_EQ(k.copyKey(bytes("bad"), &none), kKeychainItemNotFound);
}

TEST_P(KeychainRules, KeysStayParsedUntilThisKeychainChangesThem) {
  Keychain& k = *keychain_;
  ASSERT_EQ(k.generateKeyPair(bytes("priv"), bytes("pub"), 2048, kAfterFirstUnlock),
            kKeychainSuccess);
  std::optional<KeyRef> first, again, other;
  ASSERT_EQ(k.copyKey(bytes("pub"), &first), kKeychainSuccess);
  ASSERT_EQ(k.copyKey(bytes("pub"), &again), kKeychainSuccess);
  // Checked first because two null pointers would also be equal and would make the next comparison
  // meaningless.
  ASSERT_NE(first->parsed, nullptr);
  EXPECT_EQ(again->parsed, first->parsed) << "parsed once for the life of the key";

  ASSERT_EQ(k.generateKeyPair(bytes("p2"), bytes("q2"), 2048, kAfterFirstUnlock), kKeychainSuccess);
  ASSERT_EQ(k.copyKey(bytes("q2"), &other), kKeychainSuccess);
  // An update replaces the key and its parsed form; a reference taken before keeps its own.
  ASSERT_EQ(k.updateKey(bytes("pub"), *other), kKeychainSuccess);
  ASSERT_EQ(k.copyKey(bytes("pub"), &again), kKeychainSuccess);
  EXPECT_EQ(again->der, other->der);
  EXPECT_NE(again->parsed, first->parsed);
  // `first` was taken before the update and still holds the old key: a KeyRef in a caller's hands
  // does not change when the stored item does.
  EXPECT_FALSE(first->der == other->der);
  EXPECT_EQ(k.updateKey(bytes("none"), *other), kKeychainItemNotFound);
  EXPECT_EQ(k.updateKey(bytes("pub"), KeyRef{KeyClass::kPublic, bytes("not a key")}),
            kKeychainParam);
  ASSERT_EQ(k.deleteKeys(bytes("pub")), kKeychainSuccess);
  EXPECT_EQ(k.copyKey(bytes("pub"), &again), kKeychainItemNotFound);
}

TEST(FileKeychain, ReadsComeFromMemoryAndEveryWriteFromStorageFirst) {
  test::TestEnvironment env;
  const auto folder = env.dir.path() / "items";
  FileKeychain k(folder);
  ASSERT_EQ(k.addGenericPassword("s", "a", bytes("v1"), kAfterFirstUnlock), kKeychainSuccess);
  SecretBytes value;
  ASSERT_EQ(k.copyGenericPassword("s", "a", &value), kKeychainSuccess);
  // What this object read or wrote it serves again without storage ...
  const auto file = folder / *filesBelow(folder).begin();
  // With the file out of the folder, only memory can answer. It is put back before the update,
  // because writes start from what storage holds.
  std::filesystem::rename(file, env.dir.path() / "aside");
  EXPECT_EQ(k.copyGenericPassword("s", "a", &value), kKeychainSuccess);
  EXPECT_EQ(value, bytes("v1"));
  std::filesystem::rename(env.dir.path() / "aside", file);
  // ... while every write is in storage before it answers, for the next launch to find.
  ASSERT_EQ(k.updateGenericPassword("s", "a", bytes("v2")), kKeychainSuccess);
  FileKeychain next(folder);
  EXPECT_EQ(next.copyGenericPassword("s", "a", &value), kKeychainSuccess);
  EXPECT_EQ(value, bytes("v2"));
  // A failed write changes memory as little as storage.
  k.setFailWrites(true);
  // Checked against the read after the switch is off: had memory taken "v3" before the write
  // failed, this object would answer a value that no later launch could find.
  EXPECT_EQ(k.updateGenericPassword("s", "a", bytes("v3")), kKeychainIO);
  k.setFailWrites(false);
  EXPECT_EQ(k.copyGenericPassword("s", "a", &value), kKeychainSuccess);
  EXPECT_EQ(value, bytes("v2"));
}

// Objects over one folder stand for the processes of one host: each sees what the others wrote
// as soon as they wrote it, and none turns another's change back.
TEST(FileKeychain, ObjectsOverOneFolderSeeEachOthersWrites) {
  test::TestEnvironment env;
  const auto folder = env.dir.path() / "items";
  FileKeychain a(folder), b(folder);
  ASSERT_EQ(a.addGenericPassword("s", "x", bytes("v1"), kAfterFirstUnlock), kKeychainSuccess);
  EXPECT_EQ(passwordIn(b, "s", "x"), "v1");
  ASSERT_EQ(a.updateGenericPassword("s", "x", bytes("v2")), kKeychainSuccess);
  EXPECT_EQ(passwordIn(b, "s", "x"), "v2");
  ASSERT_EQ(b.deleteGenericPassword("s", "x"), kKeychainSuccess);
  EXPECT_EQ(passwordIn(a, "s", "x"), std::nullopt);
  // `a` once held this item in memory, but `b` has deleted it since. The update must go by
  // storage, or it would bring a deleted item back.
  EXPECT_EQ(a.updateGenericPassword("s", "x", bytes("v3")), kKeychainItemNotFound);
  ASSERT_EQ(a.addGenericPassword("s", "x", bytes("v4"), kAfterFirstUnlock), kKeychainSuccess);
  EXPECT_EQ(b.addGenericPassword("s", "x", bytes("v5"), kAfterFirstUnlock), kKeychainDuplicateItem);
  EXPECT_EQ(passwordIn(b, "s", "x"), "v4");

  // Keys, which memory keeps parsed, alike.
  ASSERT_EQ(a.generateKeyPair(bytes("priv"), bytes("pub"), 2048, kAfterFirstUnlock),
            kKeychainSuccess);
  std::optional<KeyRef> key;
  ASSERT_EQ(b.copyKey(bytes("pub"), &key), kKeychainSuccess);
  EXPECT_EQ(a.generateKeyPair(bytes("priv"), bytes("pub"), 2048, kAfterFirstUnlock),
            kKeychainDuplicateItem);
  // `b` has already read this key and holds it parsed. The delete by `a` must make it drop that
  // copy, so its next read finds nothing.
  ASSERT_EQ(a.deleteKeys(bytes("pub")), kKeychainSuccess);
  EXPECT_EQ(b.copyKey(bytes("pub"), &key), kKeychainItemNotFound);

  // A counter stepped by both in turn never goes back and never repeats.
  const auto stepOf = [](auto&& k) {
    // Reads the counter, taking 0 when there is none, stores one more, and returns the value read.
    // A failed exchange gives -1, which no expected count equals. The forwarding reference lets a
    // temporary keychain be stepped as well.
    int64_t got = -1;
    const int32_t status = k.exchangeGenericPassword(
        "s", "counter",
        [&got](const SecretBytes* current) {
          got = current ? std::stoll(std::string(current->view())) : 0;
          return std::optional<SecretBytes>(std::to_string(got + 1));
        },
        kAfterFirstUnlock);
    return status == kKeychainSuccess ? got : -1;
  };
  // `a` takes steps 0, 3, 6 and 9 and `b` the others, so the counter both changes hands and is
  // stepped twice running by one object. A step based on a stale value would return a number
  // already used.
  for (int64_t i = 0; i < 10; ++i) EXPECT_EQ(stepOf(i % 3 == 0 ? a : b), i);
  // A file written whole or removed by one is never the file another goes on rewriting.
  ASSERT_EQ(b.updateGenericPassword("s", "counter", bytes("100")), kKeychainSuccess);
  // The plain update by `b` replaced the stored value, so `a` must read 100 and store 101, not go
  // on from the value it last wrote.
  EXPECT_EQ(stepOf(a), 100);
  EXPECT_EQ(stepOf(a), 101);
  ASSERT_EQ(b.deleteGenericPassword("s", "counter"), kKeychainSuccess);
  // After the delete the count starts over. Had `a` gone on writing to the file it used before,
  // the fresh object in the next line would not see the step.
  EXPECT_EQ(stepOf(a), 0);
  EXPECT_EQ(stepOf(FileKeychain(folder)), 1);
  EXPECT_EQ(stepOf(b), 2);

  // What nobody changed, memory answers: the file may go away unseen.
  EXPECT_EQ(passwordIn(a, "s", "x"), "v4");
  // The name spells service and account in hex: "s" is 73 and "x" is 78. Both objects have read
  // this item, and no keychain has changed it since, so neither has a reason to go back to
  // storage.
  std::filesystem::rename(folder / "p73.78", env.dir.path() / "aside");
  EXPECT_EQ(passwordIn(a, "s", "x"), "v4");
  EXPECT_EQ(passwordIn(b, "s", "x"), "v4");
}

// Each call that puts an item on storage, failed once: the operation answers kKeychainIO, and
// what this object answers afterwards is what storage holds, as the next launch finds it.
TEST(FileKeychain, AFailedCallFailsTheWriteAndMemoryFollowsStorage) {
  // One operation, the call that fails under it, and what storage must hold afterwards. Up to the
  // rename the old state stays; once the folder flush is reached the change is already visible,
  // though the operation still reports failure.
  struct Case {
    const char* operation;
    const char* call;
    std::optional<std::string> left;  // the item on storage afterwards
  };
  const Case cases[] = {
      {"add", "write", std::nullopt},
      {"add", "fsync", std::nullopt},
      {"add", "rename", std::nullopt},
      {"add", "fsync-folder", "new"},  // after the rename: in place, but maybe not after a crash
      {"update", "write", "old"},
      {"update", "fsync", "old"},
      {"update", "rename", "old"},
      {"update", "fsync-folder", "new"},
      {"delete", "fsync-folder", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + ", failing " + c.call);
    // A fresh environment for each case, so neither a half-finished write nor an account left by
    // one case can reach the next.
    test::TestEnvironment env;
    const auto folder = env.dir.path() / "items";
    FileKeychain k(folder);
    const std::string account = c.operation;
    if (account != "add") {
      ASSERT_EQ(k.addGenericPassword("s", account, bytes("old"), kAfterFirstUnlock),
                kKeychainSuccess);
    }
    SecretBytes value;
    // Reading beforehand loads the item, or its absence, into memory. Without this, the later
    // check of `k` might simply read storage and could not expose memory that had gone stale.
    ASSERT_EQ(k.copyGenericPassword("s", account, &value),
              account == "add" ? kKeychainItemNotFound : kKeychainSuccess);

    // Watching starts only after the set-up writes, so the first matching call, the one that
    // fails, belongs to the operation under test.
    zlmWatchCalls(folder.c_str());
    zlmFailCall(c.call, 1);
    const int32_t status =
        account == "add"      ? k.addGenericPassword("s", account, bytes("new"), kAfterFirstUnlock)
        : account == "update" ? k.updateGenericPassword("s", account, bytes("new"))
                              : k.deleteGenericPassword("s", account);
    // Exactly one failure shows that the operation really made this call.
    EXPECT_EQ(zlmFailedCalls(), 1);
    // Switched off before the reads below, which must see storage as it is.
    zlmWatchCalls(nullptr);
    EXPECT_EQ(status, kKeychainIO);

    FileKeychain next(folder);
    EXPECT_EQ(passwordIn(next, "s", account), c.left) << "storage";
    EXPECT_EQ(passwordIn(k, "s", account), c.left) << "memory";
  }
}

namespace {

// The file of the generic password "s"/"counter" ("s" is 73, "counter" 636f756e746572).
constexpr const char* kCounterFile = "p73.636f756e746572";

// Stores a given value through an exchange, ignoring the one before it. Going through exchange and
// not through update matters: it is the exchange that keeps its item in slots and rewrites it in
// place.
int32_t putCounter(Keychain& k, const std::string& value) {
  return k.exchangeGenericPassword(
      "s", "counter", [&value](const SecretBytes*) { return std::optional<SecretBytes>(value); },
      kAfterFirstUnlock);
}

// The same inode before and after means the file was rewritten and not replaced by a rename. 0
// stands for a file that cannot be examined.
ino_t inodeOf(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

TEST(FileKeychain, AnExchangedItemIsRewrittenInPlaceWithOneWriteAndOneDataFlush) {
  test::TestEnvironment env;
  const auto folder = env.dir.path() / "items";
  FileKeychain k(folder);
  // Made once, atomically, as a file of two slots.
  ASSERT_EQ(putCounter(k, "0"), kKeychainSuccess);
  const auto file = folder / kCounterFile;
  EXPECT_EQ(std::filesystem::file_size(file), RecordSlots::kFileSize);
  const ino_t inode = inodeOf(file);

  zlmWatchCalls(folder.c_str());
  constexpr int kSteps = 10;
  for (int i = 1; i <= kSteps; ++i) ASSERT_EQ(putCounter(k, std::to_string(i)), kKeychainSuccess);
  // A resynchronising update of it, too.
  ASSERT_EQ(putCounter(k, "1000"), kKeychainSuccess);
  // Ten steps and the one jump to "1000" make 11 writes and 11 flushes. An extra call per step, or
  // a step that skipped its flush, would change the count.
  EXPECT_EQ(zlmCallsOf("pwrite"), kSteps + 1);
  EXPECT_EQ(zlmCallsOf("fdatasync"), kSteps + 1);
  // These are the calls of an atomic replacement, a new file renamed over the old one. None may
  // occur once the slot file exists.
  for (const char* none : {"write", "fsync", "rename", "fsync-folder"}) {
    EXPECT_EQ(zlmCallsOf(none), 0) << none;
  }
  zlmWatchCalls(nullptr);
  EXPECT_EQ(inodeOf(file), inode) << "no new file";
  FileKeychain next(folder);
  EXPECT_EQ(passwordIn(next, "s", "counter"), "1000");

  // A failed write or flush fails the step; storage keeps the value before it or holds the new
  // one (a flush that failed after the write), and memory says what storage holds.
  for (const char* call : {"pwrite", "fdatasync"}) {
    SCOPED_TRACE(call);
    // Read anew in each round, because the failure in the round before may or may not have left
    // its value. Appending "1" gives a value that cannot equal the old one: "1000" would become
    // "10001".
    const std::string before = *passwordIn(k, "s", "counter");
    zlmWatchCalls(folder.c_str());
    zlmFailCall(call, 1);
    EXPECT_EQ(putCounter(k, before + "1"), kKeychainIO);
    zlmWatchCalls(nullptr);
    FileKeychain after(folder);
    const auto stored = passwordIn(after, "s", "counter");
    EXPECT_TRUE(stored == before || stored == before + "1") << stored.value_or("none");
    EXPECT_EQ(passwordIn(k, "s", "counter"), stored);
  }
  // So does the first write of one, which makes its file.
  for (const char* call : {"write", "fsync", "rename", "fsync-folder"}) {
    SCOPED_TRACE(call);
    const int32_t removed = k.deleteGenericPassword("s", "counter");
    // Either answer is right, since a failed creation in the previous round may have left no file
    // or, when only the folder flush failed, a complete one.
    ASSERT_TRUE(removed == kKeychainSuccess || removed == kKeychainItemNotFound) << removed;
    zlmWatchCalls(folder.c_str());
    zlmFailCall(call, 1);
    EXPECT_EQ(putCounter(k, "new"), kKeychainIO);
    zlmWatchCalls(nullptr);
    FileKeychain after(folder);
    EXPECT_EQ(passwordIn(k, "s", "counter"), passwordIn(after, "s", "counter"));
  }
}

TEST(FileKeychain, ASlotCutShortLeavesTheValueWrittenBeforeIt) {
  test::TestEnvironment env;
  const auto folder = env.dir.path() / "items";
  const auto file = folder / kCounterFile;
  // Slot 0 holds "1" (the file's first write), slot 1 "2", slot 0 again "3".
  {
    FileKeychain k(folder);
    for (const char* v : {"1", "2", "3"}) ASSERT_EQ(putCounter(k, v), kKeychainSuccess);
  }
  // Flips one bit of the byte at `at`, so a second call at the same place restores it. The second
  // seek is needed because get() has moved the position, and because a file stream must be
  // repositioned between reading and writing.
  const auto damage = [&file](size_t at) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    const char c = static_cast<char>(f.get());
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(c ^ 0x20));
  };
  // A torn record, a torn sequence number, a torn magic: each leaves the other slot.
  for (const size_t at : {RecordSlots::kHeaderSize + 30, size_t{9}, size_t{0}}) {
    SCOPED_TRACE(at);
    damage(at);
    FileKeychain next(folder);
    EXPECT_EQ(passwordIn(next, "s", "counter"), "2");
    damage(at);  // mended again
    EXPECT_EQ(passwordIn(FileKeychain(folder), "s", "counter"), "3");
  }
  // The next write goes over the slot that was cut short, never over the one it fell back to.
  damage(RecordSlots::kHeaderSize + 30);
  {
    FileKeychain next(folder);
    ASSERT_EQ(putCounter(next, "4"), kKeychainSuccess);
    // Slot 1 starts at kSlotSize. Tearing it after the write shows where "4" went: in slot 0 it
    // survives, whereas if it had been written over "2" it would now be lost.
    damage(RecordSlots::kSlotSize + RecordSlots::kHeaderSize + 30);  // now "2" in slot 1 is torn
    EXPECT_EQ(passwordIn(FileKeychain(folder), "s", "counter"), "4");
  }
  // Both slots cut short: a damaged item, which no step is handed and an add replaces.
  damage(RecordSlots::kHeaderSize + 30);
  FileKeychain next(folder);
  EXPECT_EQ(passwordIn(next, "s", "counter"), std::nullopt);
  SecretBytes value;
  // The status tells a damaged item from an absent one. The helper in the check above answers
  // "none" for both.
  EXPECT_EQ(next.copyGenericPassword("s", "counter", &value), kKeychainIO);
  bool stepped = false;
  EXPECT_EQ(next.exchangeGenericPassword(
                "s", "counter",
                [&stepped](const SecretBytes*) {
                  stepped = true;
                  return std::optional<SecretBytes>("5");
                },
                kAfterFirstUnlock),
            kKeychainIO);
  // Handing the step a null value would make damage look like a counter that never existed and
  // would start the count over.
  EXPECT_FALSE(stepped);
  ASSERT_EQ(next.addGenericPassword("s", "counter", bytes("6"), kAfterFirstUnlock),
            kKeychainSuccess);
  ASSERT_EQ(putCounter(next, "7"), kKeychainSuccess);
  EXPECT_EQ(passwordIn(FileKeychain(folder), "s", "counter"), "7");
}

TEST(FileKeychain, ACounterWrittenWholeBeforeIsKeptAndMovesToSlots) {
  test::TestEnvironment env;
  const auto folder = env.dir.path() / "items";
  // The record as every counter was written before it had slots.
  std::filesystem::create_directories(folder);
  // A single JSON record written by hand, with the value in hex: 34 is "4" and 31 is "1". The file
  // has the same name as the slot file, so the keychain must tell the two layouts apart by
  // content.
  test::writeFile(folder, kCounterFile,
                  "{\"identity\":\"p73.636f756e746572\",\"accessible\":"
                  "\"afterFirstUnlockThisDeviceOnly\",\"data\":\"3431\"}");  // "41"
  FileKeychain k(folder);
  std::optional<std::string> seen;
  ASSERT_EQ(k.exchangeGenericPassword(
                "s", "counter",
                [&seen](const SecretBytes* current) {
                  // Dereferenced without a null check, because the old record must be found. The
                  // step has to be handed "41" for the count to go on from there.
                  seen = std::string(current->view());
                  return std::optional<SecretBytes>("42");
                },
                kAfterFirstUnlock),
            kKeychainSuccess);
  EXPECT_EQ(seen, "41");
  // One exchange is enough to move the item: the file now has the fixed size of a slot file.
  EXPECT_EQ(std::filesystem::file_size(folder / kCounterFile), RecordSlots::kFileSize);
  EXPECT_EQ(passwordIn(FileKeychain(folder), "s", "counter"), "42");
  // A value too long for a slot is written whole, and read as before.
  const std::string longValue(RecordSlots::kCapacity, 'x');
  // The item is in slots at this point and has to go back to a whole record. The size check below
  // tells which layout was used, and the fresh object shows that it reads correctly.
  ASSERT_EQ(putCounter(k, longValue), kKeychainSuccess);
  EXPECT_EQ(passwordIn(FileKeychain(folder), "s", "counter"), longValue);
  EXPECT_NE(std::filesystem::file_size(folder / kCounterFile), RecordSlots::kFileSize);
}

TEST_P(KeychainRules, KeyAccessibilityUpdates) {
  Keychain& k = *keychain_;
  ASSERT_EQ(k.generateKeyPair(bytes("priv"), bytes("pub"), 2048, kAfterFirstUnlock),
            kKeychainSuccess);
  EXPECT_EQ(k.updateKeyAccessibility(bytes("priv"), kAfterFirstUnlock), kKeychainSuccess);
  EXPECT_EQ(k.updateKeyAccessibility(bytes("none"), kAfterFirstUnlock), kKeychainItemNotFound);
  env_.device->setPasscodeSet(false);
  EXPECT_EQ(k.updateKeyAccessibility(bytes("priv"), kWhenPasscodeSet), kKeychainParam);
  env_.device->setPasscodeSet(true);
  EXPECT_EQ(k.updateKeyAccessibility(bytes("priv"), kWhenPasscodeSet), kKeychainSuccess);
  std::optional<KeyRef> key;
  EXPECT_EQ(k.copyKey(bytes("priv"), &key), kKeychainSuccess);
  // Only "priv" was given the passcode condition. The two halves of a pair are separate items, so
  // "pub" must still be there.
  env_.device->setPasscodeSet(false);
  EXPECT_EQ(k.copyKey(bytes("priv"), &key), kKeychainItemNotFound);
  EXPECT_EQ(k.copyKey(bytes("pub"), &key), kKeychainSuccess);
}

// --- Files ---

TEST(FileKeychain, ItemsOutliveTheObjectAndTheAppContainer) {
  test::TestEnvironment env;
  const auto folder = env.roots().keychainFolder;
  {
    FileKeychain k(folder);
    ASSERT_EQ(k.addGenericPassword("s", "a", bytes("kept"), kAfterFirstUnlock), kKeychainSuccess);
    ASSERT_EQ(k.generateKeyPair(bytes("priv"), bytes("pub"), 2048, kAfterFirstUnlock),
              kKeychainSuccess);
  }
  // The keychain folder must lie outside the app container for this to pass. The first object is
  // already gone, so what follows is read from storage and not from memory.
  std::filesystem::remove_all(env.roots().appContainer);  // the app is removed and reinstalled
  FileKeychain k(folder);
  SecretBytes value;
  EXPECT_EQ(k.copyGenericPassword("s", "a", &value), kKeychainSuccess);
  EXPECT_EQ(value, bytes("kept"));
  std::optional<KeyRef> key;
  EXPECT_EQ(k.copyKey(bytes("priv"), &key), kKeychainSuccess);
}

TEST(FileKeychain, FolderAndFilesArePrivateAndNoTemporaryFileStays) {
  test::TestEnvironment env;
  const auto folder = env.dir.path() / "loose";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  FileKeychain k(folder);
  // The folder already existed with mode 0755, and no item has been written yet: constructing the
  // keychain is what has to narrow it.
  EXPECT_EQ(modeOf(folder), 0700u);
  ASSERT_EQ(k.addGenericPassword("s", "a", bytes("1"), kAfterFirstUnlock), kKeychainSuccess);
  ASSERT_EQ(k.updateGenericPassword("s", "a", bytes("2")), kKeychainSuccess);
  ASSERT_EQ(k.generateKeyPair(bytes("priv"), bytes("pub"), 2048, kAfterFirstUnlock),
            kKeychainSuccess);
  auto files = filesBelow(folder);
  // One file for the password and one for each half of the key pair. The update rewrote its item
  // under the same name and added no file.
  EXPECT_EQ(files.size(), 3u);
  files.insert(FileKeychain::kLockFile);  // private like the records
  for (const auto& file : files) {
    EXPECT_NE(file[0], '.') << file;  // no temporary file left behind
    EXPECT_EQ(modeOf(folder / file), 0600u) << file;
  }
  // A nested folder that does not exist yet is made private too.
  const auto nested = env.dir.path() / "a" / "b";
  FileKeychain n(nested);
  EXPECT_EQ(modeOf(nested), 0700u);
}

TEST(FileKeychain, DamagedRecordsFailEveryReadUntilAnAddReplacesThem) {
  test::TestEnvironment env;
  const auto folder = env.dir.path() / "items";
  {
    FileKeychain k(folder);
    ASSERT_EQ(k.addGenericPassword("s", "a", bytes("v"), kAfterFirstUnlock), kKeychainSuccess);
    ASSERT_EQ(k.generateKeyPair(bytes("priv"), bytes("pub"), 2048, kAfterFirstUnlock),
              kKeychainSuccess);
  }
  const auto files = filesBelow(folder);
  ASSERT_EQ(files.size(), 3u);
  // Damage that a kill, a full disk or another program leaves; every kind must fail alike.
  const std::string damages[] = {"{not json", "", "{\"identity\":\"x\"}"};
  size_t i = 0;
  // There are three files and three kinds of damage, so each file gets a different one.
  for (const auto& file : files) test::writeFile(folder, file, damages[i++ % 3]);
  FileKeychain k(folder);  // the next launch

  SecretBytes value;
  std::optional<KeyRef> key;
  for (int round = 0; round < 2; ++round) {  // a read leaves the damage for the next one to see
    EXPECT_EQ(k.copyGenericPassword("s", "a", &value), kKeychainIO);
    EXPECT_EQ(k.copyKey(bytes("priv"), &key), kKeychainIO);
    // An update needs a sound record to start from, so damage counts as "not found" here while a
    // read reports kKeychainIO. The update must not repair the file either, as the checks after
    // the loop show.
    EXPECT_EQ(k.updateGenericPassword("s", "a", bytes("u")), kKeychainItemNotFound);
  }
  EXPECT_EQ(filesBelow(folder), files);
  for (const auto& file : files) {
    // Each file must still hold one of the damaged texts: neither the reads nor the refused
    // updates may have deleted or rewritten it.
    EXPECT_NE(std::find(std::begin(damages), std::end(damages), *AtomicFile::read(folder / file)),
              std::end(damages));
  }

  // An add (and a generation) writes a sound record over the damaged one.
  ASSERT_EQ(k.addGenericPassword("s", "a", bytes("w"), kAfterFirstUnlock), kKeychainSuccess);
  ASSERT_EQ(k.generateKeyPair(bytes("priv"), bytes("pub"), 2048, kAfterFirstUnlock),
            kKeychainSuccess);
  FileKeychain next(folder);
  EXPECT_EQ(next.copyGenericPassword("s", "a", &value), kKeychainSuccess);
  EXPECT_EQ(value, bytes("w"));
  EXPECT_EQ(next.copyKey(bytes("priv"), &key), kKeychainSuccess);
  EXPECT_EQ(key->keyClass, KeyClass::kPrivate);
}

TEST(FileKeychain, UserPresenceIsStoredAndRecordsWithoutItReadAsBefore) {
  test::TestEnvironment env;
  const auto folder = env.dir.path() / "items";
  const auto la = std::make_shared<test::FakeLocalAuthentication>();
  env.env().setLocalAuthentication(la);
  {
    FileKeychain k(folder);
    ASSERT_EQ(k.addGenericPassword("s", "guarded", bytes("secret"), kUserPresence, {}),
              kKeychainSuccess);
    ASSERT_EQ(k.addGenericPassword("s", "plain", bytes("open"), kAfterFirstUnlock),
              kKeychainSuccess);
  }
  // The layout of an item without access control, as every record was written before items
  // could have one: "s" is 73, "plain" 706c61696e, "open" 6f70656e.
  const std::string plainName = "p73.706c61696e";
  // Compared byte for byte. An item without user presence must not gain an access control member,
  // and neither the order of the members nor their spelling may change.
  EXPECT_EQ(*AtomicFile::read(folder / plainName),
            "{\"identity\":\"p73.706c61696e\",\"accessible\":\"afterFirstUnlockThisDeviceOnly\","
            "\"data\":\"6f70656e\"}");
  // 6f6c64 is "old", both as account and as data. The record is bound to the passcode but names no
  // access control, so it must be readable without asking the user.
  test::writeFile(folder, "p73.6f6c64",
                  "{\"identity\":\"p73.6f6c64\",\"accessible\":\"whenPasscodeSetThisDeviceOnly\","
                  "\"data\":\"6f6c64\"}");  // "old"
  // The account 6f64640a is "odd" with a newline, and its data is 6f6464, "odd". Apart from the
  // unknown access control the record is complete, so nothing else can cause the failure expected
  // below.
  test::writeFile(
      folder, "p73.6f64640a",
      "{\"identity\":\"p73.6f64640a\",\"accessible\":\"afterFirstUnlockThisDeviceOnly\","
      "\"accessControl\":\"devicePasscode\",\"data\":\"6f6464\"}");

  FileKeychain next(folder);  // the next launch
  SecretBytes value;
  // This object never saw the item being added, so the refusal shows that the need for user
  // presence was read back from the file.
  EXPECT_EQ(next.copyGenericPassword("s", "guarded", &value, {.noAuthenticationUI = true}),
            kKeychainInteractionNotAllowed);
  EXPECT_TRUE(la->evaluations().empty());
  for (const char* account : {"plain", "old"}) {
    SCOPED_TRACE(account);
    EXPECT_EQ(next.copyGenericPassword("s", account, &value, {.noAuthenticationUI = true}),
              kKeychainSuccess);
  }
  // The loop ends with "old", so its value is the one left in the buffer.
  EXPECT_EQ(value, bytes("old"));
  // An access control this keychain does not know makes a damaged record, not an open one.
  EXPECT_EQ(next.copyGenericPassword("s", "odd\n", &value, {}), kKeychainIO);
  EXPECT_EQ(next.copyGenericPassword("s", "guarded", &value, {}), kKeychainSuccess);
  EXPECT_EQ(value, bytes("secret"));
  // Exactly one evaluation in the whole test, from the approved read just above. The refused
  // guarded read, the records without access control and the damaged one asked nothing.
  EXPECT_EQ(la->evaluations().size(), 1u);
}

TEST(FileKeychain, ARecordNestedTooDeepIsDamaged) {
  test::TestEnvironment env;
  const auto folder = env.dir.path() / "items";
  ASSERT_EQ(FileKeychain(folder).addGenericPassword("s", "a", bytes("v"), kAfterFirstUnlock),
            kKeychainSuccess);
  const auto file = *filesBelow(folder).begin();
  std::ifstream in(folder / file);
  std::string record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The insertion below relies on the record ending in its closing brace with nothing after it.
  ASSERT_EQ(record.back(), '}');
  // Every member the record needs is there; one more holds 100,000 levels.
  record.insert(record.size() - 1, ",\"extra\":" + test::nestedJson());
  test::writeFile(folder, file, record);
  FileKeychain k(folder);  // the next launch
  SecretBytes value;
  EXPECT_EQ(k.copyGenericPassword("s", "a", &value), kKeychainIO);
  EXPECT_TRUE(value.empty());
}

TEST(Environment, KeychainDefaultsToFilesInTheKeychainFolder) {
  test::TestEnvironment env;
  // A null keychain takes out the one the test environment installed, so that the environment has
  // to supply its default.
  env.env().setKeychain(nullptr);
  const auto keychain = env.env().keychain();
  ASSERT_NE(std::dynamic_pointer_cast<FileKeychain>(keychain), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<FileKeychain>(keychain)->folder(),
            env.roots().keychainFolder);
  // Asking again must give the same object and not a second one over the same folder, so every
  // user of the environment shares its memory and its switches.
  EXPECT_EQ(env.env().keychain(), keychain);
}

}  // namespace
}  // namespace zlm::platform
