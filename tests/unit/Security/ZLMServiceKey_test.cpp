// The service key and raw RSA, against the openssl CLI and Python's own big-number arithmetic.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Categories/ZLMBase64.h"
#include "Security/ZLMRSAEncryption.h"
#include "Security/ZLMSecKeyWrapper.h"
#include "Security/ZLMSecurity.h"
#include "support/TestEnvironment.h"
#include "zelmor/platform/Environment.h"

namespace zlm {
namespace {

using test::run;

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// An RSA key made by the openssl CLI, in every form the tests need.
struct CliKey {
  std::filesystem::path privatePem;
  std::filesystem::path publicPem;
  Bytes spki;           // DER SubjectPublicKeyInfo
  std::string spkiB64;  // its Base64, as the service sends it
  Bytes pkcs1Public;    // DER RSAPublicKey
  Bytes pkcs1Private;   // DER RSAPrivateKey

  static CliKey make(const std::filesystem::path& dir, const std::string& name) {
    CliKey key;
    key.privatePem = dir / (name + ".pem");
    key.publicPem = dir / (name + "-pub.pem");
    const std::string in = " -in '" + key.privatePem.string() + "'";
    run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" +
        key.privatePem.string() + "' 2>/dev/null");
    run("openssl pkey" + in + " -pubout -out '" + key.publicPem.string() + "'");
    key.spki = bytesOf(run("openssl pkey" + in + " -pubout -outform DER"));
    key.spkiB64 = run("openssl pkey" + in + " -pubout -outform DER | base64 -w0");
    key.pkcs1Public =
        bytesOf(run("openssl rsa" + in + " -RSAPublicKey_out -outform DER 2>/dev/null"));
    key.pkcs1Private = bytesOf(run("openssl rsa" + in + " -traditional -outform DER 2>/dev/null"));
    return key;
  }
};

class ServiceKey : public ::testing::Test {
 protected:
  void SetUp() override { key_ = CliKey::make(env_.dir.path(), "service"); }

  // Makes the key the device's own private key, where the raw decryption looks for it.
  void installAsDeviceKey(const CliKey& key) {
    const std::string tag = ZLMSecurity::kPrivateKeyTag;
    ASSERT_EQ(env_.keychain->addKey(
                  Bytes(tag.begin(), tag.end()), {platform::KeyClass::kPrivate, key.pkcs1Private},
                  platform::Accessibility::kAfterFirstUnlockThisDeviceOnly, nullptr),
              platform::kKeychainSuccess);
  }

  Bytes storedServiceKey() {
    return ZLMSecKeyWrapper().getPeerPublicKeyBits(ZLMSecurity::kKCPublicKey);
  }

  test::TestEnvironment env_;
  CliKey key_;
};

TEST_F(ServiceKey, StripsOnlyAnRsaEncryptionHeader) {
  const Bytes id = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                    0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
  const auto spkiAround = [&](const Bytes& bits, Bytes identifier, uint8_t unused) {
    Bytes inner = identifier;
    inner.push_back(0x03);
    inner.push_back(static_cast<uint8_t>(bits.size() + 1));
    inner.push_back(unused);
    inner.insert(inner.end(), bits.begin(), bits.end());
    inner.insert(inner.begin(), static_cast<uint8_t>(inner.size()));
    inner.insert(inner.begin(), uint8_t{0x30});
    return inner;
  };
  const Bytes hundred(100, 0x5A);
  Bytes notRsa = id;
  notRsa[12] = 0x0A;  // 1.2.840.113549.1.1.10, RSASSA-PSS
  Bytes noNull(id.begin(), id.end() - 2);
  noNull[1] = 0x0B;
  Bytes wrongLength = key_.spki;
  wrongLength[3] ^= 0x40;  // the outer length is skipped, never checked
  const Bytes ec =
      bytesOf(run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null | "
                  "openssl pkey -pubout -outform DER"));

  struct Case {
    const char* name;
    Bytes input;
    std::optional<Bytes> expected;
  };
  const Case cases[] = {
      {"openssl RSA-2048 key", key_.spki, key_.pkcs1Public},
      {"outer length not checked", wrongLength, key_.pkcs1Public},
      {"short-form lengths", spkiAround(hundred, id, 0x00), hundred},
      {"nothing after the unused-bits byte", spkiAround({}, id, 0x00), Bytes{}},
      {"empty", {}, std::nullopt},
      {"not a SEQUENCE", Bytes{0x31, 0x03, 0x02, 0x01, 0x00}, std::nullopt},
      {"10 bytes", Bytes{0x30, 0x08, 0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86}, std::nullopt},
      {"other algorithm", spkiAround(hundred, notRsa, 0x00), std::nullopt},
      {"no NULL parameters", spkiAround(hundred, noNull, 0x00), std::nullopt},
      {"elliptic-curve key", ec, std::nullopt},
      {"unused bits", spkiAround(hundred, id, 0x01), std::nullopt},
      {"OCTET STRING instead of BIT STRING",
       [&] {
         Bytes b = spkiAround(hundred, id, 0x00);
         b[2 + id.size()] = 0x04;
         return b;
       }(),
       std::nullopt},
      {"ends inside the header", Bytes(key_.spki.begin(), key_.spki.begin() + 20), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZLMSecurity::stripPublicKeyHeader(c.input), c.expected) << c.name;
  }
  ASSERT_EQ(key_.pkcs1Public.size(), 270u);
  EXPECT_EQ(test::toHex(Bytes(key_.pkcs1Public.begin(), key_.pkcs1Public.begin() + 4)), "3082010a");
}

TEST_F(ServiceKey, ReadsTheBase64TextAndRefusesWhatIsNotAnRsaKey) {
  ASSERT_EQ(key_.spkiB64.size(), 392u);
  EXPECT_EQ(ZLMSecurity::iOSPublicKeyWithB64(key_.spkiB64), key_.pkcs1Public);
  // As a PEM body with line breaks: characters outside the alphabet are skipped.
  std::string folded = key_.spkiB64;
  for (size_t at = 64; at < folded.size(); at += 65) folded.insert(at, "\n");
  EXPECT_EQ(ZLMSecurity::iOSPublicKeyWithB64(folded), key_.pkcs1Public);

  // Headers that strip, around bits that are no RSA public key.
  Bytes garbage = key_.spki;
  garbage[28] ^= 0xFF;  // the modulus' INTEGER tag
  Bytes trailing = key_.spki;
  trailing.push_back(0x00);
  // BER that OpenSSL reads too: the exponent as an INTEGER with a needless leading zero. The
  // keychain stores DER alone, so a key taken from such a text would never be stored.
  Bytes ber = key_.spki;
  ASSERT_EQ(Bytes(ber.end() - 5, ber.end()), (Bytes{0x02, 0x03, 0x01, 0x00, 0x01}));
  ber.resize(ber.size() - 5);
  ber.insert(ber.end(), {0x02, 0x04, 0x00, 0x01, 0x00, 0x01});
  for (const size_t length : {3, 22, 27}) ++ber[length];  // SPKI, BIT STRING, RSAPublicKey
  const std::string berText = ZLMBase64::base64forData(ber);
  EXPECT_NE(run("base64 -d | openssl pkey -pubin -inform DER -noout -text", berText)
                .find("Exponent: 65537"),
            std::string::npos);
  for (const std::string& text :
       {std::string(), std::string("not base64 at all"), ZLMBase64::base64forData(garbage),
        ZLMBase64::base64forData(trailing), key_.spkiB64.substr(0, 200), berText}) {
    EXPECT_EQ(ZLMSecurity::iOSPublicKeyWithB64(text), std::nullopt) << text;
  }
}

TEST_F(ServiceKey, AStoreReplacesTheKeyAndNothingMalformedRemovesIt) {
  const CliKey other = CliKey::make(env_.dir.path(), "other");
  const std::string tag = ZLMSecurity::kKCPublicKey;

  ZLMSecurity::storeKeyInKeychain(ZLMSecurity::iOSPublicKeyWithB64(other.spkiB64), tag);
  EXPECT_EQ(storedServiceKey(), other.pkcs1Public);
  ZLMSecurity::storeKeyInKeychain(ZLMSecurity::iOSPublicKeyWithB64(key_.spkiB64), tag);
  EXPECT_EQ(storedServiceKey(), key_.pkcs1Public);
  const auto ref = ZLMSecKeyWrapper().getPeerPublicKeyRef(tag);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->der, key_.pkcs1Public);

  // A malformed "public_key", bits that are no key, and a keychain that refuses writes all keep
  // the key that is there.
  ZLMSecurity::storeKeyInKeychain(ZLMSecurity::iOSPublicKeyWithB64("bm90IGEga2V5"), tag);
  EXPECT_EQ(storedServiceKey(), key_.pkcs1Public);
  ZLMSecurity::storeKeyInKeychain(Bytes(270, 0x30), tag);
  EXPECT_EQ(storedServiceKey(), key_.pkcs1Public);
  EXPECT_EQ(ZLMSecKeyWrapper().addPeerPublicKey(tag, Bytes{1, 2, 3}), std::nullopt);
  EXPECT_EQ(storedServiceKey(), key_.pkcs1Public);
  env_.keychain->setFailWrites(true);
  ZLMSecurity::storeKeyInKeychain(other.pkcs1Public, tag);
  env_.keychain->setFailWrites(false);
  EXPECT_EQ(storedServiceKey(), key_.pkcs1Public);

  // Storing no bits on purpose empties the tag.
  EXPECT_EQ(ZLMSecKeyWrapper().addPeerPublicKey(tag, std::nullopt), std::nullopt);
  EXPECT_EQ(ZLMSecKeyWrapper().getPeerPublicKeyRef(tag), std::nullopt);
  EXPECT_EQ(storedServiceKey(), Bytes{});
  EXPECT_FALSE(ZLMSecKeyWrapper().isKeyChainValid(tag));
}

TEST_F(ServiceKey, EncryptionIsRawRsaWithTheTextFirst) {
  const std::string text = "00ab12cd34ef5678" + std::string(64, 'f');  // 80 characters
  const auto cipher = ZLMSecurity::encryptString(text, key_.pkcs1Public);
  ASSERT_TRUE(cipher);
  EXPECT_EQ(cipher->size(), 344u);
  const Bytes rawBytes = ZLMBase64::dataWithBase64EncodedString(*cipher);
  ASSERT_EQ(rawBytes.size(), 256u);
  const std::string raw(rawBytes.begin(), rawBytes.end());

  std::string expected = text + std::string(256 - text.size(), '\0');
  EXPECT_EQ(run("openssl pkeyutl -decrypt -inkey '" + key_.privatePem.string() +
                    "' -pkeyopt rsa_padding_mode:none",
                raw),
            expected);
  // The scratch item now holds the key it encrypted to.
  EXPECT_EQ(ZLMSecKeyWrapper().getPeerPublicKeyBits(ZLMRSAEncryption::kEncryptionKeyTag),
            key_.pkcs1Public);

  EXPECT_EQ(ZLMSecurity::encryptString(std::string(257, 'a'), key_.pkcs1Public), std::nullopt);
  EXPECT_EQ(ZLMSecurity::encryptString("abc", Bytes{1, 2, 3}), std::nullopt);
  EXPECT_EQ(ZLMSecurity::encryptString("abc", {}), std::nullopt);
}

TEST_F(ServiceKey, DecryptionReadsTheTextUpToTheFirstZeroByte) {
  EXPECT_EQ(ZLMSecurity::decryptWithPrivateKey(Bytes(256, 1)), std::nullopt);  // no device key
  installAsDeviceKey(key_);
  const auto encryptWithCli = [&](const std::string& block) {
    return bytesOf(run("openssl pkeyutl -encrypt -pubin -inkey '" + key_.publicPem.string() +
                           "' -pkeyopt rsa_padding_mode:none",
                       block));
  };
  struct Case {
    const char* name;
    std::string block;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"digits then zeros", "123" + std::string(253, '\0'), "123"},
      {"zero byte first", std::string(1, '\0') + std::string(255, 'x'), ""},
      {"no zero byte", std::string(256, 'q'), std::string(256, 'q')},
      {"UTF-8 text", "z\xC3\xA9ro" + std::string(251, '\0'), "z\xC3\xA9ro"},
      {"not UTF-8", "ok\xFF\xFE" + std::string(252, '\0'), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZLMSecurity::decryptWithPrivateKey(encryptWithCli(c.block)), c.expected) << c.name;
  }
  // Not below the modulus.
  EXPECT_EQ(ZLMSecurity::decryptWithPrivateKey(Bytes(256, 0xFF)), std::nullopt);
  EXPECT_TRUE(env_.console->lines().empty());

  // Longer than a block: one console line, nothing decrypted.
  EXPECT_EQ(ZLMSecurity::decryptWithPrivateKey(Bytes(257, 1)), std::nullopt);
  EXPECT_EQ(env_.console->lines(),
            std::vector<std::string>{"Could not decrypt.  Packet too large."});
}

TEST_F(ServiceKey, DecryptionAgreesWithPythonsPowAlsoForAShortCiphertext) {
  installAsDeviceKey(key_);
  // Python encrypts "counter-<n>" as c = m^e mod n, until c has a leading zero byte, and prints
  // the ciphertext in as few bytes as it takes, so that the input is shorter than a block.
  const std::string script = R"(
import sys
from cryptography.hazmat.primitives import serialization
key = serialization.load_pem_private_key(open(sys.argv[1], "rb").read(), None)
n, e = key.public_key().public_numbers().n, key.public_key().public_numbers().e
for i in range(100000):
    text = ("counter-%d" % i).encode()
    c = pow(int.from_bytes(text + bytes(256 - len(text)), "big"), e, n)
    if c < 1 << 2040:
        print(text.decode(), c.to_bytes((c.bit_length() + 7) // 8, "big").hex())
        break
)";
  const auto scriptFile = test::writeFile(env_.dir.path(), "raw.py", script);
  std::istringstream out(
      run("/usr/bin/python3 '" + scriptFile.string() + "' '" + key_.privatePem.string() + "'"));
  std::string text, hex;
  out >> text >> hex;
  const Bytes cipher = test::fromHex(hex);
  ASSERT_LT(cipher.size(), 256u);
  EXPECT_EQ(ZLMSecurity::decryptWithPrivateKey(cipher), text);
}

}  // namespace
}  // namespace zlm
