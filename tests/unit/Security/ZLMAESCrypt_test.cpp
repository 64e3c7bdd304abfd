/*
 * Encrypts and decrypts texts under passwords and compares the results with the openssl command
 * line, whose key is hashed by Python, so both the cipher and the key derivation have an outside
 * witness. The agreed format is AES-256-CBC with the SHA-256 of the password as key, a zero start
 * vector and Base64 on one line. The remaining tests cover refusals: another password, damaged or
 * foreign input, and no password at all, which also leaves a log record. The tests share no state
 * of their own, but the cipher keeps its last key between calls, so some of them mix passwords on
 * purpose.
 */
#include "Security/ZLMAESCrypt.h"

#include <gtest/gtest.h>

#include <random>

#include "support/TestEnvironment.h"

namespace zlm {
namespace {

// SHA-256 by Python's hashlib, which shares no code with ours.
std::string peerSha256Hex(const std::string& bytes) {
  int status = -1;
  std::string out = test::runCommand(
      "/usr/bin/python3 -c \"import hashlib,sys; "
      "print(hashlib.sha256(sys.stdin.buffer.read()).hexdigest())\"",
      bytes, &status);
  EXPECT_EQ(status, 0);
  // Python's print ends the digest with a newline, which would split the openssl command line that
  // the digest is pasted into.
  if (!out.empty()) out.pop_back();
  return out;
}

// The mode is "-e" or "-d". The vector is given as 32 hex zeros, which is 16 bytes, one AES block.
// On failure the result is a text with characters outside Base64, so it can't pass for a
// ciphertext.
std::string opensslAes(const std::string& mode, const std::string& password,
                       const std::string& input, bool singleLine = true) {
  int status = -1;
  const std::string out = test::runCommand(
      "openssl enc " + mode + " -aes-256-cbc -a" + (singleLine ? " -A" : "") + " -K " +
          peerSha256Hex(password) + " -iv " + std::string(32, '0') + " 2>/dev/null",
      input, &status);
  if (status != 0) return "<openssl failed>";
  return out;
}

class ZLMAESCryptTest : public ::testing::Test {
 protected:
  test::TestEnvironment env_;
};

TEST_F(ZLMAESCryptTest, InteroperatesWithOpenssl) {
  // The length 9 keeps the zero byte and what follows it; built from the literal alone, the string
  // would end at "pass".
  const std::string passwords[] = {"secret", "", std::string("pass\0word", 9),
                                   "p\xC3\xA4ssw\xC3\xB6rd"};
  const std::string plaintexts[] = {"", "sixteen chars!!!", "log record \xE2\x9C\x93",
                                    std::string(5000, 'x'), std::string("a\0b", 3)};
  for (const std::string& password : passwords) {
    for (const std::string& plain : plaintexts) {
      SCOPED_TRACE(testing::Message()
                   << password.size() << "-byte password, " << plain.size() << "-byte text");
      const std::string ours = ZLMAESCrypt::encrypt(plain, password);
      EXPECT_EQ(opensslAes("-d", password, ours), plain);
      EXPECT_EQ(ours, opensslAes("-e", password, plain));
      EXPECT_EQ(ZLMAESCrypt::decrypt(ours, password), plain);
    }
  }
}

TEST_F(ZLMAESCryptTest, CiphertextLengthsAndDeterminism) {
  const std::string empty = ZLMAESCrypt::encrypt("", "pw");
  // Padding adds 1 to 16 bytes, so an empty text becomes one block of 16 bytes, and 16 bytes in
  // Base64 are 24 characters ending in "==". Sixteen characters become 32 bytes and so 44
  // characters.
  EXPECT_EQ(empty.size(), 24u);
  EXPECT_EQ(empty.substr(22), "==");
  EXPECT_EQ(ZLMAESCrypt::encrypt("0123456789abcdef", "pw").size(), 44u);  // a full padding block
  EXPECT_EQ(ZLMAESCrypt::encrypt("same", "pw"), ZLMAESCrypt::encrypt("same", "pw"));
  EXPECT_EQ(empty.find('\n'), std::string::npos);
}

TEST_F(ZLMAESCryptTest, EveryByteOfThePasswordCounts) {
  const std::string withZero("pass\0word", 9);
  EXPECT_NE(ZLMAESCrypt::encrypt("text", withZero), ZLMAESCrypt::encrypt("text", "pass"));
  EXPECT_EQ(ZLMAESCrypt::decrypt(ZLMAESCrypt::encrypt("text", withZero), "pass"), std::nullopt);
}

// The key of the last password is kept for the next call; passwords that differ in one byte
// only, taken in turn, must each give their own key.
TEST_F(ZLMAESCryptTest, EachCallTakesTheKeyOfItsOwnPassword) {
  for (const char* password : {"device-pass1", "device-pass2", "device-pass1", "Device-pass1"}) {
    SCOPED_TRACE(password);
    EXPECT_EQ(ZLMAESCrypt::encrypt("record", password), opensslAes("-e", password, "record"));
  }
  // The encrypting context kept for the last key starts every text from the zero vector again,
  // also after a decryption under another password and a decryption that failed.
  const std::string other = ZLMAESCrypt::encrypt("other text", "second");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Lengths 5, 38 and 71 pad to one, three and five blocks, so the kept context has to restart
    // after texts of different block counts.
    const std::string plain = std::string(33 * round + 5, 'p');
    EXPECT_EQ(ZLMAESCrypt::encrypt(plain, "first"), opensslAes("-e", "first", plain));
    EXPECT_EQ(ZLMAESCrypt::encrypt(plain, "first"), opensslAes("-e", "first", plain));
    EXPECT_EQ(ZLMAESCrypt::decrypt(other, "second"), "other text");
    EXPECT_EQ(ZLMAESCrypt::decrypt("QUJDREVGR0g=", "first"), std::nullopt);
  }
}

TEST_F(ZLMAESCryptTest, AnotherPasswordAlmostNeverDecrypts) {
  // The fixed seed gives the same 200 texts, of 0 to 39 letters, on every run, so the count below
  // doesn't vary.
  std::mt19937 generator(5);
  int decrypted = 0;
  for (int i = 0; i < 200; ++i) {
    std::string plain(static_cast<size_t>(generator() % 40), 'a');
    for (auto& c : plain) c = static_cast<char>('a' + generator() % 26);
    decrypted += ZLMAESCrypt::decrypt(ZLMAESCrypt::encrypt(plain, "right"), "wrong").has_value();
  }
  // A wrong key passes the padding check about once in 256 tries, and then usually fails UTF-8.
  EXPECT_LE(decrypted, 3);
}

TEST_F(ZLMAESCryptTest, DecryptRefusesWhatIsNotItsCiphertext) {
  // Encrypted by openssl under the right password, this passes the Base64, length and padding
  // checks, which leaves the UTF-8 check to refuse it.
  const std::string invalidUtf8 = opensslAes("-e", "pw", "ok \xFF\xFE");
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"plaintext is not UTF-8", invalidUtf8},
      {"not Base64", "this is not base64 at all!"},
      {"not whole blocks", "QUJDREVGR0g="},
      {"empty", ""},
      {"not ASCII", ZLMAESCrypt::encrypt("text", "pw") + "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ZLMAESCrypt::decrypt(c.text, "pw"), std::nullopt);
  }
}

TEST_F(ZLMAESCryptTest, DecryptSkipsLineBreaksInTheBase64) {
  const std::string plain(300, 'q');
  // Without -A openssl breaks the Base64 after 64 characters: 300 bytes pad to 304, which give 408
  // characters on seven lines.
  const std::string wrapped = opensslAes("-e", "pw", plain, /*singleLine=*/false);
  ASSERT_NE(wrapped.find('\n'), std::string::npos);
  EXPECT_EQ(ZLMAESCrypt::decrypt(wrapped, "pw"), plain);
}

TEST_F(ZLMAESCryptTest, WithoutPasswordNothingIsEncryptedAndTheFailureIsLogged) {
  EXPECT_EQ(ZLMAESCrypt::encrypt("text", std::nullopt), "");
  EXPECT_EQ(ZLMAESCrypt::decrypt(ZLMAESCrypt::encrypt("text", "pw"), std::nullopt), std::nullopt);
  // The logger's own password comes from the test device, so these records can be read.
  const std::vector<std::string> records = test::readLogRecords(env_.logFolder());
  // One record for each call without a password, in call order; the inner encryption under "pw"
  // succeeds and adds none.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].find("Error with encrypting items"), std::string::npos) << records[0];
  EXPECT_NE(records[0].find("args: \"status=-4300\""), std::string::npos) << records[0];
  EXPECT_NE(records[1].find("Error with decrypting items"), std::string::npos) << records[1];
  EXPECT_NE(records[1].find("args: \"Status=-4300\""), std::string::npos) << records[1];
}

}  // namespace
}  // namespace zlm
