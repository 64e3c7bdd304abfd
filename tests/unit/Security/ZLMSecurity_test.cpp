/*
 * Checks the password derived from the vendor and bundle identifiers, the log and org text ciphers
 * that use it, and the XOR step behind it. Ciphertext is decrypted by the openssl command line
 * with a key hashed in Python, so the format is tested apart from the library's own decryption.
 * Tests change the identifiers or the password word in the environment, and the next call must
 * follow the change.
 */
#include "Security/ZLMSecurity.h"

#include <gtest/gtest.h>

#include "support/TestEnvironment.h"

namespace zlm {
namespace {

// The bytes go in through standard input, so zero bytes, which a command-line argument cannot
// carry, are hashed too.
std::string peerSha256Hex(const std::string& bytes) {
  int status = -1;
  std::string out = test::runCommand(
      "/usr/bin/python3 -c \"import hashlib,sys; "
      "print(hashlib.sha256(sys.stdin.buffer.read()).hexdigest())\"",
      bytes, &status);
  EXPECT_EQ(status, 0);
  if (!out.empty()) out.pop_back();
  return out;
}

std::string opensslDecrypt(const SecretBytes& secret, const std::string& base64) {
  // Built from a view that knows its length, so a zero byte does not end the password early.
  const std::string password(secret.view());
  int status = -1;
  // The AES-256 key is the SHA-256 of the password: 64 hex digits, 32 bytes. The -a and -A options
  // read the input as Base64 on a single line.
  const std::string out =
      test::runCommand("openssl enc -d -aes-256-cbc -a -A -K " + peerSha256Hex(password) + " -iv " +
                           std::string(32, '0') + " 2>/dev/null",
                       base64, &status);
  // A marker instead of "", so that a failed run cannot pass for an empty plaintext.
  return status == 0 ? out : "<openssl failed>";
}

class ZLMSecurityTest : public ::testing::Test {
 protected:
  test::TestEnvironment env_;
};

TEST_F(ZLMSecurityTest, PasswordIsTheObfuscatedVendorAndBundleIdentifiers) {
  // Computed by Python from "00000000-0000-4000-8000-000000000000" + "com.example.testhost" and
  // the default word "ZLMSecurityLogs".
  const std::string expected = test::toHex(test::fromHex(
      "6a7c7d63555345424444497c5f4a476a7c7d7e5d5345424444497c5f57436a7c7d635553161d045a1c340e0a03"
      "362963270010011a06070d"));
  const std::optional<SecretBytes> password = ZLMSecurity::getLogsSecKey();
  ASSERT_TRUE(password.has_value());
  // Compared as hex, so a mismatch prints readably.
  EXPECT_EQ(test::toHex({password->begin(), password->end()}), expected);
}

TEST_F(ZLMSecurityTest, NoPasswordWithoutEitherIdentifier) {
  env_.device->setIdentifierForVendor(std::nullopt);
  EXPECT_EQ(ZLMSecurity::getLogsSecKey(), std::nullopt);
  // The vendor identifier is put back first, so the second half tests a missing bundle identifier
  // alone.
  env_.device->setIdentifierForVendor("00000000-0000-4000-8000-000000000000");
  auto bundle = env_.env().hostBundle();
  bundle.identifier.reset();
  env_.env().setHostBundle(bundle);
  EXPECT_EQ(ZLMSecurity::getLogsSecKey(), std::nullopt);
}

TEST_F(ZLMSecurityTest, TextCiphersUseThePasswordAndShareIt) {
  const std::string record = "[ZLMC] a log record \xE2\x9C\x93";
  const std::string encrypted = ZLMSecurity::aesEncryptLogs(record);
  EXPECT_EQ(opensslDecrypt(*ZLMSecurity::getLogsSecKey(), encrypted), record);
  // Both ciphers use the same password and give the same output for the same text, so equal
  // records encrypt to equal strings.
  EXPECT_EQ(ZLMSecurity::aesEncryptOrg(record), encrypted);
  EXPECT_EQ(ZLMSecurity::aesDecryptLogs(encrypted), record);
  EXPECT_EQ(ZLMSecurity::aesDecryptOrg(encrypted), record);
}

TEST_F(ZLMSecurityTest, ZeroBytesOfThePasswordAreKept) {
  // This word turns every "0" of the identifier for vendor into a zero byte.
  auto deployment = env_.env().deployment();
  deployment.logPasswordWord = "0";
  env_.env().setDeployment(deployment);
  const std::optional<SecretBytes> password = ZLMSecurity::getLogsSecKey();
  ASSERT_TRUE(password.has_value());
  // 36 characters of vendor identifier and 20 of bundle identifier make 56 bytes; the one-byte
  // word does not change the length.
  ASSERT_EQ(password->size(), 36u + std::string("com.example.testhost").size());
  // '0' combined with '0' is zero, so the password starts with a zero byte and code that stops
  // there would see it as empty.
  EXPECT_EQ((*password)[0], '\0');
  EXPECT_EQ(opensslDecrypt(*password, ZLMSecurity::aesEncryptOrg("org")), "org");
}

TEST_F(ZLMSecurityTest, NewVendorIdentifierMakesEarlierDataUnreadable) {
  const std::string encrypted = ZLMSecurity::aesEncryptOrg("{\"org\": 1}");
  env_.device->setIdentifierForVendor("11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(ZLMSecurity::aesDecryptOrg(encrypted), std::nullopt);
  // The stored text itself is untouched: with the old identifier the same password is derived
  // again and the text can be read.
  env_.device->setIdentifierForVendor("00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(ZLMSecurity::aesDecryptOrg(encrypted), "{\"org\": 1}");
}

TEST_F(ZLMSecurityTest, WithoutVendorIdentifierNothingIsEncrypted) {
  env_.device->setIdentifierForVendor(std::nullopt);
  // Encryption reports failure as an empty string, decryption as nullopt.
  EXPECT_EQ(ZLMSecurity::aesEncryptLogs("record"), "");
  EXPECT_EQ(ZLMSecurity::aesEncryptOrg("record"), "");
  EXPECT_EQ(ZLMSecurity::aesDecryptLogs("QUJD"), std::nullopt);
  // The logger cannot encrypt its own record of the failure either, so nothing is written.
  EXPECT_TRUE(test::readLogRecords(env_.logFolder()).empty());
}

TEST(ZLMSecurityObfuscateTest, CombinesWithTheKeyInTurn) {
  // The key repeats along the text: 'c' (0x63) meets 0x01 again and becomes 'b' (0x62). The last
  // case needs explicit lengths because of its zero byte, and its expected literal is split
  // because "\x01c" would be read as one longer hex escape.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"abcd", "\x01\x02", "``bf"},
      {"AB", "AB", std::string(2, '\0')},
      {"", "key", ""},
      {"text", "", "text"},  // an empty key changes nothing
      {std::string("a\0b", 3), "\x01",
       std::string("`\x01"
                   "c",
                   3)},
  };
  for (const auto& [text, key, expected] : cases) {
    EXPECT_EQ(ZLMSecurity::obfuscate(text, key), expected);
  }
}

}  // namespace
}  // namespace zlm
