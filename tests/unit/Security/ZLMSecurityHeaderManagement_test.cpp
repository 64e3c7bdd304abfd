#include "Security/ZLMSecurityHeaderManagement.h"

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <regex>
#include <set>
#include <thread>

#include "Other/ZLMLogContext.h"
#include "Platform/AtomicFile.h"
#include "Security/ZLMBriskKeychain.h"
#include "Security/ZLMSecurity.h"
#include "support/TestEnvironment.h"

namespace zlm {
namespace {

using Store = ZLMSecurityHeaderManagement;
using Text = std::optional<std::string>;

class ZLMSecurityHeaderManagementTest : public ::testing::Test {
 protected:
  // The item's text as the keychain holds it.
  Text raw(const std::string& name) {
    // The name serves as both service and account. Any failing status gives std::nullopt, so a
    // locked keychain looks the same here as a missing item.
    SecretBytes value;
    if (env_.keychain->copyGenericPassword(name, name, &value) != platform::kKeychainSuccess) {
      return std::nullopt;
    }
    return std::string(value.begin(), value.end());
  }

  // Bypasses the store to plant values it would not write itself. The old item is deleted first so
  // that the add starts from nothing; a failed ASSERT_EQ ends this helper but not the calling
  // test.
  void putRaw(const std::string& name, const std::string& value) {
    env_.keychain->deleteGenericPassword(name, name);
    ASSERT_EQ(
        env_.keychain->addGenericPassword(name, name, {value.begin(), value.end()},
                                          platform::Accessibility::kAfterFirstUnlockThisDeviceOnly),
        platform::kKeychainSuccess);
  }

  // The items' files, without the keychain's lock file.
  std::set<std::string> keychainFiles() {
    std::set<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(env_.roots().keychainFolder)) {
      if (e.path().filename() == platform::FileKeychain::kLockFile) continue;
      files.insert(e.path().filename().string());
    }
    return files;
  }

  test::TestEnvironment env_;
};

// The option -w0 turns off line wrapping, which would otherwise break up long output and spoil the
// comparison.
std::string peerBase64(const std::string& bytes) {
  return test::runCommand("base64 -w0", bytes);
}

TEST_F(ZLMSecurityHeaderManagementTest, TextItemsUseTheirNamesAndNoneDeletes) {
  struct Case {
    const char* item;
    std::function<void(Text)> set;
    std::function<Text()> get;
  };
  // settActivateRootDetection writes the same item as setDeviceID, so each overwrites the other
  // and getDeviceID reads either. The last two rows have no getter because getSignaturePublicKey
  // and getCurrentOTPCounter make a value when the item is missing and would not return
  // std::nullopt after the delete.
  const Case cases[] = {
      {"kcdddddd", Store::setDeviceID, Store::getDeviceID},
      {"kcdddddd", Store::settActivateRootDetection, Store::getDeviceID},
      {"kcDeviceToken", Store::setDeviceToken, Store::getDeviceToken},
      {"kcDataCenterIdentifier", Store::setDataCenterIdentifier, Store::getDataCenterIdentifier},
      {"kcbbbbb", [](Text t) { Store::setPsid(t); }, [] { return test::textOf(Store::getPsid()); }},
      {"analysis", Store::setDeviceAnalysis, Store::getDeviceAnalysis},
      {"kcjjjjj", Store::setSignaturePublicKey, nullptr},
      {"kcccccc", Store::setNextOTPCounter, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    c.set("value \xC3\xA9");
    EXPECT_EQ(raw(c.item), "value \xC3\xA9");
    if (c.get) {
      EXPECT_EQ(c.get(), "value \xC3\xA9");
    }
    c.set(std::nullopt);
    EXPECT_EQ(raw(c.item), std::nullopt);
    if (c.get) {
      EXPECT_EQ(c.get(), std::nullopt);
    }
  }
}

TEST_F(ZLMSecurityHeaderManagementTest, ActivationCopyAndKeepSwitch) {
  EXPECT_EQ(Store::getDeviceActiveKc(), std::nullopt);
  Store::setDeviceActiveKc();
  EXPECT_EQ(raw("kcffffff"), "ZLMactivated");
  EXPECT_EQ(Store::getDeviceActiveKc(), "ZLMactivated");
  Store::removeDeviceActiveKc();
  EXPECT_EQ(raw("kcffffff"), std::nullopt);

  EXPECT_FALSE(Store::getKeepDeviceStateAfterReinstall());
  Store::setKeepDeviceStateAfterReinstall(true);
  EXPECT_EQ(raw("kcKeepDeviceTrusted"), "kcKeepDeviceTrusted");
  EXPECT_TRUE(Store::getKeepDeviceStateAfterReinstall());
  Store::setKeepDeviceStateAfterReinstall(false);
  EXPECT_EQ(raw("kcKeepDeviceTrusted"), std::nullopt);
  EXPECT_FALSE(Store::getKeepDeviceStateAfterReinstall());
  // The switch is on when the item holds its own name as text; other content such as "yes" reads
  // as off.
  putRaw("kcKeepDeviceTrusted", "yes");
  EXPECT_FALSE(Store::getKeepDeviceStateAfterReinstall());
}

TEST_F(ZLMSecurityHeaderManagementTest, ArchivedItemsAreBase64JsonAndRoundTrip) {
  EXPECT_FALSE(Store::getRDActivated());
  Store::setRDActivated(true);
  EXPECT_EQ(raw("5a4c4d5244416374697661746564"), peerBase64("true"));
  EXPECT_TRUE(Store::getRDActivated());
  Store::setRDActivated(false);
  EXPECT_FALSE(Store::getRDActivated());
  Store::setRDActivated(std::nullopt);
  EXPECT_EQ(raw("5a4c4d5244416374697661746564"), std::nullopt);

  const platform::WallTime when{std::chrono::milliseconds(1'717'171'717'123)};
  // The 456 microseconds are lost on the way: the item holds 1717171717123, so the time read back
  // equals when and not the value passed in.
  Store::setTimeStampJB(when + std::chrono::microseconds(456));  // kept to the millisecond
  EXPECT_EQ(raw("time_stamp_jb"), peerBase64("1717171717123"));
  EXPECT_EQ(Store::getTimeStampJB(), when);
  Store::setTimeStampJB(std::nullopt);
  EXPECT_EQ(Store::getTimeStampJB(), std::nullopt);

  // acct-2 goes in before acct-1, so a container that sorts its keys would swap them and the
  // dump() comparison would fail.
  const auto orgs = nlohmann::ordered_json{{"acct-2", "cipher \xE2\x82\xAC"}, {"acct-1", "c1"}};
  Store::setOrganizations(orgs);
  EXPECT_EQ(Store::getOrganizations(), orgs);
  EXPECT_EQ(Store::getOrganizations()->dump(), orgs.dump());  // order kept
  Store::setOrganizations(std::nullopt);
  EXPECT_EQ(raw("organizations"), std::nullopt);
  EXPECT_EQ(Store::getOrganizations(), std::nullopt);

  // What this store would not have written reads as no value.
  const std::string unusable[] = {"",       "not base64!",          peerBase64("{not json"),
                                  "dHJ1ZQ", peerBase64("\"text\""), "error"};
  // Each text is planted under all three items. The encoded "text" gets furthest: it is valid
  // Base64 and valid JSON, but a string, which is neither a flag, a number nor an object.
  for (const auto& text : unusable) {
    SCOPED_TRACE(text);
    putRaw("5a4c4d5244416374697661746564", text);
    putRaw("time_stamp_jb", text);
    putRaw("organizations", text);
    EXPECT_FALSE(Store::getRDActivated());
    EXPECT_EQ(Store::getTimeStampJB(), std::nullopt);
    EXPECT_EQ(Store::getOrganizations(), std::nullopt);
  }
  // Both are JSON numbers but no usable time. 1e300 is far beyond 64 bits; 9223372036854775807
  // still fits an int64_t as milliseconds, yet would overflow once scaled to finer clock ticks.
  putRaw("time_stamp_jb", peerBase64("1e300"));
  EXPECT_EQ(Store::getTimeStampJB(), std::nullopt);
  putRaw("time_stamp_jb", peerBase64("9223372036854775807"));
  EXPECT_EQ(Store::getTimeStampJB(), std::nullopt);
}

TEST_F(ZLMSecurityHeaderManagementTest, FingerprintIsMadeOnceAndFeedsTheLogContext) {
  const Text first = Store::getDeviceFP();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::regex_match(*first, std::regex("[A-Za-z0-9]{20}"))) << *first;
  EXPECT_EQ(raw("kcaaaaa"), first);
  EXPECT_EQ(ZLMLogContext::shared().localDeviceFp(), first);
  EXPECT_EQ(Store::getDeviceFP(), first);

  putRaw("kcaaaaa", "");  // an empty fingerprint is none, and is not replaced
  // A stale value is planted so that the next read has to clear the log context, not merely leave
  // it unset.
  ZLMLogContext::shared().setLocalDeviceFp("stale");
  EXPECT_EQ(Store::getDeviceFP(), std::nullopt);
  EXPECT_EQ(ZLMLogContext::shared().localDeviceFp(), std::nullopt);
  EXPECT_EQ(raw("kcaaaaa"), "");

  Store::setDeviceFP("ABCDEFGHIJ0123456789");
  EXPECT_EQ(Store::getDeviceFP(), "ABCDEFGHIJ0123456789");
  Store::deleteFingerprint();
  EXPECT_EQ(raw("kcaaaaa"), std::nullopt);
}

TEST_F(ZLMSecurityHeaderManagementTest, PublicKeyTextAndCounterAreMadeOnFirstRead) {
  const Text key = Store::getSignaturePublicKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 392u);
  EXPECT_EQ(key, ZLMSecurity::publicKeyString());
  EXPECT_EQ(raw("kcjjjjj"), key);
  EXPECT_EQ(Store::getSignaturePublicKey(), key);
  ASSERT_TRUE(ZLMSecurity::getPrivateKeyRef());

  // The counter is 16 lowercase hex digits, that is 64 bits with leading zeros kept. Reading it
  // does not advance it.
  const Text counter = Store::getCurrentOTPCounter();
  ASSERT_TRUE(counter);
  EXPECT_TRUE(std::regex_match(*counter, std::regex("[0-9a-f]{16}"))) << *counter;
  EXPECT_EQ(raw("kcccccc"), counter);
  EXPECT_EQ(Store::getCurrentOTPCounter(), counter);
  Store::setNextOTPCounter("00ffffffffffffff");
  EXPECT_EQ(Store::getCurrentOTPCounter(), "00ffffffffffffff");
}

TEST_F(ZLMSecurityHeaderManagementTest, RefusedOrFailedReadsCreateNothing) {
  struct Case {
    const char* name;
    std::function<void(bool)> flip;
  };
  const Case cases[] = {
      {"locked", [&](bool on) { env_.keychain->setLocked(on); }},
      {"no entitlement", [&](bool on) { env_.keychain->setMissingEntitlement(on); }},
  };
  // Taking a refusal for a missing item would give the device a new fingerprint, key text or
  // counter. So each getter has to come back without a value while the switch is on, and the
  // folder must still be empty afterwards.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZLMLogContext::shared().setLocalDeviceFp("stale");
    c.flip(true);
    EXPECT_EQ(Store::getDeviceFP(), std::nullopt);
    EXPECT_EQ(Store::getSignaturePublicKey(), std::nullopt);
    EXPECT_EQ(Store::getCurrentOTPCounter(), std::nullopt);
    EXPECT_EQ(Store::getPsid(), std::nullopt);
    EXPECT_FALSE(Store::getKeepDeviceStateAfterReinstall());
    EXPECT_FALSE(Store::getRDActivated());
    EXPECT_EQ(Store::getOrganizations(), std::nullopt);
    c.flip(false);
    EXPECT_EQ(ZLMLogContext::shared().localDeviceFp(), std::nullopt);
    EXPECT_TRUE(keychainFiles().empty());
  }

  // Damaged items fail without being taken for missing ones.
  for (const char* item : {"kcaaaaa", "kcjjjjj", "kcccccc"}) putRaw(item, "x");
  const auto files = keychainFiles();
  ASSERT_EQ(files.size(), 3u);
  // Written behind the keychain's back, so the items still exist as files but can no longer be
  // read.
  for (const auto& f : files) test::writeFile(env_.roots().keychainFolder, f, "damaged");
  // The next launch finds them damaged.
  env_.env().setKeychain(std::make_shared<platform::FileKeychain>(env_.roots().keychainFolder));
  EXPECT_EQ(Store::getDeviceFP(), std::nullopt);
  EXPECT_EQ(Store::getSignaturePublicKey(), std::nullopt);
  EXPECT_EQ(Store::getCurrentOTPCounter(), std::nullopt);
  // Neither the set of files nor their bytes may change: a getter that wrote a fresh value would
  // destroy the damaged item.
  EXPECT_EQ(keychainFiles(), files);
  for (const auto& f : files) {
    EXPECT_EQ(platform::AtomicFile::read(env_.roots().keychainFolder / f), "damaged");
  }
  EXPECT_EQ(ZLMSecurity::getPublicKeyRef(), std::nullopt);
}

TEST_F(ZLMSecurityHeaderManagementTest, ConcurrentFirstReadsOnAFreshDeviceAgreeOnOneValue) {
  struct Case {
    const char* item;
    std::function<Text()> get;
  };
  const Case cases[] = {
      {"kcaaaaa", Store::getDeviceFP},
      {"kcccccc", Store::getCurrentOTPCounter},
      {"kcjjjjj", Store::getSignaturePublicKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    constexpr int kThreads = 8;
    std::vector<Text> results(kThreads);
    // The latch holds all eight threads until the last has arrived, so that their first reads
    // overlap. Each thread writes its own element of results, which needs no lock, and takes t by
    // value because the loop changes it.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        results[t] = c.get();
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(results[0]);
    for (const auto& r : results) EXPECT_EQ(r, results[0]);
    // Agreement among the threads is not enough; the shared value also has to be the one later
    // reads will find.
    EXPECT_EQ(raw(c.item), results[0]);
  }
  // The one public-key text belongs to the one key pair.
  EXPECT_EQ(ZLMSecurity::publicKeyString(), raw("kcjjjjj"));
}

TEST_F(ZLMSecurityHeaderManagementTest, OnlyTheNextPasscodeIsToldAndOutsideAnyLock) {
  std::vector<Text> heard;
  // The listener refers to the local vector heard, so setPasscodeListener(nullptr) has to take it
  // out before that vector goes out of scope.
  Store::setPasscodeListener([&](const Text& passcode) {
    heard.push_back(passcode);
    // Reaching the generator again from here would dead-lock if it were still locked.
    (void)Store::getCurrentOTP();
  });
  // Nothing is paired yet, so there is no passcode, but the listener is still called, with
  // std::nullopt.
  const Text unpaired = Store::getNextOTP();
  EXPECT_EQ(unpaired, std::nullopt);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], std::nullopt);

  Deployment deployment = env_.env().deployment();
  deployment.seedM = 13;
  deployment.seedB = 3;
  deployment.seedD = 100;
  env_.env().setDeployment(deployment);
  Store::setPsid("psid-secret");
  // The counter starts at hex 10. getNextOTP() advances it to 11 and gives that counter's
  // passcode, getCurrentOTP() repeats it without moving, and getClickedNextOTP() goes on to 12
  // without telling the listener, so heard stays at two entries.
  Store::setNextOTPCounter("0000000000000010");
  const Text next = Store::getNextOTP();
  ASSERT_TRUE(next);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[1], next);
  EXPECT_EQ(raw("kcccccc"), "0000000000000011");
  EXPECT_EQ(Store::getCurrentOTP(), next);  // the current counter's passcode, not advanced
  EXPECT_EQ(raw("kcccccc"), "0000000000000011");

  const Text clicked = Store::getClickedNextOTP();
  ASSERT_TRUE(clicked);
  EXPECT_NE(clicked, next);
  EXPECT_EQ(raw("kcccccc"), "0000000000000012");
  EXPECT_EQ(heard.size(), 2u);

  Store::setPasscodeListener(nullptr);
  EXPECT_TRUE(Store::getNextOTP());
  EXPECT_EQ(heard.size(), 2u);
  EXPECT_FALSE(Store::isDeviceJailBroken());
}

// Python checks each token: padded standard Base64 segments, the compact JSON of the header
// {"type": "JWT", "alg": "HS256"} and of the payload, and the HMAC-SHA256 of the first two
// segments under the secret.
std::string peerCheckToken(const std::string& token, const std::string& secret,
                           const nlohmann::ordered_json& payload) {
  // The script reaches the shell between single quotes, so it must contain none itself. The
  // compact separators and ensure_ascii=False match a dump without spaces that keeps UTF-8 as it
  // is; json.loads keeps key order, so order is checked too.
  const std::string script = R"PY(
import sys, json, base64, hmac, hashlib
case = json.loads(sys.stdin.read())
h, p, s = case["token"].split(".")
def dec(x):
    raw = base64.b64decode(x, validate=True)
    assert base64.b64encode(raw).decode() == x, "not canonical padded Base64"
    return raw
compact = lambda v: json.dumps(v, separators=(",", ":"), ensure_ascii=False).encode()
header = json.loads(dec(h))
assert list(header.items()) == [("type", "JWT"), ("alg", "HS256")], header
assert dec(h) == compact(header)
assert dec(p) == compact(json.loads(case["payload"])), dec(p)
mac = hmac.new(case["secret"].encode(), (h + "." + p).encode(), hashlib.sha256).digest()
assert dec(s) == mac and len(mac) == 32
print("ok")
)PY";
  // The case goes in through standard input, which spares quoting secrets and payloads for the
  // shell.
  const nlohmann::ordered_json input = {
      {"token", token}, {"secret", secret}, {"payload", payload.dump()}};
  int status = -1;
  const std::string out =
      test::runCommand("/usr/bin/python3 -c '" + script + "' 2>&1", input.dump(), &status);
  // Standard error is merged into the output, so a failed Python assertion shows up in the test's
  // message.
  return status == 0 ? out : "python failed: " + out;
}

TEST_F(ZLMSecurityHeaderManagementTest, HS256TokensVerifyWithPython) {
  // The 392-byte secret is longer than HMAC-SHA256's 64-byte block and so is hashed before use as
  // a key; the last secret has non-ASCII bytes.
  const std::pair<nlohmann::ordered_json, std::string> cases[] = {
      {nlohmann::ordered_json::object(), "secret"},
      {{{"b", 1}, {"a", "zw\xC3\xB6lf \xE2\x82\xAC/"}, {"n", nullptr}, {"l", {1, "x", true}}},
       std::string(392, 'K')},
      {{{"deviceFp", "ABCDEFGHIJ0123456789"}}, "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& [payload, secret] : cases) {
    SCOPED_TRACE(payload.dump());
    const std::string token = Store::encodeJWTPayload(payload, secret);
    EXPECT_EQ(peerCheckToken(token, secret, payload), "ok\n");
  }
  EXPECT_EQ(Store::encodeSegment({{"alg", "HS256"}}), peerBase64(R"({"alg":"HS256"})"));
}

TEST_F(ZLMSecurityHeaderManagementTest, HashedPayloadIsKeyedWithThePublicKeyText) {
  // The stored text serves as plain HMAC key bytes and is not parsed as a public key, so this
  // made-up text works.
  Store::setSignaturePublicKey("stored-public-key-text");
  const nlohmann::ordered_json dict = {{"random", "r"}, {"n", 2}};
  const Text token = Store::generateHashedPayloadWithDict(dict);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, Store::encodeJWTPayload(dict, "stored-public-key-text"));
  EXPECT_EQ(peerCheckToken(*token, "stored-public-key-text", dict), "ok\n");

  // An array is valid JSON but not an object, and the byte 0xFF is not UTF-8, which nlohmann's
  // dump() rejects by throwing. Both have to come out as std::nullopt and not as an exception.
  EXPECT_EQ(Store::generateHashedPayloadWithDict(nlohmann::ordered_json::array({1})), std::nullopt);
  EXPECT_EQ(Store::generateHashedPayloadWithDict({{"bad", "\xFF"}}), std::nullopt);
  // When the key text cannot be read there must be no token at all, rather than one signed under
  // some other key.
  env_.keychain->setLocked(true);
  EXPECT_EQ(Store::generateHashedPayloadWithDict(dict), std::nullopt);
}

}  // namespace
}  // namespace zlm
