// Whole posture tokens, opened by peers that share no code with the library: npm jose for
// RSA-OAEP-256, the openssl CLI with Python's cryptography for RSA1_5 (Node refuses PKCS#1 v1.5
// decryption since its Marvin-attack fix), and the local service's own JWE decryption.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "JWE/Constants.h"
#include "JWE/JWEBase64Url.h"
#include "JWE/JWEBuilder.h"
#include "Security/ZLMSecKeyWrapper.h"
#include "Security/ZLMSecurity.h"
#include "support/TestEnvironment.h"
#include "zelmor/platform/Environment.h"

namespace zlm {
namespace {

using test::quoted;
using test::run;
using test::sourceDir;

using Bytes = std::vector<uint8_t>;
using nlohmann::json;

// A realistic posture document, with a non-ASCII character and long enough for many blocks.
std::string postureDocument() {
  // The analysis is dumped to text on its own first, so "data" carries a JSON string with escaped
  // quotes, not a nested object.
  const json analysis = {{"jailbroken", "NO"},
                         {"reason", ""},
                         {"nonce", "aB3dE5fG7hJ9kL1mN2pQ4rS6tU8vW0xY"},
                         {"timestamp", 1700000000123}};
  return json{{"type", "ios"},
              {"data", analysis.dump()},
              {"metadata", {{"iosTimer", 0.0123}, {"detectionDelta", 0}, {"clock", 1700000000}}},
              {"note", "G\xc3\xa4rten " + std::string(300, 'x')}}
      .dump();
}

struct Token {
  std::vector<std::string> text;  // the five parts as sent
  std::vector<Bytes> bytes;       // each decoded
};

// getline yields nothing after a final dot, so "a.b." would lose its empty last part without the
// extra push. An empty token gives no parts at all, which is why callers check for five before
// indexing. A part that fails to decode is reported and stored as empty bytes, keeping both
// vectors the same length.
Token split(const std::string& token) {
  Token t;
  std::istringstream in(token);
  for (std::string part; std::getline(in, part, '.');) t.text.push_back(part);
  if (!token.empty() && token.back() == '.') t.text.push_back("");
  for (const auto& part : t.text) {
    const auto decoded = JWEBase64Url::decode(part);
    EXPECT_TRUE(decoded) << "not unpadded base64url: " << part;
    t.bytes.push_back(decoded.value_or(Bytes{}));
  }
  return t;
}

// The local service's decryption: one plaintext per token, as hex, or "refused: <reason>".
constexpr char kServicePeer[] = R"(
import sys
sys.path.insert(0, sys.argv[1])
from cryptography.hazmat.primitives import serialization
from zlmservice import jwe
with open(sys.argv[2], "rb") as f:
    key = serialization.load_pem_private_key(f.read(), None)
for token in sys.stdin.read().split("\n"):
    if token:
        try:
            print(jwe.decrypt(token, key).hex())
        except ValueError as e:
            print("refused: %s" % e)
)";

// The content layer for a key that openssl unwrapped: tag first, then AES-256-CBC.
constexpr char kContentPeer[] = R"(
import hashlib, hmac, sys
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
key, aad, iv, ct, tag = (bytes.fromhex(f) for f in sys.stdin.read().split())
al = (len(aad) * 8).to_bytes(8, "big")
mac = hmac.new(key[:32], aad + iv + ct + al, hashlib.sha512).digest()[:32]
if not hmac.compare_digest(mac, tag):
    sys.exit("bad tag")
d = Cipher(algorithms.AES(key[32:]), modes.CBC(iv)).decryptor()
u = padding.PKCS7(128).unpadder()
sys.stdout.buffer.write(u.update(d.update(ct) + d.finalize()) + u.finalize())
)";

class JWEBuilderTest : public ::testing::Test {
 protected:
  // The environment is a member and exists before this runs, so the key has a keychain to go into.
  // privatePem_ stays on this first key: later makeServiceKey calls return their own path and
  // leave it alone.
  void SetUp() override {
    privatePem_ = makeServiceKey(2048, "service");
    servicePeer_ = test::writeFile(env_.dir.path(), "service_peer.py", kServicePeer);
  }

  // An RSA key pair made by the openssl CLI, stored as the service key; gives its private PEM.
  std::filesystem::path makeServiceKey(int bits, const std::string& name) {
    const auto pem = env_.dir.path() / (name + ".pem");
    run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) +
        " -out " + quoted(pem));
    // -RSAPublicKey_out writes the bare PKCS#1 public key, without the algorithm wrapper of
    // -pubout. The output is binary and may contain zero bytes, so it is copied by iterators and
    // not as a C string.
    const std::string der =
        run("openssl rsa -in " + quoted(pem) + " -RSAPublicKey_out -outform DER");
    // Each call stores under the same identifier and takes the place of the key before it; the
    // small-key failures depend on that.
    ZLMSecurity::storeKeyInKeychain(Bytes(der.begin(), der.end()), ZLMSecurity::kKCPublicKey);
    return pem;
  }

  // The text must contain the three words the builder looks for, or posture() would already show
  // the refusal marker. The second check pins that reading the token also replaces the held text.
  std::string tokenOf(const std::string& text) {
    JWEBuilder builder;
    builder.setBuilder(text);
    EXPECT_EQ(builder.posture(), text);
    std::string token = builder.builder();
    EXPECT_EQ(builder.posture(), token);
    return token;
  }

  // The plaintexts (hex) or refusals of the local service's decryption, one per token.
  std::vector<std::string> serviceOpens(const std::vector<std::string>& tokens) {
    // Tokens travel one per line, and the script skips blank lines, so an empty token would
    // produce no answer and shift the later ones. A refusal comes back as a line of text and not
    // as a failed command. Only tokens wrapped for the key in privatePem_ can open here.
    std::string input;
    for (const auto& t : tokens) input += t + "\n";
    std::istringstream out(run("/usr/bin/python3 -B " + quoted(servicePeer_) + " " +
                                   quoted(sourceDir() / "tests" / "service") + " " +
                                   quoted(privatePem_),
                               input));
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines;
  }

  std::vector<std::string> consoleLines() { return env_.console->lines(); }

  test::TestEnvironment env_;
  std::filesystem::path privatePem_;
  std::filesystem::path servicePeer_;
};

TEST_F(JWEBuilderTest, HoldsOnlyTextsWithTheThreeWords) {
  const std::string document = postureDocument();
  // The builder searches for the words as plain, case-sensitive substrings and does not parse
  // JSON, so "typedatadetectionDelta" is held. That is also why the "no data" row says "meta":
  // "metadata" contains "data" and would satisfy the search.
  const struct {
    const char* name;
    std::string text;
    bool held;
  } cases[] = {
      {"posture document", document, true},
      {"words inside one value", R"({"x":"detectionDelta data type"})", true},
      {"bare words", "typedatadetectionDelta", true},
      {"empty", "", false},
      {"no type", R"({"data":"","metadata":{"detectionDelta":0}})", false},
      {"no data", R"({"type":"ios","meta":{"detectionDelta":0}})", false},
      {"no detectionDelta", R"({"type":"ios","data":"","metadata":{}})", false},
      {"other case", R"({"Type":"ios","data":"","metadata":{"detectiondelta":0}})", false},
      {"the refusal marker", "-1", false},
  };
  for (const auto& c : cases) {
    JWEBuilder builder;
    // A new builder holds the empty text. A refused text is replaced by "-1", and the following
    // builder() call turns that into "", so the marker can be seen only between the two calls.
    EXPECT_EQ(builder.posture(), "") << c.name;
    builder.setBuilder(c.text);
    EXPECT_EQ(builder.posture(), c.held ? c.text : Constants::kNotValid()) << c.name;
    const std::string token = builder.builder();
    if (c.held) {
      EXPECT_EQ(split(token).text.size(), 5u) << c.name;
      EXPECT_EQ(serviceOpens({token}),
                std::vector<std::string>{test::toHex(Bytes(c.text.begin(), c.text.end()))})
          << c.name;
    } else {
      EXPECT_EQ(token, "") << c.name;
    }
    EXPECT_EQ(builder.posture(), token) << c.name;
  }
  // Nothing is printed because the environment's default system version selects RSA-OAEP-256; an
  // RSA1_5 wrap would leave a line for each held text.
  EXPECT_EQ(consoleLines(), std::vector<std::string>{});
}

// The header names the algorithms the platform generation calls for and nothing else; the parts
// have the sizes of those algorithms; the service opens every token; only the PKCS#1 v1.5 wrap
// prints, and only the key's size.
TEST_F(JWEBuilderTest, AlgorithmFollowsThePlatformGeneration) {
  const std::string text = postureDocument();
  const struct {
    const char* version;
    const char* alg;
  } cases[] = {
      {"12", "RSA-OAEP-256"},     {"10.0.0", "RSA-OAEP-256"},  {"10", "RSA-OAEP-256"},
      {"10.3.1", "RSA-OAEP-256"}, {"22.04", "RSA-OAEP-256"},   {"9.3", "RSA1_5"},
      {"9.99.99", "RSA1_5"},      {"3.18.4", "RSA1_5"},        {"0", "RSA1_5"},
      {"", "RSA-OAEP-256"},       {"rolling", "RSA-OAEP-256"}, {"v9", "RSA-OAEP-256"},
  };
  std::vector<std::string> tokens;
  std::vector<std::string> expectedConsole;
  for (const auto& c : cases) {
    env_.device->setPlatformGeneration(c.version);
    const std::string token = tokenOf(text);
    tokens.push_back(token);
    const Token t = split(token);
    ASSERT_EQ(t.text.size(), 5u) << c.version;
    const json header = json::parse(t.bytes[0].begin(), t.bytes[0].end());
    EXPECT_EQ(header, (json{{"alg", c.alg}, {"enc", "A256CBC-HS512"}})) << c.version;
    EXPECT_EQ(t.bytes[1].size(), 256u) << c.version;
    EXPECT_EQ(t.bytes[2].size(), 16u) << c.version;
    EXPECT_EQ(t.bytes[3].size(), (text.size() / 16 + 1) * 16) << c.version;
    EXPECT_EQ(t.bytes[4].size(), 32u) << c.version;
    if (std::string(c.alg) == "RSA1_5") expectedConsole.push_back("recieved:64)");
  }
  EXPECT_EQ(consoleLines(), expectedConsole);
  const std::vector<std::string> opened = serviceOpens(tokens);
  ASSERT_EQ(opened.size(), tokens.size());
  for (size_t i = 0; i < opened.size(); ++i) {
    EXPECT_EQ(opened[i], test::toHex(Bytes(text.begin(), text.end()))) << cases[i].version;
  }
}

TEST_F(JWEBuilderTest, JoseDecryptsTheOaepToken) {
  const auto peers = sourceDir() / "tests" / "peers";
  // Checked first so that a missing package is reported as such and not as a failed decryption.
  ASSERT_TRUE(std::filesystem::exists(peers / "node_modules" / "jose" / "package.json"))
      << "npm jose is not installed: run scripts/install-deps";
  const std::string text = postureDocument();
  const std::string token = tokenOf(text);
  const std::string decrypt =
      "node " + quoted(peers / "jwe-decrypt.mjs") + " " + quoted(privatePem_) + " ";
  EXPECT_EQ(run(decrypt + "RSA-OAEP-256", token), text);

  // The peer refuses what it should, so its yes above means something.
  std::string changed = token;
  // The third character from the end lies in the tag. A 32-byte tag takes 43 characters, and only
  // the very last one has unused bits, so this change alters real tag bits and leaves the spelling
  // valid base64url.
  changed[changed.size() - 3] = changed[changed.size() - 3] == 'A' ? 'B' : 'A';
  int status = -1;
  test::runCommand(decrypt + "RSA-OAEP-256 2>/dev/null", changed, &status);
  // Exactly 1 is expected because a shell that could not find node would give 127, which is also a
  // failure but proves nothing about the token.
  EXPECT_EQ(status, 1);
  // The token is intact here; only the algorithm asked for is wrong, so the peer must hold the
  // header to it.
  test::runCommand(decrypt + "RSA1_5 2>/dev/null", token, &status);
  EXPECT_EQ(status, 1);
}

TEST_F(JWEBuilderTest, OpensslAndPythonDecryptTheRsa15Token) {
  env_.device->setPlatformGeneration("9.3");
  const std::string text = postureDocument();
  const Token t = split(tokenOf(text));
  ASSERT_EQ(t.text.size(), 5u);

  const auto wrapped =
      test::writeFile(env_.dir.path(), "ek.bin", std::string(t.bytes[1].begin(), t.bytes[1].end()));
  const std::string cek = run("openssl pkeyutl -decrypt -inkey " + quoted(privatePem_) +
                              " -pkeyopt rsa_padding_mode:pkcs1 -in " + quoted(wrapped));
  ASSERT_EQ(cek.size(), 64u);
  const auto peer = test::writeFile(env_.dir.path(), "content_peer.py", kContentPeer);
  const std::string fields = test::toHex(Bytes(cek.begin(), cek.end())) + " " +
                             test::toHex(Bytes(t.text[0].begin(), t.text[0].end())) + " " +
                             test::toHex(t.bytes[2]) + " " + test::toHex(t.bytes[3]) + " " +
                             test::toHex(t.bytes[4]);
  EXPECT_EQ(run("/usr/bin/python3 -B " + quoted(peer), fields), text);
  // Not OAEP under another name.
  int status = -1;
  test::runCommand("openssl pkeyutl -decrypt -inkey " + quoted(privatePem_) +
                       " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -in " +
                       quoted(wrapped) + " 2>/dev/null",
                   "", &status);
  EXPECT_NE(status, 0);
  EXPECT_EQ(consoleLines(), std::vector<std::string>{"recieved:64)"});
}

TEST_F(JWEBuilderTest, TwoTokensOfOneTextDiffer) {
  const std::string text = postureDocument();
  const std::string first = tokenOf(text);
  const std::string second = tokenOf(text);
  const Token a = split(first);
  const Token b = split(second);
  ASSERT_EQ(a.text.size(), 5u);
  ASSERT_EQ(b.text.size(), 5u);
  EXPECT_EQ(a.text[0], b.text[0]);
  // The header depends only on the algorithm and stays equal. OAEP is randomised, so the wrapped
  // key would differ even for a repeated content key; the IV in part 2 has to be fresh by itself,
  // and ciphertext and tag follow from key and IV.
  for (size_t part = 1; part < 5; ++part) EXPECT_NE(a.text[part], b.text[part]) << part;
  const std::string hex = test::toHex(Bytes(text.begin(), text.end()));
  EXPECT_EQ(serviceOpens({first, second}), (std::vector<std::string>{hex, hex}));
}

// A second read encrypts the held token itself: the read replaces the text by its token.
TEST_F(JWEBuilderTest, SecondReadEncryptsTheFirstToken) {
  JWEBuilder builder;
  builder.setBuilder(postureDocument());
  const std::string first = builder.builder();
  // The held token is not searched for the three words again, because that check belongs to
  // setBuilder. To encrypt the original document once more, a caller has to set it again.
  const std::string second = builder.builder();
  EXPECT_EQ(serviceOpens({second}),
            std::vector<std::string>{test::toHex(Bytes(first.begin(), first.end()))});
}

TEST_F(JWEBuilderTest, FailuresGiveTheEmptyText) {
  const std::string text = postureDocument();
  using Keychain = platform::Keychain;
  const struct {
    const char* name;
    std::function<void(Keychain&)> arrange;
    std::string text;
    std::vector<std::string> console;
  } cases[] = {
      {"no key item",
       [](Keychain&) { ZLMSecKeyWrapper().removePeerPublicKey(ZLMSecurity::kKCPublicKey); },
       text,
       {}},
      {"keychain locked", [](Keychain& k) { k.setLocked(true); }, text, {}},
      {"keychain without entitlement",
       [](Keychain& k) { k.setMissingEntitlement(true); },
       text,
       {}},
      {"not UTF-8", [](Keychain&) {}, text + "\xff", {}},
      {"key too small for OAEP", [this](Keychain&) { makeServiceKey(512, "small"); }, text, {}},
      {"key too small for PKCS#1 v1.5",
       [this](Keychain&) {
         makeServiceKey(512, "small");
         env_.device->setPlatformGeneration("9.3");
       },
       text,
       {"recieved:64)", "Failed Encryption"}},
  };
  for (const auto& c : cases) {
    // A keychain holding a good service key and an empty console for each case.
    const auto keychain = std::make_shared<platform::MemoryKeychain>();
    const auto console = std::make_shared<platform::CapturingConsole>();
    env_.env().setKeychain(keychain);
    env_.env().setConsole(console);
    env_.device->setPlatformGeneration("12");
    makeServiceKey(2048, "service");
    c.arrange(*keychain);
    JWEBuilder builder;
    builder.setBuilder(c.text);
    EXPECT_EQ(builder.posture(), c.text) << c.name;
    EXPECT_EQ(builder.builder(), "") << c.name;
    EXPECT_EQ(builder.posture(), "") << c.name;
    EXPECT_EQ(console->lines(), c.console) << c.name;
  }
}

TEST(Constants, HoldsTheFixedTexts) {
  EXPECT_EQ(Constants::kKCPublicKey(), ZLMSecurity::kKCPublicKey);
  // The literal is pinned besides the equality above, because changing both constants together
  // would still pass that check while keys stored under the old identifier were no longer found.
  EXPECT_EQ(Constants::kKCPublicKey(), "kckkkkk");
  EXPECT_EQ(Constants::kNotValid(), "-1");
  EXPECT_EQ(Constants::kType(), "type");
  EXPECT_EQ(Constants::kData(), "data");
  EXPECT_EQ(Constants::kDetectionDelta(), "detectionDelta");
}

}  // namespace
}  // namespace zlm
