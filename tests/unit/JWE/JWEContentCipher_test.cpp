// The A256CBC-HS512 content layer, against RFC 7518 Appendix B.3 and against Python's
// cryptography package as an independent decrypter.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "JWE/JWEContentCipher.h"
#include "Security/ZLMSecureRandom.h"
#include "support/TestEnvironment.h"

namespace zlm {
namespace {

using Bytes = std::vector<uint8_t>;
using test::fromHex;
using test::toHex;

Bytes bytesOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// RFC 7518 Appendix B.3, AEAD_AES_256_CBC_HMAC_SHA_512.
struct RfcB3 {
  // These are member initialisers, so each RfcB3 is a full copy that a test can alter alone. The
  // key counts 00 to 3f: the first 32 bytes key the HMAC and the last 32 key AES.
  Bytes key = [] {
    Bytes k(64);
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
    return k;
  }();
  Bytes plaintext = bytesOf(
      "A cipher system must not be required to be secret, and it must be able to fall into the "
      "hands of the enemy without inconvenience");
  Bytes iv = fromHex("1af38c2dc2b96ffdd86694092341bc04");
  Bytes aad = bytesOf("The second principle of Auguste Kerckhoffs");
  // The plaintext is 128 bytes, exactly eight blocks, so padding adds a whole ninth block and the
  // ciphertext has 144.
  Bytes ciphertext = fromHex(
      "4affaaadb78c31c5da4b1b590d10ffbd3dd8d5d302423526912da037ecbcc7bd"
      "822c301dd67c373bccb584ad3e9279c2e6d12a1374b77f077553df829410446b"
      "36ebd97066296ae6427ea75c2e0846a11a09ccf5370dc80bfecbad28c73f09b3"
      "a3b75e662a2594410ae496b2e2e6609e31e6e02cc837f053d21f37ff4f51950b"
      "be2638d09dd7a4930930806d0703b1f6");
  // Only the first 32 of the 64 HMAC-SHA-512 bytes form the tag.
  Bytes tag = fromHex("4dd3b4c088a7f45c216839645b2012bf2e6269a8c56a816dbc1b267761955bc5");
};

TEST(JWEContentCipher, MatchesRfc7518AppendixB3) {
  const RfcB3 v;
  // Key and IV are both given, so the result is fixed and can be compared byte for byte.
  const auto sealed = JWEContentCipher::encrypt(v.key, v.iv, v.aad, v.plaintext);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(toHex(sealed->ciphertext), toHex(v.ciphertext));
  EXPECT_EQ(toHex(sealed->tag), toHex(v.tag));
  EXPECT_EQ(JWEContentCipher::decrypt(v.key, v.iv, v.aad, v.ciphertext, v.tag), v.plaintext);
}

TEST(JWEContentCipher, RefusesEveryChangedBitAndEveryCut) {
  const RfcB3 v;
  const auto opens = [&](const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& ct,
                         const Bytes& tag) {
    return JWEContentCipher::decrypt(key, iv, aad, ct, tag).has_value();
  };
  // Without this the refusals below would pass even if decrypt refused everything.
  ASSERT_TRUE(opens(v.key, v.iv, v.aad, v.ciphertext, v.tag));

  // Every bit of what the tag covers, and of the tag itself. The key's encryption half is left
  // out: it changes only the plaintext, which the tag cannot see.
  struct Field {
    // The member pointer lets one loop alter any field of a fresh vector. The bit counts are the
    // field lengths, except for the key, where only the first 32 of 64 bytes are covered.
    const char* name;
    Bytes RfcB3::*member;
    size_t bits;
  };
  const Field fields[] = {
      {"mac key", &RfcB3::key, 32 * 8}, {"iv", &RfcB3::iv, 16 * 8},
      {"aad", &RfcB3::aad, 42 * 8},     {"ciphertext", &RfcB3::ciphertext, 144 * 8},
      {"tag", &RfcB3::tag, 32 * 8},
  };
  for (const auto& field : fields) {
    for (size_t bit = 0; bit < field.bits; ++bit) {
      // A new copy for each bit keeps the changes from adding up. Bit 13, for example, flips mask
      // 0x20 in byte 1.
      RfcB3 changed;
      (changed.*field.member)[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      EXPECT_FALSE(opens(changed.key, changed.iv, changed.aad, changed.ciphertext, changed.tag))
          << field.name << " bit " << bit;
    }
  }
  // A comparison over only the bytes supplied would accept each of these prefixes, the empty one
  // included.
  for (size_t n = 0; n < v.tag.size(); ++n) {
    EXPECT_FALSE(opens(v.key, v.iv, v.aad, v.ciphertext, Bytes(v.tag.begin(), v.tag.begin() + n)))
        << "tag cut to " << n;
  }
  Bytes longTag = v.tag;
  longTag.push_back(0);
  EXPECT_FALSE(opens(v.key, v.iv, v.aad, v.ciphertext, longTag));
  // 0, 16 and 128 are whole numbers of blocks, which CBC itself could process, so their refusal
  // cannot rest on block alignment alone; 1 and 143 are not aligned.
  for (size_t n : {0, 1, 16, 128, 143}) {
    EXPECT_FALSE(
        opens(v.key, v.iv, v.aad, Bytes(v.ciphertext.begin(), v.ciphertext.begin() + n), v.tag))
        << "ciphertext cut to " << n;
  }
}

TEST(JWEContentCipher, RefusesKeysAndIvsOfOtherLengths) {
  const RfcB3 v;
  // 63 and 65 sit on either side of the one accepted length. 32 is the full key length of
  // A128CBC-HS256, which must not be taken for this algorithm. A wrong length gives an empty
  // result in both directions.
  for (size_t n : {0, 16, 32, 63, 65}) {
    const Bytes key(n, 7);
    EXPECT_FALSE(JWEContentCipher::encrypt(key, v.iv, v.aad, v.plaintext)) << "key " << n;
    EXPECT_FALSE(JWEContentCipher::decrypt(key, v.iv, v.aad, v.ciphertext, v.tag)) << "key " << n;
  }
  // The IV must be exactly one AES block: 15 bytes may not be filled up, nor 17 or 32 cut down to
  // 16.
  for (size_t n : {0, 8, 15, 17, 32}) {
    const Bytes iv(n, 7);
    EXPECT_FALSE(JWEContentCipher::encrypt(v.key, iv, v.aad, v.plaintext)) << "iv " << n;
    EXPECT_FALSE(JWEContentCipher::decrypt(v.key, iv, v.aad, v.ciphertext, v.tag)) << "iv " << n;
  }
}

// Python's cryptography package opens what we seal, for every padding length around the block
// size, an empty AAD included.
TEST(JWEContentCipher, PythonCryptographyOpensWhatItSeals) {
  constexpr char kPeer[] = R"(
import hashlib, hmac, sys
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
for line in sys.stdin.read().split("\n"):
    if not line:
        continue
    key, iv, aad, ct, tag = (bytes.fromhex(f) for f in line.split(" "))
    al = (len(aad) * 8).to_bytes(8, "big")
    mac = hmac.new(key[:32], aad + iv + ct + al, hashlib.sha512).digest()[:32]
    ok = hmac.compare_digest(mac, tag)
    d = Cipher(algorithms.AES(key[32:]), modes.CBC(iv)).decryptor()
    u = padding.PKCS7(128).unpadder()
    print((u.update(d.update(ct) + d.finalize()) + u.finalize()).hex() if ok else "bad tag")
)";
  test::TempDir dir;
  const auto script = test::writeFile(dir.path(), "peer.py", kPeer);

  std::ostringstream lines;
  std::vector<std::string> expected;
  // The lengths lie on both sides of one and two blocks, where a padding mistake would show, with
  // 1000 as a longer run.
  for (size_t length : {0, 1, 15, 16, 17, 31, 32, 33, 1000}) {
    const Bytes key = ZLMSecureRandom::bytes(64);
    const Bytes iv = ZLMSecureRandom::bytes(16);
    // Odd lengths get the empty AAD and even ones the header text, so both kinds occur within one
    // run.
    const Bytes aad = length % 2 ? Bytes{} : bytesOf("eyJhbGciOiJSU0ExXzUifQ");
    const Bytes plaintext = ZLMSecureRandom::bytes(length);
    const auto sealed = JWEContentCipher::encrypt(key, iv, aad, plaintext);
    ASSERT_TRUE(sealed) << length;
    // 0 and 15 bytes give 16, 16 gives 32 and 1000 gives 1008.
    EXPECT_EQ(sealed->ciphertext.size(), (length / 16 + 1) * 16) << length;
    EXPECT_EQ(JWEContentCipher::decrypt(key, iv, aad, sealed->ciphertext, sealed->tag), plaintext);
    // An empty AAD is an empty field between two blanks, which split(" ") keeps.
    lines << toHex(key) << ' ' << toHex(iv) << ' ' << toHex(aad) << ' ' << toHex(sealed->ciphertext)
          << ' ' << toHex(sealed->tag) << '\n';
    expected.push_back(toHex(plaintext));
  }
  int status = -1;
  // Errors are merged into the output so that a Python traceback appears in the message of the
  // status check.
  const std::string out =
      test::runCommand("/usr/bin/python3 -B '" + script.string() + "' 2>&1", lines.str(), &status);
  ASSERT_EQ(status, 0) << out;
  std::istringstream answers(out);
  // The script prints one line per input line, and a blank one for the empty plaintext, so answers
  // and expectations stay in step.
  for (const auto& want : expected) {
    std::string got;
    std::getline(answers, got);
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace zlm
