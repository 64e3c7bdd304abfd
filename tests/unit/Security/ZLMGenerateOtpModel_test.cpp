/*
 * Tests the one-time passcodes from the seed up to the stored counter, with oathtool, openssl and
 * Python as outside references. A seed is mixed from a device fingerprint and a psid by three
 * deployment constants, then used as the HMAC-SHA1 key of RFC 4226 for a 56-bit counter. The first
 * fixture sets the constants and tests the computation, the seed and the counter texts alone; the
 * second adds a stored fingerprint and psid and goes through the device-state store and the
 * keychain. The central rule there is that the counter is advanced and stored before its passcode
 * is handed out, so failures, other processes and threads can't make one counter serve twice.
 */
#include "Security/ZLMGenerateOtpModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "Security/ZLMSecurityHeaderManagement.h"
#include "support/FailingCalls.h"
#include "support/TestEnvironment.h"

namespace zlm {
namespace {

// With the fingerprint equal to the psid the seed is that text whatever the constants (the
// fingerprint's first n bytes followed by the psid from n on), so RFC 4226's key can be used.
const std::string kRfcSecret = "12345678901234567890";
// The bytes of kRfcSecret in hex, the form oathtool takes its key in. The two must change
// together.
const std::string kRfcKeyHex = "3132333435363738393031323334353637383930";
// The largest counter, 2^56 - 1; advancing it gives 0.
constexpr int64_t kLimit = (int64_t{1} << 56) - 1;

// Changes the three seed constants in the shared environment and keeps the rest of the deployment.
// The setting stays until the next call, so a test that sets unusable constants and then wants
// passcodes has to set usable ones again.
void setSeedConstants(int32_t m, int32_t b, uint64_t d) {
  auto& env = platform::Environment::shared();
  Deployment deployment = env.deployment();
  deployment.seedM = m;
  deployment.seedB = b;
  deployment.seedD = d;
  env.setDeployment(deployment);
}

// Gives the HOTP value that oathtool computes for kRfcSecret. Line ends are stripped so the text
// can be compared as it is, leading zeros included.
std::string oathtool(uint64_t counter, int digits) {
  int status = -1;
  std::string out = test::runCommand("oathtool --hotp -d " + std::to_string(digits) + " -c " +
                                         std::to_string(counter) + " " + kRfcKeyHex,
                                     "", &status);
  EXPECT_EQ(status, 0);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Passes the same secret as psid and as fingerprint, which makes the seed equal to it. The default
// offset of -1 selects RFC 4226's dynamic truncation.
std::optional<std::string> rfcPasscode(uint64_t counter, int64_t digits = 8, bool checksum = false,
                                       int64_t offset = -1) {
  return ZLMGenerateOtpModel::generateOTPWithPSID(kRfcSecret, counter, digits, checksum, offset,
                                                  kRfcSecret);
}

// The environment is a member, so it exists before SetUp writes the constants into it. With 7, 2
// and 10 the share taken from the fingerprint is 2 to 8 tenths.
class OtpTest : public ::testing::Test {
 protected:
  void SetUp() override { setSeedConstants(7, 2, 10); }
  test::TestEnvironment env_;
};

TEST_F(OtpTest, Rfc4226AppendixDAndOathtool) {
  // RFC 4226 Appendix D: the truncated values for counters 0 to 9.
  const uint32_t truncated[] = {1284755224u, 1094287082u, 137359152u, 1726969429u, 1640338314u,
                                868254676u,  1918287922u, 82162583u,  673399871u,  645520489u};
  for (uint64_t counter = 0; counter < 10; ++counter) {
    SCOPED_TRACE(counter);
    char eight[16], six[16];
    // The passcode is the truncated number modulo a power of ten, padded with zeros. Counter 0
    // gives 1284755224, so 84755224 with eight digits and 755224 with six.
    std::snprintf(eight, sizeof eight, "%08u", truncated[counter] % 100000000u);
    std::snprintf(six, sizeof six, "%06u", truncated[counter] % 1000000u);
    EXPECT_EQ(rfcPasscode(counter), eight);
    EXPECT_EQ(rfcPasscode(counter, 6), six);
    EXPECT_EQ(oathtool(counter, 8), eight);
    EXPECT_EQ(oathtool(counter, 6), six);
  }
}

TEST_F(OtpTest, LeadingZerosLargeCountersAndDigitsAgreeWithOathtool) {
  // 102 truncates to ...00629694; the others exercise every byte of the moving factor.
  for (uint64_t counter : {uint64_t{102}, uint64_t{21}, uint64_t(kLimit - 1), uint64_t(kLimit),
                           uint64_t{0x0123456789abcdef}}) {
    // The last counter in the list lies above kLimit. The computation takes it as it is, since the
    // 56-bit limit belongs to advancing and storing a counter.
    SCOPED_TRACE(counter);
    EXPECT_EQ(rfcPasscode(counter), oathtool(counter, 8));
    EXPECT_EQ(rfcPasscode(counter, 7), oathtool(counter, 7));
  }
  EXPECT_EQ(rfcPasscode(102), "00629694");
  // One digit is the smallest length: 1284755224 modulo 10 is 4. The lengths 0 and 9 just outside
  // the range, and the negative ones, must give none.
  EXPECT_EQ(rfcPasscode(0, 1), "4");
  for (int64_t digits :
       {int64_t{0}, int64_t{9}, int64_t{-1}, int64_t{10}, std::numeric_limits<int64_t>::min()}) {
    EXPECT_EQ(rfcPasscode(0, digits), std::nullopt) << digits;
  }
}

TEST_F(OtpTest, MissingInputsAndUnusableConstantsGiveNone) {
  EXPECT_EQ(ZLMGenerateOtpModel::generateOTPWithPSID(std::nullopt, 0, 8, false, -1, kRfcSecret),
            std::nullopt);
  EXPECT_EQ(ZLMGenerateOtpModel::generateOTPWithPSID("", 0, 8, false, -1, kRfcSecret),
            std::nullopt);
  EXPECT_EQ(ZLMGenerateOtpModel::generateOTPWithPSID(kRfcSecret, 0, 8, false, -1, std::nullopt),
            std::nullopt);
  EXPECT_EQ(ZLMGenerateOtpModel::generateOTPWithPSID(kRfcSecret, 0, 8, false, -1, ""),
            std::nullopt);
  // M is a divisor in the seed derivation, so a zero there has to be refused before it is used.
  setSeedConstants(0, 0, 0);  // a deployment that set no constants
  EXPECT_EQ(rfcPasscode(0), std::nullopt);
}

TEST_F(OtpTest, TruncationOffsetAndChecksumAgainstPython) {
  // Python's hmac recomputes the fixed-offset truncation and the RFC 4226 checksum (Luhn).
  const std::string script = R"(
import hmac, hashlib, struct
k = b"12345678901234567890"
def trunc(c, o=None):
    h = hmac.new(k, struct.pack(">Q", c), hashlib.sha1).digest()
    o = h[19] & 15 if o is None else o
    return ((h[o] & 0x7f) << 24) | (h[o+1] << 16) | (h[o+2] << 8) | h[o+3]
def luhn(s):
    t = sum(int(d) if i % 2 else [0,2,4,6,8,1,3,5,7,9][int(d)] for i, d in enumerate(reversed(s)))
    return str((10 - t % 10) % 10)
for c in (0, 5, 102):
    for o in (0, 1, 3):
        print("%08d" % (trunc(c, o) % 10**8))
    s = "%08d" % (trunc(c) % 10**8)
    print(s + luhn(s))
    s = "%06d" % (trunc(c) % 10**6)
    print(s + luhn(s))
)";
  int status = -1;
  const std::string out = test::runCommand("/usr/bin/python3 -", script, &status);
  ASSERT_EQ(status, 0) << out;
  std::vector<std::string> expected;
  // Splits the output into lines. The search runs in the condition, so text after the last newline
  // would be left out, and the count below would show a missing line.
  for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    expected.push_back(out.substr(at, end - at));
  }
  // Three counters, each with three fixed offsets and two checksummed passcodes. The index then
  // walks this list in the script's order, so loops here and there must stay alike.
  ASSERT_EQ(expected.size(), 15u);
  size_t i = 0;
  for (uint64_t counter : {uint64_t{0}, uint64_t{5}, uint64_t{102}}) {
    SCOPED_TRACE(counter);
    for (int64_t offset : {0, 1, 3})
      EXPECT_EQ(rfcPasscode(counter, 8, false, offset), expected[i++]);
    // The checksum is one more digit at the end, so eight digits give nine characters. For counter
    // 0, 84755224 is read from the right with the first, third, fifth and seventh digits doubled
    // and their digits added: 8+2+4+5+1+7+8+8 = 43, and 7 fills it up to 50, which makes
    // 847552247.
    EXPECT_EQ(rfcPasscode(counter, 8, true), expected[i++]);
    EXPECT_EQ(rfcPasscode(counter, 6, true), expected[i++]);
    // Offsets outside 0 to 3 keep the dynamic one.
    for (int64_t offset : {int64_t{-1}, int64_t{4}, int64_t{15}, int64_t{16}}) {
      EXPECT_EQ(rfcPasscode(counter, 8, false, offset), oathtool(counter, 8)) << offset;
    }
  }
}

TEST_F(OtpTest, HmacSha1MatchesOpensslCli) {
  const std::string key = "key bytes \x80\xff";
  const std::string message = "The quick brown fox";
  uint8_t out[20];
  ZELMOR_hmac_sha1(reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                   reinterpret_cast<const uint8_t*>(message.data()), message.size(), out);
  // The key goes over as hex because it holds bytes above 0x7F. With -r openssl prints the digest
  // first, so the leading 40 characters are the 20 bytes of the MAC.
  const std::string cli =
      test::runCommand("openssl dgst -sha1 -mac HMAC -macopt hexkey:" +
                           test::toHex(std::vector<uint8_t>(key.begin(), key.end())) + " -r",
                       message);
  EXPECT_EQ(test::toHex(std::vector<uint8_t>(out, out + 20)), cli.substr(0, 40));
  // RFC 2202's empty-key value is not given; an empty key and message still give a MAC.
  ZELMOR_hmac_sha1(nullptr, 0, nullptr, 0, out);
  EXPECT_EQ(test::toHex(std::vector<uint8_t>(out, out + 20)),
            "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
}

// --- Seed derivation ---

std::vector<uint8_t> bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

// Derives a seed into a buffer filled with 0xAA and checks the contract on the way. A refusal must
// leave the whole buffer as it was; a success returns the length without the closing NUL. The seed
// is as long as the psid, so a fingerprint of at least one byte leaves room for that NUL in a
// buffer of both lengths together.
std::optional<std::vector<uint8_t>> deriveSeed(const std::vector<uint8_t>& fp,
                                               const std::vector<uint8_t>& psid) {
  std::vector<uint8_t> dest(fp.size() + psid.size(), 0xAA);
  const auto length =
      ZELMOR_generateSid(dest.data(), dest.size(), fp.data(), fp.size(), psid.data(), psid.size());
  if (!length) {
    EXPECT_TRUE(std::all_of(dest.begin(), dest.end(), [](uint8_t b) { return b == 0xAA; }));
    return std::nullopt;
  }
  EXPECT_EQ(dest[*length], 0) << "no terminating NUL";
  return std::vector<uint8_t>(dest.begin(), dest.begin() + static_cast<ptrdiff_t>(*length));
}

TEST_F(OtpTest, SeedDerivationTable) {
  // M 7, B 2, D 10. Worked by hand: selector = fp[fp[0] mod |fp|], p = selector mod 7 + 2,
  // n = p * min(|fp|, |psid|) / 10, seed = fp[0, n) + psid[n, end).
  struct Case {
    const char* name;
    std::vector<uint8_t> fp;
    std::vector<uint8_t> psid;
    std::vector<uint8_t> seed;
  };
  // Two rows without their working: for the one-byte psid, 'a' 97 mod 20 = 17 selects '7' 55, p is
  // 8, and 8 * 1 / 10 rounds down to 0, which keeps the psid whole. For the equal texts, '1' 49
  // mod 20 = 9 selects '0' 48, p is 8 and n is 16, and a prefix and suffix of one text join to
  // that text again.
  const std::vector<Case> cases = {
      // 'A' 65 mod 10 = 5 -> 'F' 70 -> p 2 -> n 2.
      {"short fp", bytes("ABCDEFGHIJ"), bytes("0123456789abcdef"), bytes("AB23456789abcdef")},
      // 'Z' 90 mod 20 = 10 -> '4' 52 -> p 5 -> n 8.
      {"long fp", bytes("Zelmor0123456789abcd"), bytes("PSIDpsidPSIDpsid"),
       bytes("Zelmor01PSIDpsid")},
      // 'a' 97 mod 20 = 17 -> '7' 55 -> p 8 -> n 2 of a 3-byte psid.
      {"short psid", bytes("abcdefghij0123456789"), bytes("xyz"), bytes("abz")},
      // 'q' 113 mod 1 = 0 -> 'q' -> p 3 -> n 0: the whole psid.
      {"one-byte fp", bytes("q"), bytes("secret"), bytes("secret")},
      {"one-byte psid", bytes("abcdefghij0123456789"), bytes("s"), bytes("s")},
      // High bytes are unsigned: 0xFF 255 mod 3 = 0 -> 0xFF -> p 3 + 2 = 5 -> n 1.
      {"high first byte", {0xFF, 0x80, 'x'}, bytes("123456"), {0xFF, '2', '3', '4', '5', '6'}},
      // 0xC3 195 mod 4 = 3 -> 0xE9 233 -> p 2 + 2 = 4 -> n 1.
      {"utf-8 fp",
       {0xC3, 0xA9, 0x41, 0xE9},
       bytes("abcdefghij"),
       bytes("\xC3"
             "bcdefghij")},
      {"equal texts", bytes(kRfcSecret), bytes(kRfcSecret), bytes(kRfcSecret)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deriveSeed(c.fp, c.psid), c.seed);
  }
}

TEST_F(OtpTest, SeedIsFingerprintPrefixAndPsidSuffixForAnyInput) {
  // Lengths and bytes of every kind, against the largest share the constants allow (p = D - 1).
  setSeedConstants(256, 0, 256);
  // Byte i of the pool is i, so the formulas below reach values on both sides of 0x80. With these
  // constants p is the selector byte itself, 0 to 255, and n = p * min / 256 stays below the
  // shorter length.
  std::vector<uint8_t> pool(256);
  for (size_t i = 0; i < pool.size(); ++i) pool[i] = static_cast<uint8_t>(i);
  for (size_t fpLen : {1u, 2u, 7u, 20u, 64u}) {
    for (size_t psidLen : {1u, 3u, 20u, 40u}) {
      // Steps of 17 give the 16 shifts 0, 17, up to 255, which makes 320 inputs with the five
      // fingerprint and four psid lengths.
      for (size_t shift = 0; shift < 256; shift += 17) {
        std::vector<uint8_t> fp(fpLen), psid(psidLen);
        for (size_t i = 0; i < fpLen; ++i) fp[i] = pool[(shift + 31 * i) % 256];
        for (size_t i = 0; i < psidLen; ++i) psid[i] = pool[(shift * 3 + 7 * i + 128) % 256];
        SCOPED_TRACE(testing::Message() << fpLen << "/" << psidLen << "/" << shift);
        const auto seed = deriveSeed(fp, psid);
        ASSERT_TRUE(seed);
        // An assertion rather than an expectation, because the comparisons below read the seed up
        // to the length of the psid.
        ASSERT_EQ(seed->size(), psidLen);
        EXPECT_LE(seed->size(), fpLen + psidLen - 1);
        // Since n stays below the length of the psid, at least its last byte survives in the seed.
        EXPECT_EQ(seed->back(), psid.back());
        // The seed is fp[0, k) + psid[k, end) for some k below both lengths.
        bool split = false;
        // Looks for a split that fits instead of repeating the formula for n, so it checks the
        // shape of the seed apart from the arithmetic. A k of 0 means the psid alone.
        for (size_t k = 0; k < std::min(fpLen, psidLen) && !split; ++k) {
          split = std::equal(fp.begin(), fp.begin() + static_cast<ptrdiff_t>(k), seed->begin()) &&
                  std::equal(psid.begin() + static_cast<ptrdiff_t>(k), psid.end(),
                             seed->begin() + static_cast<ptrdiff_t>(k));
        }
        EXPECT_TRUE(split);
      }
    }
  }
}

TEST_F(OtpTest, SeedDerivationRefusals) {
  const auto fp = bytes("abcdefghij0123456789");
  const auto psid = bytes("0123456789");
  std::vector<uint8_t> dest(64, 0xAA);
  struct Case {
    // The arguments of one refused call, in order. The rows share one destination buffer, so a
    // single look at its filling after the loop covers them.
    const char* name;
    uint8_t* dest;
    size_t destSize;
    const uint8_t* fp;
    size_t fpLen;
    const uint8_t* psid;
    size_t psidLen;
  };
  const std::vector<Case> cases = {
      {"no destination", nullptr, 64, fp.data(), fp.size(), psid.data(), psid.size()},
      {"no fingerprint", dest.data(), 64, nullptr, fp.size(), psid.data(), psid.size()},
      {"no psid", dest.data(), 64, fp.data(), fp.size(), nullptr, psid.size()},
      {"empty fingerprint", dest.data(), 64, fp.data(), 0, psid.data(), psid.size()},
      {"empty psid", dest.data(), 64, fp.data(), fp.size(), psid.data(), 0},
      {"no room for the NUL", dest.data(), psid.size(), fp.data(), fp.size(), psid.data(),
       psid.size()},
      {"no room at all", dest.data(), 0, fp.data(), fp.size(), psid.data(), psid.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ZELMOR_generateSid(c.dest, c.destSize, c.fp, c.fpLen, c.psid, c.psidLen),
              std::nullopt);
  }
  EXPECT_TRUE(std::all_of(dest.begin(), dest.end(), [](uint8_t b) { return b == 0xAA; }));
  // The smallest buffer that works: ten bytes of seed and one for the NUL. The row with exactly
  // ten was refused above.
  EXPECT_EQ(ZELMOR_generateSid(dest.data(), psid.size() + 1, fp.data(), fp.size(), psid.data(),
                               psid.size()),
            psid.size());

  // The constants are usable when M is positive, B isn't negative and the largest share, min(M -
  // 1, 255) + B, is below D. For 7 and 2 that share is 6 + 2 = 8, so D may be 9 but not 8. The
  // last two rows put B at the int32 maximum: M 7 would go 6 past it and is refused, M 1 meets it
  // exactly and works.
  struct Constants {
    int32_t m, b;
    uint64_t d;
    bool usable;
  };
  const Constants constants[] = {
      {7, 2, 10, true},
      {7, 2, 9, true},    // largest share 8 < 9
      {7, 2, 8, false},   // share 8 could reach every length
      {0, 2, 10, false},  // M must be positive
      {-7, 2, 10, false},
      {7, -1, 10, false},
      {7, 2, 0, false},
      {1000, 0, 256, true},  // bytes never exceed 255
      {1000, 0, 255, false},
      {7, std::numeric_limits<int32_t>::max(), std::numeric_limits<uint64_t>::max(), false},
      {1, std::numeric_limits<int32_t>::max(), std::numeric_limits<uint64_t>::max(), true},
  };
  for (const Constants& c : constants) {
    SCOPED_TRACE(testing::Message() << c.m << " " << c.b << " " << c.d);
    setSeedConstants(c.m, c.b, c.d);
    EXPECT_EQ(deriveSeed(fp, psid).has_value(), c.usable);
    // A passcode exists exactly when the seed does, so unusable constants show up as no passcode
    // and not as one made from another key.
    EXPECT_EQ(rfcPasscode(0).has_value(), c.usable);
  }
}

// --- Counters and random values ---

TEST_F(OtpTest, CounterTexts) {
  // Counters are written as 16 lowercase hex digits of their two's complement, so -1 becomes
  // sixteen f's. Each row is checked in both directions.
  const std::pair<int64_t, const char*> formatted[] = {
      {0, "0000000000000000"},
      {kLimit, "00ffffffffffffff"},
      {0x0123456789abcdef, "0123456789abcdef"},
      {-1, "ffffffffffffffff"},
  };
  for (const auto& [counter, text] : formatted) {
    EXPECT_EQ(ZLMGenerateOtpModel::otpCounterToHexString(counter), text);
    EXPECT_EQ(ZLMGenerateOtpModel::hexStringToOtpCounter(text), counter) << text;
  }
  // Reading is wider than writing: fewer than 16 digits and capitals are accepted. All 64 bits are
  // taken, so texts from 8000000000000000 on come back negative.
  const std::pair<std::string, int64_t> parsed[] = {
      {"0", 0},
      {"f", 15},
      {"ABCdef", 0xabcdef},
      {"7FFFFFFFFFFFFFFF", INT64_MAX},
      {"8000000000000000", INT64_MIN},
      {"0000000000000001", 1},
  };
  for (const auto& [text, counter] : parsed) {
    EXPECT_EQ(ZLMGenerateOtpModel::hexStringToOtpCounter(text), counter) << text;
  }
  // Just 1 to 16 hex digits are a counter. Blanks, signs and a 0x prefix, which the C library's
  // number parsers would accept, are refused, and so are 17 digits and a zero byte after a good
  // digit; that last text needs its explicit length to keep the byte.
  const std::string refused[] = {"",
                                 " 1",
                                 "1 ",
                                 "0x1",
                                 "0X1",
                                 "+1",
                                 "-1",
                                 "g",
                                 "1g",
                                 "\t1",
                                 "1\n",
                                 "12345678901234567",
                                 "0000000000000000 0",
                                 std::string("1\0", 2),
                                 "\xef\xbc\x91"};
  for (const std::string& text : refused) {
    EXPECT_EQ(ZLMGenerateOtpModel::hexStringToOtpCounter(text), std::nullopt) << text;
  }
  // Anything from kLimit up, and anything negative, goes to 0. The row with INT64_MAX also holds
  // that the range is judged before the addition, which would overflow.
  const std::pair<int64_t, int64_t> next[] = {
      {0, 1},         {41, 42}, {kLimit - 1, kLimit}, {kLimit, 0}, {kLimit + 1, 0},
      {INT64_MAX, 0}, {-1, 0},  {INT64_MIN, 0},
  };
  for (const auto& [counter, after] : next) {
    EXPECT_EQ(ZLMGenerateOtpModel::otpCounterPlusOne(counter), after) << counter;
  }
}

TEST_F(OtpTest, RandomValues) {
  std::set<int64_t> counters;
  for (int i = 0; i < 2000; ++i) {
    const int64_t c = ZLMGenerateOtpModel::generateInitialOtpCounter();
    ASSERT_GE(c, 0);
    ASSERT_LE(c, int64_t{18014396353609728});
    counters.insert(c);
  }
  // Allows up to nine repeats among 2000 draws; a generator with few distinct values would fall
  // far below.
  EXPECT_GT(counters.size(), 1990u);
  const std::regex hex("[0-9a-f]{32}");
  const std::string a = ZLMGenerateOtpModel::generateSecureRandom();
  const std::string b = ZLMGenerateOtpModel::generateSecureRandom();
  EXPECT_TRUE(std::regex_match(a, hex)) << a;
  EXPECT_TRUE(std::regex_match(b, hex)) << b;
  EXPECT_NE(a, b);
}

// --- Through the device-state store ---

class StoredOtpTest : public OtpTest {
 protected:
  // The base fixture comes first, as it sets the constants. Storing the same text as fingerprint
  // and psid makes the seed equal to kRfcSecret, so the passcodes of the store can be compared
  // with oathtool.
  void SetUp() override {
    OtpTest::SetUp();
    ZLMSecurityHeaderManagement::setDeviceFP(kRfcSecret);
    ZLMSecurityHeaderManagement::setPsid(kRfcSecret);
  }
  // Puts a counter in the store as the last one used: the next passcode is computed from counter +
  // 1.
  static void storeCounter(int64_t counter) {
    ZLMSecurityHeaderManagement::setNextOTPCounter(
        ZLMGenerateOtpModel::otpCounterToHexString(counter));
  }
  static std::optional<std::string> storedCounter() {
    return ZLMSecurityHeaderManagement::getCurrentOTPCounter();
  }
  std::vector<std::string> records() { return test::readLogRecords(env_.logFolder()); }
};

TEST_F(StoredOtpTest, NextAdvancesAndStoresCurrentRepeats) {
  // 100 is 0x64. The next passcode advances first and then computes, so it belongs to 101 and
  // leaves 0x65 in the store; reading the current passcode computes from the stored value and
  // changes nothing.
  storeCounter(100);
  const auto next = ZLMGenerateOtpModel::getNextOtpString();
  EXPECT_EQ(next, oathtool(101, 8));
  EXPECT_EQ(storedCounter(), "0000000000000065");
  EXPECT_EQ(ZLMGenerateOtpModel::getCurrentOtpString(), next);
  EXPECT_EQ(ZLMGenerateOtpModel::getCurrentOtpString(), next);
  EXPECT_EQ(storedCounter(), "0000000000000065");
  const auto after = ZLMGenerateOtpModel::getNextOtpString();
  EXPECT_EQ(after, "00629694");  // counter 102
  EXPECT_EQ(storedCounter(), "0000000000000066");
  EXPECT_TRUE(records().empty());
}

TEST_F(StoredOtpTest, CounterWrapsToZero) {
  storeCounter(kLimit - 1);
  // The largest counter is still used for a passcode, and the step after it uses 0, which is
  // stored with all its digits.
  EXPECT_EQ(ZLMGenerateOtpModel::getNextOtpString(), oathtool(uint64_t(kLimit), 8));
  EXPECT_EQ(storedCounter(), "00ffffffffffffff");
  EXPECT_EQ(ZLMGenerateOtpModel::getNextOtpString(), oathtool(0, 8));
  EXPECT_EQ(storedCounter(), "0000000000000000");
  EXPECT_EQ(ZLMGenerateOtpModel::getNextOtpString(), oathtool(1, 8));
}

TEST_F(StoredOtpTest, FirstCounterIsCreatedRandomly) {
  const auto passcode = ZLMGenerateOtpModel::getNextOtpString();
  const auto text = storedCounter();
  ASSERT_TRUE(text);
  ASSERT_TRUE(std::regex_match(*text, std::regex("[0-9a-f]{16}"))) << *text;
  const int64_t counter = *ZLMGenerateOtpModel::hexStringToOtpCounter(*text);
  // With no counter in the store a random first one is made and at once advanced, so the range
  // seen here is one higher at both ends than that of generateInitialOtpCounter.
  EXPECT_GE(counter, 1);
  EXPECT_LE(counter, int64_t{18014396353609728} + 1);
  EXPECT_EQ(passcode, oathtool(uint64_t(counter), 8));
}

TEST_F(StoredOtpTest, NoPsidGivesNoneLogsOnceAndKeepsCounter) {
  storeCounter(500);
  // A missing and an empty psid count as the same. The counter, 500 or 0x1f4, isn't spent, because
  // without a psid the call stops before it advances.
  for (std::optional<std::string> psid :
       {std::optional<std::string>(), std::optional(std::string()), std::optional<std::string>()}) {
    ZLMSecurityHeaderManagement::setPsid(psid);
    EXPECT_EQ(ZLMGenerateOtpModel::getCurrentOtpString(), std::nullopt);
    EXPECT_EQ(ZLMGenerateOtpModel::getNextOtpString(), std::nullopt);
    EXPECT_EQ(storedCounter(), "00000000000001f4");
  }
  const auto all = records();
  ASSERT_EQ(all.size(), 3u);  // one for each getNextOtpString, none for getCurrentOtpString
  for (const std::string& r : all) {
    EXPECT_NE(r.find("log_level=\"ERROR\""), std::string::npos) << r;
    EXPECT_NE(r.find("description=Cannot create OTP - seed is nil args: \"\""), std::string::npos)
        << r;
  }
}

TEST_F(OtpTest, ANextPasscodeWithoutPsidStillMakesTheFirstCounter) {
  // A fresh device that is not paired: the counter is read, and made, before the psid is judged.
  ZLMSecurityHeaderManagement::setDeviceFP(kRfcSecret);
  // This fixture stores no psid and no counter. The call fails, yet leaves a first counter behind.
  EXPECT_EQ(ZLMGenerateOtpModel::getNextOtpString(), std::nullopt);
  const auto records = test::readLogRecords(env_.logFolder());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("description=Cannot create OTP - seed is nil"), std::string::npos);
  // Reads the item straight from the keychain, which shows that the counter was stored and not
  // merely held in memory. Its service and account are the same name.
  SecretBytes stored;
  ASSERT_EQ(env_.keychain->copyGenericPassword(ZLMSecurityHeaderManagement::kOTPCounter,
                                               ZLMSecurityHeaderManagement::kOTPCounter, &stored),
            platform::kKeychainSuccess);
  const std::string text(stored.view());
  ASSERT_TRUE(std::regex_match(text, std::regex("[0-9a-f]{16}"))) << text;
  const int64_t counter = *ZLMGenerateOtpModel::hexStringToOtpCounter(text);
  // The upper bound has no extra 1 here, unlike after a successful first passcode: the counter was
  // made but not advanced.
  EXPECT_LE(counter, int64_t{18014396353609728});
  // It is the counter the first passcode then advances, not a new one.
  ZLMSecurityHeaderManagement::setPsid(kRfcSecret);
  EXPECT_EQ(ZLMGenerateOtpModel::getNextOtpString(), oathtool(uint64_t(counter) + 1, 8));
}

TEST_F(StoredOtpTest, UnreadableStoredCounterGivesNoneAndStoresNothing) {
  for (const char* text : {"zzzz", " 1f", "0x10", "00000000000000001"}) {
    SCOPED_TRACE(text);
    ZLMSecurityHeaderManagement::setNextOTPCounter(std::string(text));
    // The records of earlier rounds stay in the log, so each round counts from what it finds. The
    // two failing calls together must add two.
    const auto before = records().size();
    EXPECT_EQ(ZLMGenerateOtpModel::getNextOtpString(), std::nullopt);
    EXPECT_EQ(ZLMGenerateOtpModel::getCurrentOtpString(), std::nullopt);
    // The damaged text is left in place. Replacing it with a new random counter would lose the
    // place the device had reached.
    EXPECT_EQ(storedCounter(), text);
    const auto all = records();
    ASSERT_EQ(all.size(), before + 2);
    EXPECT_NE(all.back().find("log_level=\"ERROR\""), std::string::npos);
  }
}

TEST_F(StoredOtpTest, UncomputablePasscodeUsesUpTheCounter) {
  // A failed computation still spends its counter value, so it is never handed out later.
  storeCounter(7);
  // Breaks the derivation while the psid and the counter stay good, so the failure comes after the
  // counter has been stored: 7 becomes 8 without a passcode, and once the constants are back the
  // next one belongs to 9.
  setSeedConstants(0, 0, 0);
  EXPECT_EQ(ZLMGenerateOtpModel::getNextOtpString(), std::nullopt);
  EXPECT_EQ(storedCounter(), "0000000000000008");
  EXPECT_EQ(ZLMGenerateOtpModel::getCurrentOtpString(), std::nullopt);
  setSeedConstants(7, 2, 10);
  EXPECT_EQ(ZLMGenerateOtpModel::getNextOtpString(), oathtool(9, 8));
  EXPECT_EQ(records().size(), 2u);
}

TEST_F(StoredOtpTest, ResynchronizeCounter) {
  storeCounter(3);
  // The given value is stored as the last one used, so the next passcode after 1000 (0x3e8)
  // belongs to 1001. The largest value is accepted too, and wraps on the next step.
  EXPECT_TRUE(ZLMGenerateOtpModel::resynchronizeCounter(1000));
  EXPECT_EQ(storedCounter(), "00000000000003e8");
  EXPECT_EQ(ZLMGenerateOtpModel::getNextOtpString(), oathtool(1001, 8));
  EXPECT_TRUE(ZLMGenerateOtpModel::resynchronizeCounter(kLimit));
  EXPECT_EQ(ZLMGenerateOtpModel::getNextOtpString(), oathtool(0, 8));
  // Values outside 0 to kLimit are refused and the stored counter stays, here the 0 left by the
  // wrap.
  for (int64_t refused : {int64_t{-1}, kLimit + 1, INT64_MAX, INT64_MIN}) {
    EXPECT_FALSE(ZLMGenerateOtpModel::resynchronizeCounter(refused)) << refused;
  }
  EXPECT_EQ(storedCounter(), "0000000000000000");
  EXPECT_TRUE(ZLMGenerateOtpModel::resynchronizeCounter(0));
  EXPECT_EQ(ZLMGenerateOtpModel::getCurrentOtpString(), oathtool(0, 8));
}

TEST_F(StoredOtpTest, UnstoredCounterGivesNoPasscode) {
  storeCounter(41);
  const auto keychain = platform::Environment::shared().keychain();
  // With writes failing the counter can't be advanced, so no passcode comes out and 41 (0x29)
  // stays. Counter 42 was not handed out, and so it may serve the first call that can store it.
  keychain->setFailWrites(true);
  EXPECT_EQ(ZLMGenerateOtpModel::getNextOtpString(), std::nullopt);
  EXPECT_FALSE(ZLMGenerateOtpModel::resynchronizeCounter(9));
  keychain->setFailWrites(false);
  EXPECT_EQ(storedCounter(), "0000000000000029");
  EXPECT_EQ(ZLMGenerateOtpModel::getNextOtpString(), oathtool(42, 8));
  // A locked keychain fails the read as well, which takes the current passcode away too. Neither
  // call moves the counter from 42, 0x2a.
  keychain->setLocked(true);
  EXPECT_EQ(ZLMGenerateOtpModel::getNextOtpString(), std::nullopt);
  EXPECT_EQ(ZLMGenerateOtpModel::getCurrentOtpString(), std::nullopt);
  keychain->setLocked(false);
  EXPECT_EQ(storedCounter(), "000000000000002a");
}

// Keychain objects over one folder stand for two processes of the host making passcodes in turn:
// each advances the counter the other stored, never one it remembers.
TEST_F(StoredOtpTest, TwoKeychainsOverOneFolderNeverMakeTwoPasscodesOfOneCounter) {
  storeCounter(1000);
  const auto folder = env_.roots().keychainFolder;
  const std::shared_ptr<platform::Keychain> keychains[] = {
      env_.keychain, std::make_shared<platform::FileKeychain>(folder)};
  std::vector<std::string> passcodes;
  for (int i = 0; i < 12; ++i) {
    // The first keychain serves calls 0, 3, 6 and 9 and the second the two after each. Whenever
    // the first comes back, the stored counter is two further than the one it last wrote, so a
    // remembered value would repeat passcodes.
    platform::Environment::shared().setKeychain(keychains[i % 3 == 0 ? 0 : 1]);
    // At calls 3, 7 and 11 the current passcode is read first, so a counter just read can't stand
    // in for the one that has to be advanced.
    if (i % 4 == 3) (void)ZLMGenerateOtpModel::getCurrentOtpString();
    passcodes.push_back(ZLMGenerateOtpModel::getNextOtpString().value_or("none"));
  }
  std::vector<std::string> expected;
  for (uint64_t c = 1001; c <= 1012; ++c) expected.push_back(oathtool(c, 8));
  EXPECT_EQ(passcodes, expected);
  EXPECT_EQ(storedCounter(), ZLMGenerateOtpModel::otpCounterToHexString(1012));
}

// A counter that did not reach storage hands out no passcode, and the passcodes that are handed
// out come from counters that only go up. The first store of a counter makes its file (a write,
// its flush, a rename, the folder's flush); later ones write and flush it in place.
TEST_F(StoredOtpTest, ACounterThatDidNotReachStorageHandsOutNoPasscode) {
  const auto folder = env_.roots().keychainFolder;
  // In the order a store makes them: the first four create the counter's file, the last two
  // rewrite it in place.
  const char* const calls[] = {"write", "fsync", "rename", "fsync-folder", "pwrite", "fdatasync"};
  std::vector<std::string> handedOut;
  int64_t last = 0;
  for (const char* call : calls) {
    SCOPED_TRACE(call);
    // Without a counter the next passcode makes the first one, and its file; a counter stored
    // once is written in place.
    const bool inPlace = std::string(call) == "pwrite" || std::string(call) == "fdatasync";
    // Removes the counter, so a new file has to be made. For the in-place calls a
    // resynchronization then makes the file before the watch begins, which leaves the rewriting to
    // the passcode under test.
    ZLMSecurityHeaderManagement::setNextOTPCounter(std::nullopt);
    if (inPlace) {
      last += 100;
      ASSERT_TRUE(ZLMGenerateOtpModel::resynchronizeCounter(last));
    }
    zlmWatchCalls(folder.c_str());
    // Makes the first such call under the keychain folder fail. The count checked afterwards shows
    // that the store did reach that call; without it a passcode refused for another reason would
    // pass unnoticed.
    zlmFailCall(call, 1);
    EXPECT_EQ(ZLMGenerateOtpModel::getNextOtpString(), std::nullopt);
    EXPECT_EQ(zlmFailedCalls(), 1);
    // The watch ends before storage is read again, so the checks below run on normal calls.
    zlmWatchCalls(nullptr);
    // What the next passcode advances is what storage holds, as the next launch reads it.
    platform::FileKeychain next(folder);
    SecretBytes stored;
    const int32_t status =
        next.copyGenericPassword(ZLMSecurityHeaderManagement::kOTPCounter,
                                 ZLMSecurityHeaderManagement::kOTPCounter, &stored);
    const auto passcode = ZLMGenerateOtpModel::getNextOtpString();
    ASSERT_TRUE(passcode);
    const auto now = ZLMGenerateOtpModel::hexStringToOtpCounter(*storedCounter());
    ASSERT_TRUE(now);
    // The failed store may have left the old counter, the new one or none. If one can be read, the
    // next passcode must be exactly one above it; if none can, a new random first counter is made
    // and there is nothing to compare with.
    if (status == platform::kKeychainSuccess) {
      EXPECT_EQ(*now, *ZLMGenerateOtpModel::hexStringToOtpCounter(std::string(stored.view())) + 1);
    }
    // A counter written in place goes up from the one stored before, whatever the failed call
    // left.
    if (inPlace) {
      EXPECT_GT(*now, last);
    }
    EXPECT_EQ(passcode, oathtool(uint64_t(*now), 8));
    handedOut.push_back(*passcode);
    // Carried into the next round, so that an in-place round starts 100 above the last counter
    // used.
    last = *now;
  }
  std::set<std::string> distinct(handedOut.begin(), handedOut.end());
  EXPECT_EQ(distinct.size(), handedOut.size());
}

TEST_F(StoredOtpTest, NoPsidSeedOrPasscodeReachesTheLog) {
  const std::string canary = "CANARY-psid-5e1f0c";
  // Fingerprint and psid differ here, unlike in the other tests, so the seed is a true mix: 'f'
  // 102 mod 20 = 2 selects 'n' 110, p is 5 + 2 = 7, and n is 7 * 18 / 10 = 12.
  ZLMSecurityHeaderManagement::setDeviceFP("fingerprint0123ABCDE");
  ZLMSecurityHeaderManagement::setPsid(canary);
  std::vector<std::string> passcodes;
  storeCounter(77);
  // value() throws when there is no passcode, so the search below works on real ones.
  for (int i = 0; i < 3; ++i) passcodes.push_back(ZLMGenerateOtpModel::getNextOtpString().value());
  passcodes.push_back(ZLMGenerateOtpModel::getCurrentOtpString().value());
  ZLMSecurityHeaderManagement::setNextOTPCounter(std::string("not a counter"));
  EXPECT_EQ(ZLMGenerateOtpModel::getNextOtpString(), std::nullopt);
  storeCounter(90);
  setSeedConstants(0, 0, 0);
  EXPECT_EQ(ZLMGenerateOtpModel::getNextOtpString(), std::nullopt);
  const auto all = records();
  // One record for the counter text that can't be read and one for the unusable constants. Without
  // this count the search through the records could pass on an empty log.
  EXPECT_EQ(all.size(), 2u);
  for (const std::string& r : all) {
    EXPECT_EQ(r.find(canary), std::string::npos) << r;
    EXPECT_EQ(r.find("CANARY"), std::string::npos) << r;
    for (const std::string& p : passcodes) EXPECT_EQ(r.find(p), std::string::npos) << r;
  }
}

TEST_F(StoredOtpTest, ConcurrentPasscodesUseDistinctCounters) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  const int64_t start = 1000;
  storeCounter(start);
  // Sized before the threads start, and each thread appends to its own inner list, so the lists
  // need no lock. They are read after the joins.
  std::vector<std::vector<std::string>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &taken] {
      for (int i = 0; i < kEach; ++i) {
        // Readers of the current passcode race with them as well.
        if (i % 5 == 0) (void)ZLMGenerateOtpModel::getCurrentOtpString();
        auto p = ZLMGenerateOtpModel::getNextOtpString();
        taken[static_cast<size_t>(t)].push_back(p.value_or("none"));
      }
    });
  }
  for (auto& th : threads) th.join();

  std::vector<std::string> all, expected;
  for (const auto& v : taken) all.insert(all.end(), v.begin(), v.end());
  // 8 threads with 25 passcodes each use the counters 1001 to 1200. Which thread gets which isn't
  // fixed, so both lists are sorted before they are compared; a refused call adds "none", which
  // matches no passcode.
  for (int64_t c = start + 1; c <= start + kThreads * kEach; ++c) {
    expected.push_back(*rfcPasscode(uint64_t(c)));
  }
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);  // every counter value exactly once, none twice
  // The stored counter ends at 1200, so the racing readers advanced nothing.
  EXPECT_EQ(storedCounter(), ZLMGenerateOtpModel::otpCounterToHexString(start + kThreads * kEach));
}

}  // namespace
}  // namespace zlm
