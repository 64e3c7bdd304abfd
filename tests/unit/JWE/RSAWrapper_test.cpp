/*
 * Runs RSA key generation, encryption and decryption against two outside witnesses: the test
 * keychain, from which the stored items are read back, and the openssl command line, which has to
 * read our blocks and make blocks we can read. The fixture holds one wrapper, a folder for key and
 * block files, and a mark in the console output. A refusal shows as an empty result plus, in most
 * cases, one console line, so results are checked together with counts of new lines. A pair has to
 * be generated before either direction gives a result.
 */
#include "JWE/RSAWrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/TestEnvironment.h"

namespace zlm {
namespace {

using platform::KeyClass;
using platform::KeyRef;

constexpr char kPrivateTag[] = "com.example.rsawrapper.private";
constexpr char kPublicTag[] = "com.example.rsawrapper.public";

// Copies byte for byte with no change of encoding, so UTF-8 text and raw blocks both survive the
// way there and back through textOf.
std::vector<uint8_t> bytesOf(const std::string& text) {
  return {text.begin(), text.end()};
}

std::string textOf(const std::vector<uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

class RSAWrapperTest : public ::testing::Test {
 protected:
  // The key item under `tag`, as the keychain hands it out.
  std::optional<KeyRef> item(const std::string& tag) {
    std::optional<KeyRef> key;
    // Any status but success gives an empty result, so a missing item and a refused read look
    // alike to the caller.
    if (env_.keychain->copyKey(bytesOf(tag), &key) != platform::kKeychainSuccess) return {};
    return key;
  }

  // How often `line` was printed on the console since the last call.
  int printed(const std::string& line) {
    // The console hands out its lines from the start, so counting begins behind those already
    // seen: with 3 seen and 5 present, only the last 2 are compared.
    const auto lines = env_.console->lines();
    const auto count = std::count(lines.begin() + static_cast<long>(seenLines_), lines.end(), line);
    // The mark moves to the end whatever was counted, so lines that did not match are used up as
    // well. Tests drop the result of printed("") just to skip earlier output.
    seenLines_ = lines.size();
    return static_cast<int>(count);
  }

  // The openssl command line's PKCS#1 v1.5 operations with the PKCS#1 DER keys of `key`.
  std::string cliDecrypt(const KeyRef& privateKey, const std::vector<uint8_t>& block) {
    const auto keyFile =
        test::writeFile(dir_.path(), "private.der", std::string(privateKey.der.view()));
    const auto in = test::writeFile(dir_.path(), "block.bin", textOf(block));
    return test::run("openssl pkeyutl -decrypt -keyform DER -inkey " + test::quoted(keyFile) +
                     " -pkeyopt rsa_padding_mode:pkcs1 -in " + test::quoted(in));
  }
  std::vector<uint8_t> cliEncrypt(const KeyRef& publicKey, const std::string& plain) {
    const auto keyFile =
        test::writeFile(dir_.path(), "public.der", std::string(publicKey.der.view()));
    // Without -in, openssl takes its input from standard input, which is where the plain text
    // goes.
    return bytesOf(test::run("openssl pkeyutl -encrypt -pubin -keyform DER -inkey " +
                                 test::quoted(keyFile) + " -pkeyopt rsa_padding_mode:pkcs1",
                             plain));
  }

  // Declared before the wrapper, so it is built earlier and torn down later than the object that
  // works with its keychain.
  test::TestEnvironment env_;
  test::TempDir dir_;
  RSAWrapper rsa_;
  size_t seenLines_ = 0;
};

TEST_F(RSAWrapperTest, OnlyTheThreeSizesAreAcceptedAndARefusalDropsTheKeysHeld) {
  const struct {
    uint64_t bits;
    bool accepted;
  } cases[] = {{512, true}, {1024, true}, {2048, true}, {0, false}, {4096, false}, {768, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    // A pair held before must not survive a refused generation.
    ASSERT_TRUE(rsa_.generateKeyPair(512, kPrivateTag, kPublicTag));
    // Skips what the set-up generation printed, so the count below belongs to the call under test
    // alone.
    printed("");

    EXPECT_EQ(rsa_.generateKeyPair(c.bits, kPrivateTag, kPublicTag), c.accepted);
    EXPECT_EQ(printed("Key size is wrong"), c.accepted ? 0 : 1);
    EXPECT_EQ(rsa_.getPublicKey().has_value(), c.accepted);
    EXPECT_EQ(rsa_.getPrivateKey().has_value(), c.accepted);
    // A refused size leaves no pair, and the checks below dereference both getters.
    if (!c.accepted) continue;

    // Both halves are the keychain's items under their tags, one key each.
    const auto privateItem = item(kPrivateTag);
    const auto publicItem = item(kPublicTag);
    ASSERT_TRUE(privateItem && publicItem);
    EXPECT_EQ(privateItem->keyClass, KeyClass::kPrivate);
    EXPECT_EQ(privateItem->der, rsa_.getPrivateKey()->der);
    EXPECT_EQ(publicItem->keyClass, KeyClass::kPublic);
    EXPECT_EQ(publicItem->der, rsa_.getPublicKey()->der);
    const auto block = rsa_.encrypt("size");
    ASSERT_TRUE(block);
    // A block is as long as the modulus, however short the text: 64 bytes for 512 bits, 256 for
    // 2048.
    EXPECT_EQ(block->size(), c.bits / 8);
    EXPECT_EQ(rsa_.decprypt(*block), "size");
  }
}

TEST_F(RSAWrapperTest, BlocksGoBothWaysWithTheOpensslCommandLine) {
  for (const uint64_t bits : {512u, 1024u, 2048u}) {
    SCOPED_TRACE(bits);
    ASSERT_TRUE(rsa_.generateKeyPair(bits, kPrivateTag, kPublicTag));
    // Mixes UTF-8 characters of one, two and three bytes, so confusing characters with bytes would
    // show. With 2048 appended the text is 17 bytes, well under the 53 that the smallest key can
    // take.
    const std::string text = "Grüße, ✓ " + std::to_string(bits);

    const auto ours = rsa_.encrypt(text);
    ASSERT_TRUE(ours);
    EXPECT_EQ(cliDecrypt(*rsa_.getPrivateKey(), *ours), text);

    const std::vector<uint8_t> theirs = cliEncrypt(*rsa_.getPublicKey(), text);
    ASSERT_EQ(theirs.size(), bits / 8);
    EXPECT_EQ(rsa_.decprypt(theirs), text);
    // PKCS#1 v1.5 is randomised: the same text never gives the same block twice.
    EXPECT_NE(*ours, theirs);
    EXPECT_NE(rsa_.encrypt(text), ours);
  }
}

TEST_F(RSAWrapperTest, TheLongestTextIsTheBlockLessElevenBytes) {
  for (const uint64_t bits : {512u, 1024u, 2048u}) {
    SCOPED_TRACE(bits);
    ASSERT_TRUE(rsa_.generateKeyPair(bits, kPrivateTag, kPublicTag));
    // The padding needs at least 11 bytes: two at the front, eight random ones and a zero before
    // the text. That leaves 53 of 64 bytes for 512 bits and 245 of 256 for 2048.
    const size_t longest = bits / 8 - 11;  // 117 bytes for 1024 bits
    printed("");

    const auto fits = rsa_.encrypt(std::string(longest, 'a'));
    ASSERT_TRUE(fits);
    EXPECT_EQ(cliDecrypt(*rsa_.getPrivateKey(), *fits), std::string(longest, 'a'));
    EXPECT_EQ(printed("Failed Encryption"), 0);

    // A refused encryption gives nothing, not an empty block that would pass for a ciphertext.
    EXPECT_EQ(rsa_.encrypt(std::string(longest + 1, 'a')), std::nullopt);
    EXPECT_EQ(rsa_.encryptBase64(std::string(longest + 1, 'a')), std::nullopt);
    // Two refusals, two lines: the Base64 route must not add a line of its own to the one for the
    // failed encryption.
    EXPECT_EQ(printed("Failed Encryption"), 2);
  }
}

TEST_F(RSAWrapperTest, Base64OfA2048BitBlockIsSixCrLfLines) {
  ASSERT_TRUE(rsa_.generateKeyPair(2048, kPrivateTag, kPublicTag));
  const auto text = rsa_.encryptBase64("short text");
  ASSERT_TRUE(text);

  std::vector<std::string> lines;
  // Splits at each CR LF and keeps the piece behind the last one even if it is empty, so a break
  // at the very end would count as a seventh line.
  for (size_t at = 0;;) {
    const size_t end = text->find("\r\n", at);
    lines.push_back(text->substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 2;
  }
  ASSERT_EQ(lines.size(), 6u);
  size_t characters = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    // 256 bytes are 85 groups of three and one byte over, which makes 86 groups of four
    // characters, or 344. Five lines of 64 take 320 and leave 24 for the sixth.
    EXPECT_EQ(lines[i].size(), i < 5 ? 64u : 24u) << i;
    // Looks for either character by itself, which also catches a lone CR or LF that the split at
    // the pair leaves inside a line.
    EXPECT_EQ(lines[i].find_first_of("\r\n"), std::string::npos) << i;
    characters += lines[i].size();
  }
  EXPECT_EQ(characters, 344u);

  // coreutils reads the same block, and the line breaks do not bother our decoding.
  const std::vector<uint8_t> block = bytesOf(test::run("tr -d '\\r\\n' | base64 -d", *text));
  ASSERT_EQ(block.size(), 256u);
  EXPECT_EQ(cliDecrypt(*rsa_.getPrivateKey(), block), "short text");
  EXPECT_EQ(rsa_.decpryptBase64(*text), "short text");
}

TEST_F(RSAWrapperTest, WhatIsNoBlockOfThePairGivesNothing) {
  printed("");
  // Without keys.
  EXPECT_EQ(rsa_.encrypt("x"), std::nullopt);
  EXPECT_EQ(rsa_.encryptBase64("x"), std::nullopt);
  EXPECT_EQ(printed("Failed Encryption"), 2);
  // The raw input has the full length of a 1024-bit block, and 172 is the Base64 length of such a
  // block.
  EXPECT_EQ(rsa_.decprypt(std::vector<uint8_t>(128, 1)), std::nullopt);
  EXPECT_EQ(rsa_.decpryptBase64(std::string(172, 'A')), std::nullopt);
  EXPECT_EQ(printed("Failed Decrypt"), 2);

  ASSERT_TRUE(rsa_.generateKeyPair(1024, kPrivateTag, kPublicTag));
  const std::vector<uint8_t> block = *rsa_.encrypt("payload");
  const std::string text = *rsa_.encryptBase64("payload");
  // The second pair needs tags of its own, since generating under the fixture's tags would replace
  // the fixture's items in the keychain.
  RSAWrapper other;
  ASSERT_TRUE(other.generateKeyPair(1024, "other.private", "other.public"));

  std::vector<uint8_t> flipped = block;
  // One changed bit gives the private key operation a different number, whose result has nothing
  // in common with the original block, so its padding almost surely does not hold.
  flipped[60] ^= 0x01;
  std::vector<uint8_t> longer = block;
  longer.push_back(0);
  const struct {
    const char* what;
    std::vector<uint8_t> input;
  } blocks[] = {
      {"empty", {}},
      {"one byte short", {block.begin(), block.end() - 1}},
      {"one byte long", longer},
      {"a bit flipped", flipped},
      {"another key's block", *other.encrypt("payload")},
  };
  for (const auto& c : blocks) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rsa_.decprypt(c.input), std::nullopt);
    EXPECT_EQ(printed("Failed Decrypt"), 1);
  }

  // A 1024-bit block ends in a group with one padding sign, so the added "A" stands behind the
  // padding. Cutting the last four characters takes two bytes away and leaves 126 of 128.
  const struct {
    const char* what;
    std::string input;
  } texts[] = {
      {"empty", ""},
      {"a group left incomplete", text + "A"},
      {"padding inside", text.substr(0, 8) + "==" + text.substr(8)},
      {"a block short", text.substr(0, text.size() - 4)},
      {"only line breaks", "\r\n\r\n"},
  };
  for (const auto& c : texts) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rsa_.decpryptBase64(c.input), std::nullopt);
    EXPECT_EQ(printed("Failed Decrypt"), 1);
  }

  // Characters outside the alphabet are skipped, wherever they stand.
  std::string scattered = " \t" + text.substr(0, 10) + "\n\u00e9*" + text.substr(10) + "\r\n";
  EXPECT_EQ(rsa_.decpryptBase64(scattered), "payload");
  EXPECT_EQ(printed("Failed Decrypt"), 0);
}

TEST_F(RSAWrapperTest, ABlockThatIsNoUtf8TextGivesNothingWithoutALine) {
  ASSERT_TRUE(rsa_.generateKeyPair(1024, kPrivateTag, kPublicTag));
  printed("");
  // The bytes 0xFF and 0xFE never occur in UTF-8. The block itself is sound and decrypts, so only
  // the step from bytes to text fails, and the missing line tells the two failures apart.
  EXPECT_EQ(rsa_.decprypt(cliEncrypt(*rsa_.getPublicKey(), "\xff\xfe")), std::nullopt);
  EXPECT_EQ(printed("Failed Decrypt"), 0);
  // An empty text is a proper result and differs from no result at all.
  EXPECT_EQ(rsa_.decprypt(cliEncrypt(*rsa_.getPublicKey(), "")), "");
}

TEST_F(RSAWrapperTest, GenerationReplacesEveryKeyUnderItsTags) {
  // A key some other code left under the public tag, and a first pair under both.
  RSAWrapper stranger;
  ASSERT_TRUE(stranger.generateKeyPair(512, "stranger.private", "stranger.public"));
  // A private key is put under the public tag on purpose: a deletion limited to public keys would
  // leave it there.
  ASSERT_EQ(
      env_.keychain->addKey(bytesOf(kPublicTag), *stranger.getPrivateKey(),
                            platform::Accessibility::kAfterFirstUnlockThisDeviceOnly, nullptr),
      platform::kKeychainSuccess);
  ASSERT_TRUE(rsa_.generateKeyPair(1024, kPrivateTag, kPublicTag));
  // Kept as a copy, because the next generation replaces the pair that the wrapper holds.
  const KeyRef first = *rsa_.getPrivateKey();

  ASSERT_TRUE(rsa_.generateKeyPair(1024, kPrivateTag, kPublicTag));
  EXPECT_NE(rsa_.getPrivateKey()->der, first.der);
  EXPECT_EQ(item(kPrivateTag)->der, rsa_.getPrivateKey()->der);
  // The public tag holds the new public half and nothing else: the stranger's private key is gone.
  EXPECT_EQ(item(kPublicTag)->keyClass, KeyClass::kPublic);
  EXPECT_EQ(item(kPublicTag)->der, rsa_.getPublicKey()->der);

  // One deletion per tag leaves nothing, so no second key hid behind the first.
  for (const char* tag : {kPrivateTag, kPublicTag}) {
    EXPECT_EQ(env_.keychain->deleteKeys(bytesOf(tag)), platform::kKeychainSuccess);
    EXPECT_FALSE(item(tag)) << tag;
  }
}

TEST_F(RSAWrapperTest, AKeychainThatRefusesTheItemsLeavesNoPairHeld) {
  ASSERT_TRUE(rsa_.generateKeyPair(512, kPrivateTag, kPublicTag));
  // The 512-bit pair was complete before the lock. It has to go all the same, or callers would go
  // on using the old key after a generation that reported failure.
  env_.keychain->setLocked(true);
  EXPECT_FALSE(rsa_.generateKeyPair(1024, kPrivateTag, kPublicTag));
  EXPECT_FALSE(rsa_.getPublicKey());
  EXPECT_FALSE(rsa_.getPrivateKey());
  EXPECT_EQ(rsa_.encrypt("x"), std::nullopt);
}

}  // namespace
}  // namespace zlm
