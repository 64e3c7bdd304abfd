/*
 * Checks the HMAC functions against the published vectors of RFC 2202 and RFC 4231 and against
 * Python's hmac module. Algorithms are chosen by number: 0 is SHA-1, 1 is MD5, 2 is SHA-256 and 4
 * is SHA-512. The vector tables run through one comparing helper, while a larger grid of key and
 * data lengths is generated by the same formulas here and in a Python script and compared line by
 * line. The last test pins the refusal of other numbers, which must give empty data and leave the
 * caller's buffer as it was.
 */
#include "Security/ZLMCommonHMAC.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/TestEnvironment.h"

namespace zlm {
namespace {

std::vector<uint8_t> repeated(uint8_t byte, size_t count) {
  return std::vector<uint8_t>(count, byte);
}
std::vector<uint8_t> bytesOf(const std::string& text) {
  return {text.begin(), text.end()};
}
std::vector<uint8_t> counting(size_t count) {  // 0x01, 0x02, ...
  std::vector<uint8_t> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(i + 1);
  return out;
}

// One row of a vector table, with the MAC expected as lowercase hex. The algorithm is the
// library's number, not the digest's size.
struct HmacCase {
  const char* name;
  uint32_t algorithm;
  std::vector<uint8_t> key;
  std::vector<uint8_t> data;
  std::string hex;  // a truncated expectation compares the leading bytes only
};

void expectAll(const std::vector<HmacCase>& cases) {
  for (const HmacCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mac =
        test::toHex(ZLMCommonHMAC::HMACWithAlgorithm(c.data, c.algorithm, c.key));
    // Cuts the result to the length of the expectation, so a row may give fewer digits than the
    // digest has. An empty result still fails, because it is compared with a text that isn't
    // empty; for this reason each row needs a hex text.
    EXPECT_EQ(mac.substr(0, c.hex.size()), c.hex);
  }
}

const std::string kLargeKeyFirst = "Test Using Larger Than Block-Size Key - Hash Key First";

// Both digests work on 64-byte blocks, so the 80-byte keys of cases 6 and 7 must be hashed before
// use, while the shorter keys are padded with zeros. The key of case 4 is the bytes 0x01 to 0x19.
TEST(ZLMCommonHMACTest, Rfc2202Sha1AndMd5) {
  const std::string largeBoth =
      "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data";
  expectAll({
      {"SHA1 1", 0, repeated(0x0b, 20), bytesOf("Hi There"),
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"SHA1 2", 0, bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"SHA1 3", 0, repeated(0xaa, 20), repeated(0xdd, 50),
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"SHA1 4", 0, counting(25), repeated(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {"SHA1 5", 0, repeated(0x0c, 20), bytesOf("Test With Truncation"),
       "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {"SHA1 6", 0, repeated(0xaa, 80), bytesOf(kLargeKeyFirst),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"SHA1 7", 0, repeated(0xaa, 80), bytesOf(largeBoth),
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
      {"MD5 1", 1, repeated(0x0b, 16), bytesOf("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
      {"MD5 2", 1, bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
       "750c783e6ab0b503eaa86e310a5db738"},
      {"MD5 3", 1, repeated(0xaa, 16), repeated(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6"},
      {"MD5 4", 1, counting(25), repeated(0xcd, 50), "697eaf0aca3a3aea3a75164746ffaa79"},
      {"MD5 5", 1, repeated(0x0c, 16), bytesOf("Test With Truncation"),
       "56461ef2342edc00f9bab995690efd4c"},
      {"MD5 6", 1, repeated(0xaa, 80), bytesOf(kLargeKeyFirst), "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {"MD5 7", 1, repeated(0xaa, 80), bytesOf(largeBoth), "6f630fad67cda0ee1fb1f562db3aa53e"},
  });
}

// A key of 131 bytes is longer than the 64-byte block of SHA-256 and the 128-byte block of
// SHA-512, so one length drives both into hashing the key first. Case 5 gives 32 hex digits, the
// leading 16 bytes, and relies on the cut in expectAll.
TEST(ZLMCommonHMACTest, Rfc4231Sha256AndSha512) {
  const std::string largeBoth =
      "This is a test using a larger than block-size key and a larger than block-size data. The "
      "key needs to be hashed before being used by the HMAC algorithm.";
  expectAll({
      {"SHA256 1", 2, repeated(0x0b, 20), bytesOf("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"SHA256 2", 2, bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"SHA256 3", 2, repeated(0xaa, 20), repeated(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"SHA256 4", 2, counting(25), repeated(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"SHA256 5", 2, repeated(0x0c, 20), bytesOf("Test With Truncation"),
       "a3b6167473100ee06e0c796c2955552b"},
      {"SHA256 6", 2, repeated(0xaa, 131), bytesOf(kLargeKeyFirst),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"SHA256 7", 2, repeated(0xaa, 131), bytesOf(largeBoth),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"SHA512 1", 4, repeated(0x0b, 20), bytesOf("Hi There"),
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
       "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {"SHA512 2", 4, bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
       "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {"SHA512 3", 4, repeated(0xaa, 20), repeated(0xdd, 50),
       "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39"
       "bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
      {"SHA512 4", 4, counting(25), repeated(0xcd, 50),
       "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3db"
       "a91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
      {"SHA512 5", 4, repeated(0x0c, 20), bytesOf("Test With Truncation"),
       "415fad6271580a531d4179bc891d87a6"},
      {"SHA512 6", 4, repeated(0xaa, 131), bytesOf(kLargeKeyFirst),
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
       "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
      {"SHA512 7", 4, repeated(0xaa, 131), bytesOf(largeBoth),
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944"
       "b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
  });
}

TEST(ZLMCommonHMACTest, ResultsHaveTheDigestLength) {
  // Pairs of algorithm number and digest length in bytes. The key here is a text, so this also
  // passes through the form that takes one.
  const std::pair<uint32_t, size_t> lengths[] = {{0, 20}, {1, 16}, {2, 32}, {4, 64}};
  for (const auto& [algorithm, length] : lengths) {
    EXPECT_EQ(ZLMCommonHMAC::HMACWithAlgorithm(bytesOf("data"), algorithm, "key").size(), length);
  }
}

TEST(ZLMCommonHMACTest, TextKeyIsItsUtf8Bytes) {
  // Eight bytes for five characters and a two-byte and a three-byte sequence among them: a
  // conversion that counted characters, or dropped the bytes above 0x7F, would give another MAC
  // than the byte form.
  const std::string key = "cl\xC3\xA9 \xE2\x82\xAC";
  for (const uint32_t algorithm : {0u, 1u, 2u, 4u}) {
    EXPECT_EQ(ZLMCommonHMAC::HMACWithAlgorithm(bytesOf("payload"), algorithm, key),
              ZLMCommonHMAC::HMACWithAlgorithm(bytesOf("payload"), algorithm, bytesOf(key)));
  }
}

TEST(ZLMCommonHMACTest, EmptyKeyMatchesPythonHmac) {
  int status = -1;
  const std::string peer = test::runCommand(
      "/usr/bin/python3 -c \"import hmac,hashlib,sys; "
      "print(hmac.new(b'', sys.stdin.buffer.read(), hashlib.sha256).hexdigest())\"",
      "some data", &status);
  ASSERT_EQ(status, 0);
  // The call without a key argument stands for an empty key. Python's print ends its line with a
  // newline, so one is added to our side rather than cut from the other.
  EXPECT_EQ(test::toHex(ZLMCommonHMAC::HMACWithAlgorithm(bytesOf("some data"), 2)) + "\n", peer);
  EXPECT_EQ(ZLMCommonHMAC::HMACWithAlgorithm(bytesOf("some data"), 2),
            ZLMCommonHMAC::HMACWithAlgorithm(bytesOf("some data"), 2, std::vector<uint8_t>{}));
}

// Keys on both sides of each digest's block size (64 bytes, 128 for SHA-512), where a key is
// padded, taken as it is or hashed first, and data from nothing to more than two blocks; the
// pointer form and the vector form must both agree with Python's hmac.
TEST(ZLMCommonHMACTest, KeysAndDataAroundTheBlockSizeMatchPythonHmac) {
  // These two lists, and the order of the algorithms below, are repeated in the script; a change
  // on one side needs the same change on the other. Data of 55 bytes is the most that fits a last
  // 64-byte block with its end mark and 8-byte length, and 56 bytes spill into one more block.
  const std::vector<size_t> keyLengths = {0, 1, 20, 63, 64, 65, 127, 128, 129, 200};
  const std::vector<size_t> dataLengths = {0, 8, 55, 56, 64, 150};
  const std::pair<uint32_t, const char*> algorithms[] = {
      {0, "sha1"}, {1, "md5"}, {2, "sha256"}, {4, "sha512"}};
  int status = -1;
  // One Python process prints the whole grid, 4 algorithms by 10 keys by 6 data lengths, as 240
  // lines. The algorithm changes slowest and the data length fastest, and the loops below read the
  // lines in that same order.
  const std::string peer = test::runCommand(
      "/usr/bin/python3 -c \"import hmac,hashlib\n"
      "for a in ('sha1','md5','sha256','sha512'):\n"
      " for k in (0,1,20,63,64,65,127,128,129,200):\n"
      "  for d in (0,8,55,56,64,150):\n"
      "   print(hmac.new(bytes((i*7+1)%256 for i in range(k)),"
      "bytes((i*13+5)%256 for i in range(d)),getattr(hashlib,a)).hexdigest())\"",
      "", &status);
  ASSERT_EQ(status, 0);
  std::istringstream lines(peer);
  for (const auto& [algorithm, name] : algorithms) {
    for (const size_t k : keyLengths) {
      for (const size_t d : dataLengths) {
        SCOPED_TRACE(std::string(name) + " key " + std::to_string(k) + " data " +
                     std::to_string(d));
        std::vector<uint8_t> key(k), data(d);
        // The same formulas as in the script: key byte i is (7i + 1) mod 256 and data byte i is
        // (13i + 5) mod 256. Key byte 37, for example, is 260 mod 256 = 4.
        for (size_t i = 0; i < k; ++i) key[i] = static_cast<uint8_t>((i * 7 + 1) % 256);
        for (size_t i = 0; i < d; ++i) data[i] = static_cast<uint8_t>((i * 13 + 5) % 256);
        std::string expected;
        // A script that printed too few lines ends the test here, instead of comparing the rest
        // with empty texts.
        ASSERT_TRUE(std::getline(lines, expected));
        EXPECT_EQ(test::toHex(ZLMCommonHMAC::HMACWithAlgorithm(data, algorithm, key)), expected);
        // The pointer form writes exactly the digest's length and no byte beyond it.
        std::vector<uint8_t> out(ZLMCommonHMAC::digestLength(algorithm) + 1, 0xEE);
        // A length of zero goes with a null pointer here, so the pointer form must accept null for
        // an empty key and for empty data.
        ASSERT_TRUE(ZLMCommonHMAC::computeHMAC(algorithm, k ? key.data() : nullptr, k,
                                               d ? data.data() : nullptr, d, out.data()));
        // For SHA-1 the buffer has 21 bytes: 20 for the digest and a last one that must still hold
        // its filling. That byte is then dropped before the comparison.
        EXPECT_EQ(out.back(), 0xEE);
        out.pop_back();
        EXPECT_EQ(test::toHex(out), expected);
      }
    }
  }
}

TEST(ZLMCommonHMACTest, NumbersNotOfferedGiveEmptyData) {
  // 3 and 5 are the platform's SHA-384 and SHA-224, which the library does not offer.
  for (const uint32_t algorithm : {3u, 5u, 6u, 0xFFFFFFFFu}) {
    EXPECT_TRUE(ZLMCommonHMAC::HMACWithAlgorithm(bytesOf("data"), algorithm, "key").empty());
    // A digest length of 0 tells a caller that the number isn't offered, before a buffer is sized
    // by it.
    EXPECT_EQ(ZLMCommonHMAC::digestLength(algorithm), 0u);
    uint8_t out[4] = {1, 2, 3, 4};
    // Key, data and output are the same four bytes. The refusal must come before anything is
    // written: even the shortest digest, 16 bytes, would run past this array, and the untouched
    // contents are checked next.
    EXPECT_FALSE(ZLMCommonHMAC::computeHMAC(algorithm, out, 4, out, 4, out));
    EXPECT_EQ(test::toHex(std::vector<uint8_t>(out, out + 4)), "01020304");
  }
}

}  // namespace
}  // namespace zlm
