/*
 * Checks the symmetric cipher wrapper against independent answers: the openssl command line,
 * published vectors and its own decryption of the peer's output. Keys and vectors are first
 * brought to a length the cipher accepts, so the tests apply the same padding or cutting by hand
 * before they hand a key to openssl. Inputs come from a generator with fixed seeds, which makes a
 * failing row repeatable. The remaining tests cover the status and error given on failure, the log
 * records of failed creations and first use from several threads. An openssl binary with the
 * legacy provider must be reachable through the shell.
 */
#include "Security/ZLMCommonCryptor.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "Security/ZLMCommonCryptoError.h"
#include "support/TestEnvironment.h"

namespace zlm {
namespace {

using Bytes = std::vector<uint8_t>;

// Equal seeds give equal bytes on any platform, since the standard fixes the output of mt19937.
// The low eight bits of a draw become one byte, so a shorter result is a prefix of a longer one
// with the same seed.
Bytes randomBytes(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes out(count);
  for (auto& b : out) b = static_cast<uint8_t>(generator());
  return out;
}

// The first argument is taken by value, so the caller's vector stays as it was.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs `openssl enc` with `args` over `input` and gives its output.
Bytes opensslEnc(const std::string& args, const Bytes& input) {
  // Starts at a failing value, so success has to be reported by the run itself. Standard error is
  // discarded, which leaves the exit status and the printed arguments as the clues to a failed
  // command.
  int status = -1;
  const std::string out = test::runCommand("openssl enc " + args + " 2>/dev/null",
                                           std::string(input.begin(), input.end()), &status);
  EXPECT_EQ(status, 0) << args;
  return {out.begin(), out.end()};
}

// OpenSSL 3 keeps DES, CAST5 and RC4 in its legacy provider. Naming a provider explicitly stops
// the default one from loading by itself, so both are listed. The leading space lets the text be
// appended directly to a cipher name.
const std::string kLegacy = " -provider legacy -provider default";

class ZLMCommonCryptorTest : public ::testing::Test {
 protected:
  // Failed cryptor creations are logged; the log files go to this test's own folder.
  test::TestEnvironment env_;
};

// An AES key moves up to the next size even when it already has a valid one: under 16 bytes gives
// 16, 16 to 23 gives 24, and 24 or more gives 32. DES and 3DES have one fixed length, CAST is held
// between 5 and 16, RC4 has only an upper limit of 512, and the unknown algorithm 9 leaves the key
// alone.
TEST_F(ZLMCommonCryptorTest, FixKeyLengthsPadsAndCutsPerAlgorithm) {
  struct Case {
    uint32_t algorithm;
    size_t before;
    size_t after;
  };
  const Case cases[] = {
      {kCCAlgorithmAES, 0, 16},
      {kCCAlgorithmAES, 15, 16},
      {kCCAlgorithmAES, 16, 24},
      {kCCAlgorithmAES, 23, 24},
      {kCCAlgorithmAES, 24, 32},
      {kCCAlgorithmAES, 32, 32},
      {kCCAlgorithmAES, 40, 32},
      {kCCAlgorithmDES, 3, 8},
      {kCCAlgorithmDES, 20, 8},
      {kCCAlgorithm3DES, 16, 24},
      {kCCAlgorithm3DES, 30, 24},
      {kCCAlgorithmCAST, 0, 5},
      {kCCAlgorithmCAST, 4, 5},
      {kCCAlgorithmCAST, 10, 10},
      {kCCAlgorithmCAST, 17, 16},
      {kCCAlgorithmRC4, 0, 0},
      {kCCAlgorithmRC4, 512, 512},
      {kCCAlgorithmRC4, 600, 512},
      {9, 7, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "algorithm " << c.algorithm << ", " << c.before << " bytes");
    const Bytes original = randomBytes(c.before, 7);
    Bytes key = original;
    Bytes iv = randomBytes(3, 8);
    ZLMCommonCryptor::FixKeyLengths(c.algorithm, key, &iv);
    ASSERT_EQ(key.size(), c.after);
    // Going from 15 to 16 keeps 15 bytes and expects one zero after them. Going from 40 to 32
    // keeps 32 and leaves an empty tail, for which the zero check holds trivially.
    const size_t kept = std::min(c.before, c.after);
    EXPECT_TRUE(std::equal(key.begin(), key.begin() + kept, original.begin()));
    EXPECT_TRUE(std::all_of(key.begin() + kept, key.end(), [](uint8_t b) { return b == 0; }));
    // The vector takes the length of the adjusted key, not that of the cipher's block: three bytes
    // become 32 beside a 24-byte AES key.
    EXPECT_EQ(iv.size(), c.after);
  }
}

// Which AES the key length selects, checked against openssl with the key as the fix-up leaves
// it. A 16-byte key in particular gives AES-192 with eight zero bytes appended, and a 24-byte
// key AES-256.
TEST_F(ZLMCommonCryptorTest, AesPairMatchesOpensslForEveryKeyLength) {
  struct Case {
    size_t keyLength;
    const char* cipher;
    size_t peerKeyLength;
  };
  const Case cases[] = {{32, "aes-256-cbc", 32},
                        {16, "aes-192-cbc", 24},
                        {10, "aes-128-cbc", 16},
                        {20, "aes-192-cbc", 24},
                        {40, "aes-256-cbc", 32}};
  for (const Case& c : cases) {
    const Bytes key = randomBytes(c.keyLength, static_cast<uint32_t>(c.keyLength));
    Bytes peerKey = key;
    // One call covers both directions: a 10-byte key gains six zero bytes, and a 40-byte key loses
    // its last eight. The peer gets the finished key because the cipher named beside it needs
    // exactly that many bytes.
    peerKey.resize(c.peerKeyLength, 0);
    // These sizes surround the 16-byte block. With padding, 0 and 15 bytes both encrypt to 16,
    // while 16 and 17 both encrypt to 32, because a full block of padding is added when the input
    // already ends on a boundary.
    for (const size_t size : {0u, 1u, 15u, 16u, 17u, 1000u}) {
      SCOPED_TRACE(testing::Message() << c.keyLength << "-byte key, " << size << " bytes");
      const Bytes plain = randomBytes(size, static_cast<uint32_t>(size));
      // 32 hex zeros spell the 16-byte zero vector, which the AES pair uses without being given
      // one.
      const Bytes peer = opensslEnc(std::string("-") + c.cipher + " -K " + test::toHex(peerKey) +
                                        " -iv " + std::string(32, '0'),
                                    plain);
      const auto ours = ZLMCommonCryptor::AES256EncryptedDataUsingKey(plain, key);
      ASSERT_TRUE(ours.has_value());
      EXPECT_EQ(*ours, peer);
      // Decryption starts from the peer's bytes, so it is tested on data the wrapper did not
      // produce.
      EXPECT_EQ(ZLMCommonCryptor::decryptedAES256DataUsingKey(peer, key), plain);
    }
  }
}

TEST_F(ZLMCommonCryptorTest, TextKeyIsItsUtf8Bytes) {
  const Bytes plain = randomBytes(40, 1);
  const std::string key = "p\xC3\xA4ssw\xC3\xB6rd with thirty-two bytes.";
  // The text and byte forms of a key must lead to the same cipher key. The two accented letters
  // take two bytes apiece, so a conversion that counted characters or changed the encoding would
  // give different ciphertext.
  EXPECT_EQ(ZLMCommonCryptor::AES256EncryptedDataUsingKey(plain, key),
            ZLMCommonCryptor::AES256EncryptedDataUsingKey(plain, Bytes(key.begin(), key.end())));
}

// The legacy and triple-DES ciphers against the openssl command line, and back.
TEST_F(ZLMCommonCryptorTest, OtherCiphersMatchOpensslAndRoundTrip) {
  struct Case {
    const char* name;
    uint32_t algorithm;
    size_t keyLength;
    std::string peerArgs;  // the key and, for block ciphers, the zero vector are appended
    bool blockCipher;
  };
  const Case cases[] = {
      {"DES", kCCAlgorithmDES, 8, "-des-cbc" + kLegacy, true},
      {"3DES", kCCAlgorithm3DES, 24, "-des-ede3-cbc", true},
      {"CAST", kCCAlgorithmCAST, 16, "-cast5-cbc" + kLegacy, true},
      {"RC4", kCCAlgorithmRC4, 16, "-rc4" + kLegacy, false},
  };
  for (const Case& c : cases) {
    // The sizes sit around the 8-byte block of DES, 3DES and CAST: 7 bytes pad to 8, 8 to 16, and
    // 100 to 104. RC4 keeps the input length, so for empty input it must return a present but
    // empty result, which is different from no result.
    for (const size_t size : {0u, 7u, 8u, 100u}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << size << " bytes");
      const Bytes key = randomBytes(c.keyLength, 11);
      const Bytes plain = randomBytes(size, 12);
      std::string args = c.peerArgs + " -K " + test::toHex(key);
      // An 8-byte block needs 16 hex digits of vector; RC4 is a stream cipher and takes none.
      if (c.blockCipher) args += " -iv " + std::string(16, '0');
      const Bytes peer = opensslEnc(args, plain);

      // Starts at a value other than kCCSuccess, so the later check proves that the call wrote it.
      int32_t status = 1;
      // The padding option is passed for RC4 as well and must have no effect there, since the
      // peer's output is unpadded.
      const auto ours = ZLMCommonCryptor::dataEncryptedUsingAlgorithm(
          plain, c.algorithm, key, std::nullopt, kCCOptionPKCS7Padding, &status);
      ASSERT_TRUE(ours.has_value());
      EXPECT_EQ(status, kCCSuccess);
      EXPECT_EQ(*ours, peer);
      EXPECT_EQ(ZLMCommonCryptor::decryptedDataUsingAlgorithm(peer, c.algorithm, key,
                                                              kCCOptionPKCS7Padding),
                plain);
    }
  }
  // The DES and CAST pairs are the same runs.
  const Bytes key = randomBytes(16, 3);
  const Bytes plain = randomBytes(30, 4);
  // From the same 16-byte key, DES uses just the first 8 bytes, so the peer is given those alone.
  // CAST accepts 16 and uses the whole key.
  const auto des = ZLMCommonCryptor::DESEncryptedDataUsingKey(plain, key);
  ASSERT_TRUE(des.has_value());
  EXPECT_EQ(*des, opensslEnc("-des-cbc" + kLegacy + " -iv 0000000000000000 -K " +
                                 test::toHex(Bytes(key.begin(), key.begin() + 8)),
                             plain));
  EXPECT_EQ(ZLMCommonCryptor::decryptedDESDataUsingKey(*des, key), plain);
  const auto cast = ZLMCommonCryptor::CASTEncryptedDataUsingKey(plain, key);
  ASSERT_TRUE(cast.has_value());
  EXPECT_EQ(
      *cast,
      opensslEnc("-cast5-cbc" + kLegacy + " -iv 0000000000000000 -K " + test::toHex(key), plain));
  EXPECT_EQ(ZLMCommonCryptor::decryptedCASTDataUsingKey(*cast, key), plain);
}

// Known answers that the command line cannot produce: CAST-128 with short keys (RFC 2144,
// appendix B.1), single DES and AES-256 (FIPS 197, appendix C) in ECB without padding, and RC4 with
// a 40-bit key (RFC 6229).
TEST_F(ZLMCommonCryptorTest, StandardVectorsInEcbWithoutPadding) {
  struct Case {
    const char* name;
    uint32_t algorithm;
    uint32_t options;
    const char* key;
    const char* plain;
    const char* cipher;
  };
  // The block ciphers get exactly one block and no padding, so the output is as long as the input.
  // AES is represented by a 32-byte key because that is the one standard AES length the key fix-up
  // leaves unchanged; a 16-byte key would be extended to 24 and miss its published answer. The 5-
  // and 10-byte CAST keys pass as they are. RC4 encrypts zeros, so its output is the bare key
  // stream.
  const Case cases[] = {
      {"CAST 128-bit", kCCAlgorithmCAST, kCCOptionECBMode, "0123456712345678234567893456789a",
       "0123456789abcdef", "238b4fe5847e44b2"},
      {"CAST 80-bit", kCCAlgorithmCAST, kCCOptionECBMode, "01234567123456782345",
       "0123456789abcdef", "eb6a711a2c02271b"},
      {"CAST 40-bit", kCCAlgorithmCAST, kCCOptionECBMode, "0123456712", "0123456789abcdef",
       "7ac816d16e9b302e"},
      {"DES", kCCAlgorithmDES, kCCOptionECBMode, "0123456789abcdef", "4e6f772069732074",
       "3fa40e8a984d4815"},
      {"AES-256", kCCAlgorithmAES, kCCOptionECBMode,
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
      {"RC4 40-bit", kCCAlgorithmRC4, 0, "0102030405", "00000000000000000000000000000000",
       "b2396305f03dc027ccc3524a0a1118a8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ours = ZLMCommonCryptor::dataEncryptedUsingAlgorithm(
        test::fromHex(c.plain), c.algorithm, test::fromHex(c.key), c.options);
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(test::toHex(*ours), c.cipher);
    EXPECT_EQ(ZLMCommonCryptor::decryptedDataUsingAlgorithm(test::fromHex(c.cipher), c.algorithm,
                                                            test::fromHex(c.key), c.options),
              test::fromHex(c.plain));
  }
}

TEST_F(ZLMCommonCryptorTest, InitializationVectorIsBroughtToTheBlockSize) {
  const Bytes key = randomBytes(32, 21);
  const Bytes plain = randomBytes(40, 22);
  const Bytes iv = randomBytes(16, 23);
  const std::string cbc = "-aes-256-cbc -K " + test::toHex(key) + " -iv ";
  struct Case {
    Bytes given;
    Bytes peer;
  };
  // The vector is given at the exact size, too short and too long. Five bytes are followed by 11
  // zeros, and of 46 bytes only the first 16 count.
  const Case cases[] = {
      {iv, iv},
      {Bytes(iv.begin(), iv.begin() + 5), concat(Bytes(iv.begin(), iv.begin() + 5), Bytes(11, 0))},
      {concat(iv, randomBytes(30, 24)), iv},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given.size());
    const auto ours = ZLMCommonCryptor::dataEncryptedUsingAlgorithm(
        plain, kCCAlgorithmAES, key, c.given, kCCOptionPKCS7Padding, nullptr);
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(*ours, opensslEnc(cbc + test::toHex(c.peer), plain));
  }

  // A CAST key shorter than a block cuts the vector to the key's length; the rest of the block
  // is zero rather than whatever follows in memory. CBC's first block is the ECB encryption of
  // the plaintext combined with the vector.
  const Bytes castKey = test::fromHex("0123456712");
  const Bytes block = randomBytes(8, 25);
  const Bytes castIv = randomBytes(8, 26);
  Bytes mixed = block;
  // With a 5-byte key only vector bytes 0 to 4 take part. Bytes 5 to 7 of the plaintext stay as
  // they are, which is the same as combining them with zero.
  for (size_t i = 0; i < 5; ++i) mixed[i] ^= castIv[i];
  // Options of 0 mean CBC without padding, so one block goes in and one comes out, directly
  // comparable with the ECB result.
  const auto cbcOut = ZLMCommonCryptor::dataEncryptedUsingAlgorithm(block, kCCAlgorithmCAST,
                                                                    castKey, castIv, 0, nullptr);
  const auto ecbOut = ZLMCommonCryptor::dataEncryptedUsingAlgorithm(mixed, kCCAlgorithmCAST,
                                                                    castKey, kCCOptionECBMode);
  ASSERT_TRUE(cbcOut && ecbOut);
  EXPECT_EQ(*cbcOut, *ecbOut);
}

TEST_F(ZLMCommonCryptorTest, OptionsSelectPaddingAndMode) {
  const Bytes key = randomBytes(32, 31);
  // 48 bytes are three whole AES blocks, so the two rows without padding can succeed. The padded
  // rows produce a fourth block, 64 bytes in total.
  const Bytes plain = randomBytes(48, 32);
  const std::string hexKey = test::toHex(key);
  struct Case {
    uint32_t options;
    std::string peerArgs;
  };
  // Padding and mode are independent bits, and 0 selects CBC with no padding. The CBC rows name a
  // zero vector for the peer because none is passed to the wrapper; ECB has no use for one.
  const Case cases[] = {
      {0, "-aes-256-cbc -nopad -iv " + std::string(32, '0')},
      {kCCOptionPKCS7Padding, "-aes-256-cbc -iv " + std::string(32, '0')},
      {kCCOptionECBMode, "-aes-256-ecb -nopad"},
      {kCCOptionPKCS7Padding | kCCOptionECBMode, "-aes-256-ecb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const auto ours =
        ZLMCommonCryptor::dataEncryptedUsingAlgorithm(plain, kCCAlgorithmAES, key, c.options);
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(*ours, opensslEnc(c.peerArgs + " -K " + hexKey, plain));
  }
}

TEST_F(ZLMCommonCryptorTest, FailuresGiveNoneAndTheirStatus) {
  const Bytes key = randomBytes(32, 41);
  const Bytes plain = randomBytes(20, 42);
  // 20 bytes pad to a 32-byte ciphertext, which the truncated row below shortens to 31. The
  // dereference relies on this encryption succeeding.
  const Bytes cipher = *ZLMCommonCryptor::AES256EncryptedDataUsingKey(plain, key);
  Bytes wrongKey = key;
  wrongKey[0] ^= 1;
  // Decrypting under a wrong key fails the padding check for all but about 1 in 256 keys; this
  // one is known to fail.
  ASSERT_FALSE(ZLMCommonCryptor::decryptedAES256DataUsingKey(cipher, wrongKey).has_value());

  struct Case {
    const char* name;
    bool decrypt;
    Bytes data;
    uint32_t algorithm;
    // Holds bytes, text or nothing. An empty initializer means that no key was given, a separate
    // case from the empty byte vector in the RC4 row.
    ZLMCommonCryptor::Material key;
    uint32_t options;
    int32_t status;
  };
  // Length is judged before content: 20 or 31 bytes are not whole blocks and give an alignment
  // error. Empty ciphertext does too when padding is on, because padded output has at least one
  // block. An empty RC4 key stays empty, as that algorithm has no minimum to fill up to, and is
  // refused as a parameter error.
  const Case cases[] = {
      {"unaligned, no padding", false, plain, kCCAlgorithmAES, key, 0, kCCAlignmentError},
      {"unaligned decryption, no padding", true, plain, kCCAlgorithmAES, key, 0, kCCAlignmentError},
      {"truncated ciphertext", true, Bytes(cipher.begin(), cipher.end() - 1), kCCAlgorithmAES, key,
       kCCOptionPKCS7Padding, kCCAlignmentError},
      {"empty ciphertext",
       true,
       {},
       kCCAlgorithmAES,
       key,
       kCCOptionPKCS7Padding,
       kCCAlignmentError},
      {"wrong key", true, cipher, kCCAlgorithmAES, wrongKey, kCCOptionPKCS7Padding, kCCDecodeError},
      {"unknown algorithm", false, plain, 7, key, kCCOptionPKCS7Padding, kCCUnimplemented},
      {"no key", false, plain, kCCAlgorithmAES, {}, kCCOptionPKCS7Padding, kCCParamError},
      {"empty RC4 key", false, plain, kCCAlgorithmRC4, Bytes{}, 0, kCCParamError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as success, so an untouched status would fail the comparison in every row.
    int32_t status = kCCSuccess;
    const auto out = c.decrypt ? ZLMCommonCryptor::decryptedDataUsingAlgorithm(
                                     c.data, c.algorithm, c.key, {}, c.options, &status)
                               : ZLMCommonCryptor::dataEncryptedUsingAlgorithm(
                                     c.data, c.algorithm, c.key, {}, c.options, &status);
    EXPECT_FALSE(out.has_value());
    EXPECT_EQ(status, c.status);
  }
}

TEST_F(ZLMCommonCryptorTest, AesPairHandsTheStatusOverAsAnError) {
  const Bytes key = randomBytes(32, 51);
  Error error;
  // 17 bytes are one more than a block, so the alignment error is certain whatever the random
  // content.
  EXPECT_FALSE(ZLMCommonCryptor::decryptedAES256DataUsingKey(randomBytes(17, 52), key, &error));
  EXPECT_EQ(error.domain, "CommonCryptoErrorDomain");
  EXPECT_EQ(error.code, kCCAlignmentError);
  EXPECT_EQ(error.localizedDescription(), "Alignment Error");

  // On success the caller's error object must stay as it was, so callers have to test the returned
  // value and not the error.
  Error untouched("untouched", 1);
  EXPECT_TRUE(ZLMCommonCryptor::AES256EncryptedDataUsingKey(randomBytes(3, 53), key, &untouched));
  EXPECT_EQ(untouched.domain, "untouched");
}

// Only a failed cryptor creation is logged, with the status in the argument text.
TEST_F(ZLMCommonCryptorTest, FailedCreationIsLoggedAtError) {
  // One full AES block, so the third call below gets past the alignment check and fails on its
  // padding. With fixed data and key that outcome does not vary between runs.
  const Bytes data = randomBytes(16, 61);
  ZLMCommonCryptor::dataEncryptedUsingAlgorithm(data, 7, "key", {}, 0, nullptr);
  ZLMCommonCryptor::decryptedDataUsingAlgorithm(data, kCCAlgorithmAES, {}, {}, 0, nullptr);
  ZLMCommonCryptor::decryptedAES256DataUsingKey(data, "key");  // fails later: the padding check

  const std::vector<std::string> records = test::readLogRecords(env_.logFolder());
  // Three calls failed, but the count must be two. An exact count also proves that the later
  // padding failure added no record.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].find("log_level=\"ERROR\""), std::string::npos) << records[0];
  EXPECT_NE(records[0].find("Error with encrypting items"), std::string::npos) << records[0];
  // The argument text begins with a small letter when encrypting and with a capital when
  // decrypting. The search is case-sensitive, so both spellings are part of what is checked.
  EXPECT_NE(records[0].find("args: \"status=-4305\""), std::string::npos) << records[0];
  EXPECT_NE(records[1].find("Error with decrypting items"), std::string::npos) << records[1];
  EXPECT_NE(records[1].find("args: \"Status=-4300\""), std::string::npos) << records[1];
}

// The logger encrypts from every thread that logs; the first uses race to fetch the ciphers.
TEST_F(ZLMCommonCryptorTest, FirstUseFromManyThreadsAgrees) {
  const Bytes key = randomBytes(32, 71);
  const Bytes plain = randomBytes(33, 72);
  std::vector<std::thread> threads;
  // Both vectors have their full size before any thread starts. A thread writes just its own
  // elements and nothing reallocates, so no lock is needed.
  std::vector<std::optional<Bytes>> aes(8), cast(8);
  for (size_t i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while threads run. The other
    // captures are references to locals, which stay valid because the threads are joined before
    // the test returns.
    threads.emplace_back([&, i] {
      aes[i] = ZLMCommonCryptor::AES256EncryptedDataUsingKey(plain, key);
      cast[i] = ZLMCommonCryptor::CASTEncryptedDataUsingKey(plain, key);
    });
  }
  // Results may be read only after the joins, which also make the threads' writes visible here.
  for (auto& thread : threads) thread.join();
  for (size_t i = 0; i < 8; ++i) {
    ASSERT_TRUE(aes[i] && cast[i]);
    EXPECT_EQ(*aes[i], *aes[0]);
    EXPECT_EQ(*cast[i], *cast[0]);
  }
  // Agreement alone could mean eight equal wrong answers, so one result is decrypted back to the
  // plaintext.
  EXPECT_EQ(ZLMCommonCryptor::decryptedCASTDataUsingKey(*cast[0], key), plain);
}

}  // namespace
}  // namespace zlm
