#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>

#include "Helpers/ZLMHelperFunctions.h"
#include "Other/ZLMLogger.h"
#include "Security/ZLMSecurity.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "Utilities/ZLMDefaults.h"
#include "support/TestEnvironment.h"

namespace zlm {
namespace {

using Store = ZLMSecurityHeaderManagement;
using platform::AccessControl;
using platform::Accessibility;
using platform::KeyRef;
using platform::UserInteraction;

std::vector<uint8_t> bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

const std::vector<uint8_t> kServiceKeyTag = bytes("kckkkkk");

bool hasKey(const std::vector<uint8_t>& tag) {
  std::optional<KeyRef> key;
  return platform::Environment::shared().keychain()->copyKey(tag, &key) ==
         platform::kKeychainSuccess;
}

// Read without the getters, which would make a new value in place of a missing one.
bool rawPresent(const std::string& name) {
  SecretBytes value;
  return platform::Environment::shared().keychain()->copyGenericPassword(name, name, &value) ==
         platform::kKeychainSuccess;
}

bool isPaired() {
  return ZLMDefaults::getUDActivated() == nlohmann::ordered_json("ZLMactivated");
}

// Every item of a paired device, as pairing and the facade leave them.
void pairDevice() {
  // A failed ASSERT only returns from this helper, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop their test as well.
  ASSERT_TRUE(Store::getSignaturePublicKey());  // makes the device key pair
  ASSERT_TRUE(Store::getDeviceFP());
  // Together with the keep switch set below, this copy is what the interruption test treats as
  // enough to restore a pairing when the marker itself is gone.
  Store::setDeviceActiveKc();
  Store::setDeviceID("device-id");
  Store::setDeviceToken("0a1b2c");
  Store::setDataCenterIdentifier("EU");
  Store::setPsid("psid-secret");
  Store::setKeepDeviceStateAfterReinstall(true);
  // The getter creates the counter when there is none, and the kcccccc row later needs the stored
  // item.
  ASSERT_TRUE(Store::getCurrentOTPCounter());
  Store::setRDActivated(true);
  Store::setTimeStampJB(platform::WallTime(std::chrono::milliseconds(1'700'000'000'000)));
  Store::setOrganizations(nlohmann::ordered_json{{"acct", "record"}});
  Store::setDeviceAnalysis("analysis-cipher");
  // Stores the device's own public key again under the second tag. After deactivation one entry
  // must be gone and the other present, which shows that removal goes by tag and not by key
  // material.
  const auto publicKey = ZLMSecurity::getPublicKeyRef();
  ASSERT_TRUE(publicKey);
  ASSERT_EQ(
      platform::Environment::shared().keychain()->addKey(
          kServiceKeyTag, *publicKey, Accessibility::kAfterFirstUnlockThisDeviceOnly, nullptr),
      platform::kKeychainSuccess);
  ZLMDefaults::setUDActivated("ZLMactivated");
  ZLMDefaults::setAppDisabled(true);
  ZLMDefaults::synchronize();
}

TEST(ZLMDeviceDeactivation, ClearsThePairingAndKeepsTheDevice) {
  test::TestEnvironment env;
  ASSERT_NO_FATAL_FAILURE(pairDevice());
  ZLM_LOG(ZLMLogLevelError, "ZLMDeviceDeactivationTest", "", "record before deactivation");
  // Saved so that the row can compare values. A mere presence check could be satisfied by a
  // fingerprint the getter had just made anew.
  const std::optional<std::string> fingerprint = Store::getDeviceFP();

  // The check is a function because each row is evaluated twice, before and after the
  // deactivation. For some rows it compares a value, so a kept item that changed also fails.
  struct Row {
    const char* what;
    bool kept;
    std::function<bool()> present;
  };
  const Row rows[] = {
      {"public-key text", false, [] { return rawPresent("kcjjjjj"); }},
      {"fingerprint", true, [&] { return Store::getDeviceFP() == fingerprint; }},
      {"activation copy", false, [] { return Store::getDeviceActiveKc().has_value(); }},
      {"device ID", false, [] { return Store::getDeviceID().has_value(); }},
      {"registration id", true, [] { return Store::getDeviceToken() == "0a1b2c"; }},
      {"data center", true, [] { return Store::getDataCenterIdentifier() == "EU"; }},
      {"psid", false, [] { return Store::getPsid().has_value(); }},
      {"keep-trusted switch", false, [] { return Store::getKeepDeviceStateAfterReinstall(); }},
      {"passcode counter", false, [] { return rawPresent("kcccccc"); }},
      {"root-detection switch", true, [] { return Store::getRDActivated(); }},
      {"posture time", false, [] { return Store::getTimeStampJB().has_value(); }},
      {"organizations", false, [] { return Store::getOrganizations().has_value(); }},
      {"analysis", false, [] { return Store::getDeviceAnalysis().has_value(); }},
      {"private key", false, [] { return hasKey(bytes(ZLMSecurity::kPrivateKeyTag)); }},
      {"public key", false, [] { return hasKey(bytes(ZLMSecurity::kPublicKeyTag)); }},
      {"service key", true, [] { return hasKey(kServiceKeyTag); }},
      {"paired marker", false, [] { return isPaired(); }},
      {"app-disabled flag", true,
       [] { return ZLMDefaults::isAppDisabled() == nlohmann::ordered_json(true); }},
      {"log files", true,
       [&] {
         for (const auto& r : test::readLogRecords(env.logFolder())) {
           if (r.find("record before deactivation") != std::string::npos) return true;
         }
         return false;
       }},
  };
  // Proves that each item was there to begin with; otherwise a row expected to vanish would pass
  // for something never stored.
  for (const auto& row : rows) EXPECT_TRUE(row.present()) << row.what;
  ZLMHelperFunctions::performDeviceDeactivation();
  for (const auto& row : rows) EXPECT_EQ(row.present(), row.kept) << row.what;
}

TEST(ZLMDeviceDeactivation, OnANeverPairedDeviceChangesNothing) {
  test::TestEnvironment env;
  ZLMHelperFunctions::performDeviceDeactivation();
  EXPECT_FALSE(isPaired());
  EXPECT_FALSE(Store::getKeepDeviceStateAfterReinstall());
  // No item: the folder holds at most the keychain's lock file.
  for (const auto& e : std::filesystem::directory_iterator(env.roots().keychainFolder)) {
    EXPECT_EQ(e.path().filename(), platform::FileKeychain::kLockFile);
  }
}

// Records user-defaults and keychain writes in one journal, and can stop the process at any
// keychain write: from the `cut`-th on, nothing more reaches the keychain or the user defaults.
struct Journal {
  std::vector<std::string> events;
  // The default lies beyond any real count, so a journal left as it is records a whole run.
  size_t cut = std::numeric_limits<size_t>::max();
  size_t keychainWrites = 0;
  bool halted = false;

  bool stopped() const { return halted; }
  // False when the process has stopped before this write.
  bool keychainWrite(const std::string& what) {
    // The count goes up only while running. With cut 2, the first two calls see 0 and 1 and pass,
    // the third sees 2, halts and is refused, and later calls stop at the first test without
    // counting. The number therefore equals the writes made only if nothing was halted.
    if (halted || keychainWrites++ >= cut) {
      halted = true;
      return false;
    }
    events.push_back("keychain " + what);
    return true;
  }
};

// Reads go straight to the inner suite, even after a stop, while single sets and removals are
// dropped once the journal has halted. A halt starts at a keychain write, so a defaults write made
// before that still lands.
class JournalSuite final : public platform::UserDefaults {
 public:
  JournalSuite(std::shared_ptr<platform::UserDefaults> inner, Journal& journal)
      : inner_(std::move(inner)), journal_(journal) {}
  std::optional<nlohmann::ordered_json> objectForKey(const std::string& key) override {
    return inner_->objectForKey(key);
  }
  void setObject(const std::string& key, nlohmann::ordered_json value) override {
    if (journal_.stopped()) return;
    journal_.events.push_back("defaults set " + key);
    inner_->setObject(key, std::move(value));
  }
  void removeObject(const std::string& key) override {
    if (journal_.stopped()) return;
    journal_.events.push_back("defaults remove " + key);
    inner_->removeObject(key);
  }
  void removeAll() override { inner_->removeAll(); }
  bool synchronize() override {
    if (!journal_.stopped()) journal_.events.push_back("defaults synchronize");
    return inner_->synchronize();
  }

 private:
  std::shared_ptr<platform::UserDefaults> inner_;
  Journal& journal_;
};

class JournalDefaults final : public platform::UserDefaultsProvider {
 public:
  JournalDefaults(std::shared_ptr<platform::UserDefaultsProvider> inner, Journal& journal)
      : inner_(std::move(inner)), journal_(journal) {}
  std::shared_ptr<platform::UserDefaults> suite(const std::string& name) override {
    if (!suites_.count(name)) {
      suites_[name] = std::make_shared<JournalSuite>(inner_->suite(name), journal_);
    }
    return suites_[name];
  }
  std::shared_ptr<platform::UserDefaults> standard() override { return inner_->standard(); }

 private:
  std::shared_ptr<platform::UserDefaultsProvider> inner_;
  Journal& journal_;
  std::map<std::string, std::shared_ptr<platform::UserDefaults>> suites_;
};

// Each call that changes the keychain asks the journal first and, if refused, returns an error
// without reaching the inner keychain. Reads pass through unrecorded. Adds and updates of keys are
// noted without their tag, deletions with it, since a test checks which key goes last.
class JournalKeychain final : public platform::Keychain {
 public:
  JournalKeychain(std::shared_ptr<platform::Keychain> inner, Journal& journal)
      : inner_(std::move(inner)), journal_(journal) {}
  int32_t addGenericPassword(const std::string& s, const std::string& a, const SecretBytes& v,
                             Accessibility x) override {
    return journal_.keychainWrite("add " + s) ? inner_->addGenericPassword(s, a, v, x) : kStopped;
  }
  int32_t addGenericPassword(const std::string& s, const std::string& a, const SecretBytes& v,
                             const AccessControl& c, const UserInteraction& i) override {
    return journal_.keychainWrite("add " + s) ? inner_->addGenericPassword(s, a, v, c, i)
                                              : kStopped;
  }
  int32_t updateGenericPassword(const std::string& s, const std::string& a,
                                const SecretBytes& v) override {
    return journal_.keychainWrite("update " + s) ? inner_->updateGenericPassword(s, a, v)
                                                 : kStopped;
  }
  int32_t copyGenericPassword(const std::string& s, const std::string& a, SecretBytes* v) override {
    return inner_->copyGenericPassword(s, a, v);
  }
  int32_t copyGenericPassword(const std::string& s, const std::string& a, SecretBytes* v,
                              const UserInteraction& i) override {
    return inner_->copyGenericPassword(s, a, v, i);
  }
  int32_t addStatusFor(Accessibility x) override { return inner_->addStatusFor(x); }
  int32_t deleteGenericPassword(const std::string& s, const std::string& a) override {
    return journal_.keychainWrite("delete " + s) ? inner_->deleteGenericPassword(s, a) : kStopped;
  }
  int32_t generateKeyPair(const std::vector<uint8_t>& p, const std::vector<uint8_t>& q, int bits,
                          Accessibility x) override {
    return journal_.keychainWrite("generate") ? inner_->generateKeyPair(p, q, bits, x) : kStopped;
  }
  int32_t addKey(const std::vector<uint8_t>& tag, const KeyRef& key, Accessibility x,
                 std::vector<uint8_t>* bits) override {
    return journal_.keychainWrite("add key") ? inner_->addKey(tag, key, x, bits) : kStopped;
  }
  int32_t updateKey(const std::vector<uint8_t>& tag, const KeyRef& key) override {
    return journal_.keychainWrite("update key") ? inner_->updateKey(tag, key) : kStopped;
  }
  int32_t copyKey(const std::vector<uint8_t>& tag, std::optional<KeyRef>* key) override {
    return inner_->copyKey(tag, key);
  }
  int32_t deleteKeys(const std::vector<uint8_t>& tag) override {
    return journal_.keychainWrite("delete key " + std::string(tag.begin(), tag.end()))
               ? inner_->deleteKeys(tag)
               : kStopped;
  }
  int32_t updateKeyAccessibility(const std::vector<uint8_t>& tag, Accessibility x) override {
    return journal_.keychainWrite("update key") ? inner_->updateKeyAccessibility(tag, x) : kStopped;
  }

 private:
  // A stop does not end the deactivation code: it runs on to its end, with each further keychain
  // write failing with this I/O status.
  static constexpr int32_t kStopped = platform::kKeychainIO;
  std::shared_ptr<platform::Keychain> inner_;
  Journal& journal_;
};

TEST(ZLMDeviceDeactivation, MarkerGoesToStorageBeforeAnyKeychainWrite) {
  test::TestEnvironment env;
  ASSERT_NO_FATAL_FAILURE(pairDevice());
  // Created after pairing, so that event 0 is the first write of the deactivation itself.
  Journal journal;
  env.env().setUserDefaults(std::make_shared<JournalDefaults>(env.defaults, journal));
  env.env().setKeychain(std::make_shared<JournalKeychain>(env.keychain, journal));

  ZLMHelperFunctions::performDeviceDeactivation();
  ASSERT_GE(journal.events.size(), 3u);
  // The marker has to be gone, and flushed, before the first keychain deletion. In the opposite
  // order a stop in between would leave a device that claims to be paired but lacks some of its
  // items.
  EXPECT_EQ(journal.events[0], "defaults remove ZLMactivated");
  EXPECT_EQ(journal.events[1], "defaults synchronize");
  // The reinstall restore's two items go next, the key pair last.
  EXPECT_EQ(journal.events[2], "keychain delete kcffffff");
  EXPECT_EQ(journal.events.back(),
            "keychain delete key " + std::string(ZLMSecurity::kPublicKeyTag));
}

TEST(ZLMDeviceDeactivation, AnInterruptionNeverLeavesAPairedDeviceWithoutItsKeys) {
  test::TestEnvironment env;
  ASSERT_NO_FATAL_FAILURE(pairDevice());
  // Taken before the counting run below, which deletes from the original folder.
  const auto prepared = env.dir.path() / "prepared";
  std::filesystem::copy(env.roots().keychainFolder, prepared);

  // How many keychain writes a whole deactivation makes.
  size_t total = 0;
  {
    Journal journal;
    env.env().setUserDefaults(std::make_shared<JournalDefaults>(env.defaults, journal));
    env.env().setKeychain(std::make_shared<JournalKeychain>(env.keychain, journal));
    ZLMHelperFunctions::performDeviceDeactivation();
    total = journal.keychainWrites;
  }
  ASSERT_GT(total, 5u);

  // The upper bound is included, so the last round, with cut equal to total, refuses nothing and
  // checks the complete run. With cut 0 the marker is already removed, because the halt comes only
  // at the first keychain write.
  for (size_t cut = 0; cut <= total; ++cut) {
    SCOPED_TRACE("stopped before keychain write " + std::to_string(cut));
    const auto folder = env.dir.path() / ("run" + std::to_string(cut));
    std::filesystem::copy(prepared, folder);
    auto keychain = std::make_shared<platform::FileKeychain>(folder);
    auto defaults = std::make_shared<platform::MemoryUserDefaultsProvider>();
    env.env().setUserDefaults(defaults);
    // Set through the plain provider, so this write does not appear in the journal. Each round
    // needs fresh defaults because the one before removed the marker.
    ZLMDefaults::setUDActivated("ZLMactivated");

    Journal journal;
    journal.cut = cut;
    env.env().setUserDefaults(std::make_shared<JournalDefaults>(defaults, journal));
    env.env().setKeychain(std::make_shared<JournalKeychain>(keychain, journal));
    ZLMHelperFunctions::performDeviceDeactivation();

    // The next launch.
    env.env().setUserDefaults(defaults);
    env.env().setKeychain(keychain);
    const bool restorable =
        Store::getDeviceActiveKc() == "ZLMactivated" && Store::getKeepDeviceStateAfterReinstall();
    // A device that is paired, or can be restored to paired, must still have its secrets and both
    // keys. At cut 0 the marker is gone but both restore items remain, so this branch runs; once
    // either of them is deleted it is skipped.
    if (isPaired() || restorable) {
      EXPECT_EQ(Store::getPsid(), "psid-secret");
      EXPECT_EQ(Store::getDeviceID(), "device-id");
      EXPECT_TRUE(hasKey(bytes(ZLMSecurity::kPrivateKeyTag)));
      EXPECT_TRUE(ZLMSecurity::publicKeyString().has_value());
    }
    SecretBytes text;
    // The stored public-key text may outlive other items, but only while the key pair exists and
    // still yields the same text.
    if (rawPresent("kcjjjjj")) {
      keychain->copyGenericPassword("kcjjjjj", "kcjjjjj", &text);
      EXPECT_TRUE(hasKey(bytes(ZLMSecurity::kPrivateKeyTag)));
      EXPECT_EQ(ZLMSecurity::publicKeyString(), std::string(text.begin(), text.end()));
    }
  }
}

}  // namespace
}  // namespace zlm
