/*
 * Compares message digests, written as hex, with published answers. The hash functions share one
 * signature, so a table row can hold a function pointer beside its message and expected text, and
 * one helper runs whole tables. The messages are chosen for where they end within a hash block,
 * since that is where padding can go wrong. The last test looks at a side effect instead: using
 * MD4 must not make it available in OpenSSL's default library context.
 */
#include "Security/ZLMCommonDigest.h"

#include <gtest/gtest.h>

#include "Security/ZLMOpenSSL.h"
#include "support/TestEnvironment.h"

namespace zlm {
namespace {

using DigestFn = std::vector<uint8_t> (*)(const std::vector<uint8_t>&);

// The expected text must be lowercase hex, because it is compared as a string with the output of
// the hex helper. The message is a std::string so that a generated one, such as a million letters,
// fits in the same table as literals.
struct DigestCase {
  const char* name;
  DigestFn digest;
  std::string message;
  const char* hex;
};

// 56 bytes long. With the marker byte and the 8-byte length field that makes 65, one more than a
// 64-byte block, so SHA-1, SHA-224 and SHA-256 must spill their padding into a second block.
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 62 bytes, which leaves too little room in a 64-byte block for the MD4 and MD5 padding and forces
// a second block.
const std::string kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// 80 bytes, more than one block for MD4 and MD5. For MD2 it is exactly five 16-byte blocks, so a
// sixth made up entirely of padding follows before the checksum.
const std::string kDigits =
    "12345678901234567890123456789012345678901234567890123456789012345678901234567890";

void expectAll(const std::vector<DigestCase>& cases) {
  for (const DigestCase& c : cases) {
    // Rows share algorithm names, so the trace adds the message to tell them apart.
    SCOPED_TRACE(std::string(c.name) + " of \"" + c.message + "\"");
    EXPECT_EQ(test::toHex(c.digest(std::vector<uint8_t>(c.message.begin(), c.message.end()))),
              c.hex);
  }
}

// FIPS 180-4 examples: "abc", the empty message and the 448-bit message.
TEST(ZLMCommonDigestTest, ShaFamilyMatchesFips180Examples) {
  // The final row hashes a million bytes, exactly 15,625 blocks of 64, so the padding gets a block
  // of its own. It also checks that state carries correctly across many blocks. Long digests are
  // split into adjacent literals, which the compiler joins.
  expectAll({
      {"SHA-1", ZLMCommonDigest::SHA1Hash, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"SHA-1", ZLMCommonDigest::SHA1Hash, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"SHA-1", ZLMCommonDigest::SHA1Hash, k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"SHA-224", ZLMCommonDigest::SHA224Hash, "abc",
       "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {"SHA-224", ZLMCommonDigest::SHA224Hash, "",
       "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
      {"SHA-224", ZLMCommonDigest::SHA224Hash, k448,
       "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
      {"SHA-256", ZLMCommonDigest::SHA256Hash, "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"SHA-256", ZLMCommonDigest::SHA256Hash, "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"SHA-256", ZLMCommonDigest::SHA256Hash, k448,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"SHA-384", ZLMCommonDigest::SHA384Hash, "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
       "8086072ba1e7cc2358baeca134c825a7"},
      {"SHA-384", ZLMCommonDigest::SHA384Hash, "",
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da"
       "274edebfe76f65fbd51ad2f14898b95b"},
      {"SHA-384", ZLMCommonDigest::SHA384Hash, k448,
       "3391fdddfc8dc7393707a65b1b4709397cf8b1d162af05abfe8f450de5f36bc6"
       "b0455a8520bc4e6f5fe95b1fe3c8452b"},
      {"SHA-512", ZLMCommonDigest::SHA512Hash, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"SHA-512", ZLMCommonDigest::SHA512Hash, "",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
       "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"SHA-512", ZLMCommonDigest::SHA512Hash, k448,
       "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c335"
       "96fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
      {"SHA-256", ZLMCommonDigest::SHA256Hash, std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  });
}

// The test suites of RFC 1319, RFC 1320 and RFC 1321.
TEST(ZLMCommonDigestTest, Md2Md4Md5MatchTheirRfcTestSuites) {
  // The three algorithms run over the same seven messages, and their digests are 16 bytes, so an
  // expected text has 32 digits.
  expectAll({
      {"MD2", ZLMCommonDigest::MD2Sum, "", "8350e5a3e24c153df2275c9f80692773"},
      {"MD2", ZLMCommonDigest::MD2Sum, "a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
      {"MD2", ZLMCommonDigest::MD2Sum, "abc", "da853b0d3f88d99b30283a69e6ded6bb"},
      {"MD2", ZLMCommonDigest::MD2Sum, "message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
      {"MD2", ZLMCommonDigest::MD2Sum, "abcdefghijklmnopqrstuvwxyz",
       "4e8ddff3650292ab5a4108c3aa47940b"},
      {"MD2", ZLMCommonDigest::MD2Sum, kAlnum, "da33def2a42df13975352846c30338cd"},
      {"MD2", ZLMCommonDigest::MD2Sum, kDigits, "d5976f79d83d3a0dc9806c3c66f3efd8"},
      {"MD4", ZLMCommonDigest::MD4Sum, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"MD4", ZLMCommonDigest::MD4Sum, "a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"MD4", ZLMCommonDigest::MD4Sum, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"MD4", ZLMCommonDigest::MD4Sum, "message digest", "d9130a8164549fe818874806e1c7014b"},
      {"MD4", ZLMCommonDigest::MD4Sum, "abcdefghijklmnopqrstuvwxyz",
       "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"MD4", ZLMCommonDigest::MD4Sum, kAlnum, "043f8582f241db351ce627e153e7f0e4"},
      {"MD4", ZLMCommonDigest::MD4Sum, kDigits, "e33b4ddc9c38f2199c3e7b164fcc0536"},
      {"MD5", ZLMCommonDigest::MD5Sum, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"MD5", ZLMCommonDigest::MD5Sum, "a", "0cc175b9c0f1b6a831c399e269772661"},
      {"MD5", ZLMCommonDigest::MD5Sum, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"MD5", ZLMCommonDigest::MD5Sum, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"MD5", ZLMCommonDigest::MD5Sum, "abcdefghijklmnopqrstuvwxyz",
       "c3fcd3d76192e4007dfb496cca67e13b"},
      {"MD5", ZLMCommonDigest::MD5Sum, kAlnum, "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"MD5", ZLMCommonDigest::MD5Sum, kDigits, "57edf4a22be3c955ac49da2e2107b67a"},
  });
}

// The legacy algorithms come from a private library context; the process-wide one must stay
// without them, or TLS would be offered algorithms it should never see.
TEST(ZLMCommonDigestTest, Md4LeavesTheDefaultLibraryContextWithoutLegacyAlgorithms) {
  // MD4 has to be used first. Only after its provider has been needed does the check below show
  // that loading it left the default context alone.
  ASSERT_EQ(ZLMCommonDigest::MD4Sum({}).size(), 16u);
  // A null first argument selects the default library context. The smart pointer owns whatever is
  // fetched, so an unexpected success is released as well.
  const openssl::EvpMdPtr md4(EVP_MD_fetch(nullptr, "MD4", nullptr));
  EXPECT_EQ(md4, nullptr);
  // The refused fetch leaves an entry in this thread's error queue, which a later test in the same
  // process could mistake for its own failure.
  openssl::drainErrorQueue();
}

}  // namespace
}  // namespace zlm
