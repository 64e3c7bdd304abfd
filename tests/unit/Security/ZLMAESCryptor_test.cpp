/*
 * Checks decryption of messages made of a 16-byte vector followed by AES-CBC ciphertext, with the
 * key given as Base64 text. Seeded generators supply keys and texts, and the openssl command,
 * which must be installed, encrypts them. One test goes through key lengths and text sizes, the
 * other through input that must give nullopt.
 */
#include "Security/ZLMAESCryptor.h"

#include <gtest/gtest.h>

#include <random>

#include "Categories/ZLMBase64.h"
#include "support/TestEnvironment.h"

namespace zlm {
namespace {

using Bytes = std::vector<uint8_t>;

// The same seed gives the same bytes on each run; different seeds keep key, vector and text apart.
Bytes randomBytes(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes out(count);
  for (auto& b : out) b = static_cast<uint8_t>(generator());
  return out;
}

// `openssl enc` encryption of `plain` under `cipher`, with the vector in front of the output.
Bytes peerMessage(const std::string& cipher, const Bytes& key, const Bytes& iv,
                  const Bytes& plain) {
  int status = -1;
  const std::string out = test::runCommand("openssl enc -" + cipher + " -K " + test::toHex(key) +
                                               " -iv " + test::toHex(iv) + " 2>/dev/null",
                                           std::string(plain.begin(), plain.end()), &status);
  EXPECT_EQ(status, 0);
  // Given -K and -iv, openssl writes ciphertext alone, so the vector is put in front here.
  Bytes message = iv;
  message.insert(message.end(), out.begin(), out.end());
  return message;
}

TEST(ZLMAESCryptorTest, DecryptsOpensslOutputWithTheVectorInFront) {
  struct Case {
    size_t keyLength;
    const char* cipher;
    size_t peerKeyLength;
  };
  // The key length rule of the cipher runs: 16 bytes give AES-192 with zero bytes appended.
  const Case cases[] = {{32, "aes-256-cbc", 32},
                        {16, "aes-192-cbc", 24},
                        {8, "aes-128-cbc", 16},
                        {48, "aes-256-cbc", 32}};
  for (const Case& c : cases) {
    // 0 and 16 bytes both end in a whole block of padding, 5 in a partly filled one.
    for (const size_t size : {0u, 5u, 16u, 100u}) {
      SCOPED_TRACE(testing::Message() << c.keyLength << "-byte key, " << size << " bytes");
      const Bytes key = randomBytes(c.keyLength, 1);
      Bytes peerKey = key;
      // resize both pads and cuts: 8 bytes grow to 16 and 16 to 24 with zeros, while 48 lose their
      // last 16.
      peerKey.resize(c.peerKeyLength, 0);
      const Bytes plain = randomBytes(size, 2);
      const Bytes message = peerMessage(c.cipher, peerKey, randomBytes(16, 3), plain);
      EXPECT_EQ(ZLMAESCryptor::decryptAES(message, ZLMBase64::base64forData(key)), plain);
    }
  }
}

TEST(ZLMAESCryptorTest, RefusesShortDataAndWrongKeys) {
  // Must exist before the calls, so that anything they log lands in the folder examined at the
  // end.
  test::TestEnvironment env;
  const Bytes key = randomBytes(32, 4);
  const std::string keyText = ZLMBase64::base64forData(key);
  // One byte short of a vector.
  EXPECT_EQ(ZLMAESCryptor::decryptAES(randomBytes(15, 5), keyText), std::nullopt);
  EXPECT_EQ(ZLMAESCryptor::decryptAES(randomBytes(16, 5), keyText), std::nullopt);  // no block
  const Bytes message = peerMessage("aes-256-cbc", key, randomBytes(16, 6), randomBytes(20, 7));
  // 20 bytes of text encrypt to 32; dropping one leaves 31, not whole blocks.
  EXPECT_EQ(ZLMAESCryptor::decryptAES(Bytes(message.begin(), message.end() - 1), keyText),
            std::nullopt);
  Bytes wrong = key;
  // One flipped bit is enough to make another key. With fixed seeds the padding check fails on
  // every run, not just on most.
  wrong[5] ^= 0x40;
  EXPECT_EQ(ZLMAESCryptor::decryptAES(message, ZLMBase64::base64forData(wrong)), std::nullopt);
  // Its failures are logged at VERBOSE, which writes nothing.
  EXPECT_TRUE(test::readLogRecords(env.logFolder()).empty());
}

}  // namespace
}  // namespace zlm
