/*
 * Checks how the RSA key pair is generated, replaced, deleted and exported, and how the raw public
 * key bits are wrapped as a Base64 SubjectPublicKeyInfo. The keychain export goes through a
 * temporary item under one fixed tag, so several tests look under that tag afterwards to see that
 * nothing is left. The in-memory export must give the same answers without the keychain. Expected
 * bytes come from the openssl command line or from DER lengths written out by hand.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "Categories/ZLMBase64.h"
#include "Security/ZLMSecurity.h"
#include "support/TestEnvironment.h"

namespace zlm {
namespace {

using platform::KeyRef;

std::vector<uint8_t> bytesOf(const std::string& text) {
  return {text.begin(), text.end()};
}

// The temporary item's tag includes a terminating zero byte. Without it the lookups below would
// search for a different tag and find nothing, whatever the export had left behind.
std::vector<uint8_t> exportTag() {
  std::vector<uint8_t> tag = bytesOf(ZLMSecurity::kExportKeyTag);
  tag.push_back(0);
  return tag;
}

// The SubjectPublicKeyInfo that the openssl CLI makes of the same DER, as Base64 text.
std::string opensslNormalisedSpki(const std::vector<uint8_t>& der) {
  test::TempDir dir;
  const auto in = test::writeFile(dir.path(), "spki.der", std::string(der.begin(), der.end()));
  int status = -1;
  // Reading the key and writing it again gives openssl's own encoding, so equal text means the
  // input already had that form. The -w0 keeps base64 from adding line breaks.
  std::string out = test::runCommand(
      "openssl pkey -pubin -inform DER -outform DER -in '" + in.string() + "' | base64 -w0", "",
      &status);
  EXPECT_EQ(status, 0);
  return out;
}

class KeyPairTest : public ::testing::Test {
 protected:
  std::shared_ptr<platform::Keychain> keychain() { return env_.env().keychain(); }

  test::TestEnvironment env_;
};

TEST_F(KeyPairTest, PublicKeyTextIsTheDerSubjectPublicKeyInfoOpensslMakes) {
  ZLMSecurity::generateKeyPair();
  const std::optional<std::string> text = ZLMSecurity::publicKeyString();
  ASSERT_TRUE(text);
  // 294 bytes of DER make 98 groups of three, each four characters long: 392, with no padding.
  EXPECT_EQ(text->size(), 392u);
  EXPECT_EQ(text->find_first_of("\r\n"), std::string::npos);

  const std::vector<uint8_t> der = ZLMBase64::dataWithBase64EncodedString(*text);
  ASSERT_EQ(der.size(), 294u);
  // The outer sequence announces 0x0122 = 290 bytes, which is 294 less its own four-byte header.
  EXPECT_EQ(test::toHex({der.begin(), der.begin() + 4}), "30820122");
  // After 4 header bytes and 15 bytes of algorithm identifier comes the bit string: 0x010f = 271
  // bytes, one for the count of unused bits and 270 of key.
  EXPECT_EQ(test::toHex({der.begin() + 19, der.begin() + 24}), "0382010f00");
  EXPECT_EQ(opensslNormalisedSpki(der), *text);

  // Both halves belong to one pair: the private key exports the same public bits.
  EXPECT_EQ(ZLMSecurity::getKeyBitsFromKey(ZLMSecurity::getPrivateKeyRef()),
            ZLMSecurity::getKeyBitsFromKey(ZLMSecurity::getPublicKeyRef()));
}

TEST_F(KeyPairTest, GeneratingAgainReplacesTheWholePair) {
  ZLMSecurity::generateKeyPair();
  const std::optional<std::string> first = ZLMSecurity::publicKeyString();
  ZLMSecurity::generateKeyPair();
  const std::optional<std::string> second = ZLMSecurity::publicKeyString();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // The text is rebuilt from the private half. Had only the public half been replaced, this would
  // give the first text again.
  const auto privateBits = ZLMSecurity::getKeyBitsFromKey(ZLMSecurity::getPrivateKeyRef());
  ASSERT_TRUE(privateBits);
  EXPECT_EQ(ZLMSecurity::getX509FormattedPublicKey(*privateBits), *second);

  // Only one item is left under each tag: after one deletion nothing is found.
  ZLMSecurity::deleteKeyPair();
  EXPECT_FALSE(ZLMSecurity::getPrivateKeyRef());
  EXPECT_FALSE(ZLMSecurity::getPublicKeyRef());
  EXPECT_FALSE(ZLMSecurity::publicKeyString());
}

// The sizes sit on both sides of the points where a DER length grows by a byte. With 126 key bytes
// the bit string holds 127, which fits the short form 7f; with 127 it holds 128 and needs 8180.
// The outer length counts those extra bytes too: 15 + 2 + 127 = 144 (0x90), then 15 + 3 + 128 =
// 146 (0x92).
TEST_F(KeyPairTest, SubjectPublicKeyInfoLengthsForShortAndLongKeyBits) {
  const std::string identifier = "300d06092a864886f70d0101010500";
  struct Case {
    size_t bits;
    std::string head;  // everything before the key bits
  };
  const Case cases[] = {
      {100, "3076" + identifier + "036500"},
      {126, "308190" + identifier + "037f00"},
      {127, "308192" + identifier + "03818000"},
      {270, "30820122" + identifier + "0382010f00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    std::vector<uint8_t> bits(c.bits);
    // Neighbouring bytes differ (1, 8, 15 and so on), so a shifted or cut copy does not compare
    // equal.
    for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<uint8_t>(i * 7 + 1);
    const std::vector<uint8_t> der =
        ZLMBase64::dataWithBase64EncodedString(ZLMSecurity::getX509FormattedPublicKey(bits));
    const std::vector<uint8_t> head = test::fromHex(c.head);
    ASSERT_EQ(der.size(), head.size() + bits.size());
    EXPECT_EQ(test::toHex({der.begin(), der.begin() + static_cast<long>(head.size())}), c.head);
    EXPECT_TRUE(std::equal(bits.begin(), bits.end(), der.begin() + static_cast<long>(head.size())));
  }
}

// Lengths below 128 take one byte. Longer ones take 0x80 plus the number of length bytes, then the
// length with its high byte first: 600 is 0x0258, so 82 02 58.
TEST_F(KeyPairTest, EncodeLengthWritesDerLengths) {
  struct Case {
    size_t length;
    std::string hex;
  };
  const Case cases[] = {
      {0, "00"},         {127, "7f"},         {128, "8180"},
      {255, "81ff"},     {256, "820100"},     {600, "820258"},
      {65535, "82ffff"}, {65536, "83010000"}, {SIZE_MAX, "88ffffffffffffffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // Room for the longest case: one leading byte and the eight bytes of SIZE_MAX.
    uint8_t out[9] = {};
    const size_t written = ZELMOR_encodeLength(out, c.length);
    EXPECT_EQ(test::toHex({out, out + written}), c.hex);
    // With a null buffer nothing is written and only the size is returned, so a caller can measure
    // first.
    EXPECT_EQ(ZELMOR_encodeLength(nullptr, c.length), written);
  }
}

TEST_F(KeyPairTest, ExportRemovesALeftoverTemporaryItem) {
  ZLMSecurity::generateKeyPair();
  const std::optional<std::string> expected = ZLMSecurity::publicKeyString();
  ASSERT_TRUE(expected);

  // Another key left under the temporary tag by an export that never finished.
  ASSERT_EQ(keychain()->generateKeyPair(bytesOf("other.private"), bytesOf("other.public"), 2048,
                                        platform::Accessibility::kAfterFirstUnlockThisDeviceOnly),
            0);
  std::optional<KeyRef> other;
  // A key that differs from the app's own, so an export that picked up the leftover would return
  // the wrong text.
  ASSERT_EQ(keychain()->copyKey(bytesOf("other.public"), &other), 0);
  ASSERT_EQ(keychain()->addKey(exportTag(), *other,
                               platform::Accessibility::kAfterFirstUnlockThisDeviceOnly, nullptr),
            0);
  // The refused second add proves that the tag is taken, so an export that did not clear it first
  // would run into the same error.
  ASSERT_EQ(keychain()->addKey(exportTag(), *other,
                               platform::Accessibility::kAfterFirstUnlockThisDeviceOnly, nullptr),
            platform::kKeychainDuplicateItem);

  // The export must replace the leftover, return the app's own key and then remove its temporary
  // item.
  EXPECT_EQ(ZLMSecurity::publicKeyString(), expected);
  std::optional<KeyRef> left;
  EXPECT_EQ(keychain()->copyKey(exportTag(), &left), platform::kKeychainItemNotFound);
}

TEST_F(KeyPairTest, NoKeyOrARefusingKeychainGivesNone) {
  EXPECT_FALSE(ZLMSecurity::getKeyBitsFromKey(std::nullopt));
  EXPECT_FALSE(ZLMSecurity::getPrivateKeyRef());
  EXPECT_FALSE(ZLMSecurity::publicKeyString());

  ZLMSecurity::generateKeyPair();
  // Fetched before the lock, so the failed export below is due to the export's own use of the
  // keychain and not to a missing key.
  const std::optional<KeyRef> key = ZLMSecurity::getPublicKeyRef();
  ASSERT_TRUE(key);
  keychain()->setLocked(true);
  EXPECT_FALSE(ZLMSecurity::getPrivateKeyRef());
  EXPECT_FALSE(ZLMSecurity::getKeyBitsFromKey(key));
  keychain()->setLocked(false);

  // The refused export leaves no temporary item, and the same reference exports again once the
  // keychain is unlocked.
  std::optional<KeyRef> left;
  EXPECT_EQ(keychain()->copyKey(exportTag(), &left), platform::kKeychainItemNotFound);
  EXPECT_TRUE(ZLMSecurity::getKeyBitsFromKey(key));
}

// The pin check's in-memory export: the bits of the keychain's export for every key that the
// keychain's add takes, none for every key that it refuses, and no keychain involved (a locked
// one answers the same).
TEST_F(KeyPairTest, InMemoryBitsAreTheExportsWithoutTheKeychain) {
  ZLMSecurity::generateKeyPair();
  const std::optional<KeyRef> privateKey = ZLMSecurity::getPrivateKeyRef();
  const std::optional<KeyRef> publicKey = ZLMSecurity::getPublicKeyRef();
  ASSERT_TRUE(privateKey && publicKey);
  const auto exported = ZLMSecurity::getKeyBitsFromKey(publicKey);
  ASSERT_TRUE(exported);
  // As the transport hands a leaf over: the DER alone, never parsed.
  const KeyRef unparsed{platform::KeyClass::kPublic, publicKey->der};
  // The SubjectPublicKeyInfo form of the same key, which OpenSSL would read but the add refuses.
  const std::vector<uint8_t> spki =
      ZLMBase64::dataWithBase64EncodedString(*ZLMSecurity::publicKeyString());
  // The sequence announces three bytes but only two follow.
  const std::vector<uint8_t> notDer = {0x30, 0x03, 0x02, 0x01};
  const struct {
    const char* name;
    std::optional<KeyRef> key;
  } cases[] = {
      {"private half", privateKey},
      {"public half", publicKey},
      {"unparsed public DER", unparsed},
      {"public DER as a private key", KeyRef{platform::KeyClass::kPrivate, publicKey->der}},
      {"SubjectPublicKeyInfo", KeyRef{platform::KeyClass::kPublic, {spki.begin(), spki.end()}}},
      {"not DER", KeyRef{platform::KeyClass::kPublic, {notDer.begin(), notDer.end()}}},
      {"nothing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The keychain's answer serves as the expected value, for refused keys as well as accepted
    // ones.
    const auto viaKeychain = ZLMSecurity::getKeyBitsFromKey(c.key);
    EXPECT_EQ(ZLMSecurity::publicKeyBitsOf(c.key), viaKeychain);
    // Every case that yields bits is built from the same pair, so those bits must be the public
    // half's.
    if (viaKeychain) {
      EXPECT_EQ(*viaKeychain, *exported);
    }
    // Locked only around the in-memory call; the next case needs the keychain open again for its
    // reference answer.
    keychain()->setLocked(true);
    EXPECT_EQ(ZLMSecurity::publicKeyBitsOf(c.key), viaKeychain);
    keychain()->setLocked(false);
  }
}

// All exports share one temporary tag, so overlapping ones could remove or read each other's item.
// Eight threads make ten exports each, half of them from the private key and half from a freshly
// looked-up public key, and each must lead to the same text.
TEST_F(KeyPairTest, ConcurrentExportsDoNotDisturbEachOther) {
  ZLMSecurity::generateKeyPair();
  const std::optional<std::string> expected = ZLMSecurity::publicKeyString();
  ASSERT_TRUE(expected);
  const std::optional<KeyRef> privateKey = ZLMSecurity::getPrivateKeyRef();
  ASSERT_TRUE(privateKey);

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it. The rest can be captured
    // by reference, since the threads are joined before those variables go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::optional<std::vector<uint8_t>> bits =
            (t % 2 == 0) ? ZLMSecurity::getKeyBitsFromKey(privateKey)
                         : ZLMSecurity::getKeyBitsFromKey(ZLMSecurity::getPublicKeyRef());
        if (!bits || ZLMSecurity::getX509FormattedPublicKey(*bits) != *expected) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  std::optional<KeyRef> left;
  EXPECT_EQ(keychain()->copyKey(exportTag(), &left), platform::kKeychainItemNotFound);
}

}  // namespace
}  // namespace zlm
