// The posture activator: the nonce, the analysis and its metadata on the manual clock, whole
// posture tokens opened by Python's cryptography, the organisations' merge (also while the
// keychain refuses reads, without a device-bound password and from eight threads), the verdict,
// and the hand-offs of the answer handling.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Communication/ZLMCommunicationManager.h"
#include "Helpers/ZLMHelperFunctions.h"
#include "Security/ZLMRootDetectionActivator.h"
#include "Security/ZLMSecurity.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "support/ScriptedTransport.h"
#include "support/TestEnvironment.h"
#include "zelmor/platform/Environment.h"

namespace zlm {
namespace {

using test::cliBase64Url;
using test::quoted;
using test::run;

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Bytes = std::vector<uint8_t>;
using Store = ZLMSecurityHeaderManagement;
using Switches = std::map<std::string, int32_t>;

// Tests that take the vendor identifier away put this one back. It has to equal the identifier the
// environment starts with, because records encrypted before the change must decrypt again
// afterwards.
constexpr char kVendorId[] = "00000000-0000-4000-8000-000000000000";
// 26 + 26 + 10 = 62 characters. The array also holds a closing NUL, which is why a set built from
// it stops one short of std::end.
constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

ZLMRootDetectionActivator& activator() {
  return ZLMRootDetectionActivator::sharedInctance();
}

// Flattens the stored organisations to id and switch, so one comparison covers the whole set. It
// goes through getOrgDictionary(), which loads from the store and also replaces the set the
// activator holds, so calling it changes what orgDictionary() gives next.
Switches switches() {
  Switches result;
  for (const auto& [id, organization] : activator().getOrgDictionary()) {
    EXPECT_EQ(id, organization.accountId());
    result[id] = organization.validateDevicePosture();
  }
  return result;
}

// With std::nullopt the switch member is left out altogether. A Json(nullptr) writes the member
// with a JSON null, which is a different input.
Json configuration(const std::string& accountId, std::optional<Json> on) {
  Json config = {{"account_id", accountId}};
  if (on) config["validate_device_posture"] = *on;
  return config;
}

// Forwards to the test's keychain, but refuses every generic-password read while asked to, as a
// keychain does that has not been unlocked since start; writes still go through.
class ReadRefusingKeychain final : public platform::Keychain {
 public:
  // Shares ownership of the wrapped keychain, so records written before the wrapper was installed
  // stay readable through it and the test can still steer the inner object directly.
  explicit ReadRefusingKeychain(std::shared_ptr<platform::Keychain> inner)
      : inner_(std::move(inner)) {}
  void setRefuseReads(bool refuse) { refuseReads_.store(refuse); }

  int32_t addGenericPassword(const std::string& s, const std::string& a, const SecretBytes& v,
                             platform::Accessibility x) override {
    return inner_->addGenericPassword(s, a, v, x);
  }
  int32_t addGenericPassword(const std::string& s, const std::string& a, const SecretBytes& v,
                             const platform::AccessControl& c,
                             const platform::UserInteraction& i) override {
    return inner_->addGenericPassword(s, a, v, c, i);
  }
  int32_t updateGenericPassword(const std::string& s, const std::string& a,
                                const SecretBytes& v) override {
    return inner_->updateGenericPassword(s, a, v);
  }
  int32_t copyGenericPassword(const std::string& s, const std::string& a, SecretBytes* v) override {
    // Returns before the inner keychain is asked, so *v keeps whatever the caller had put there.
    if (refuseReads_.load()) return platform::kKeychainInteractionNotAllowed;
    return inner_->copyGenericPassword(s, a, v);
  }
  int32_t copyGenericPassword(const std::string& s, const std::string& a, SecretBytes* v,
                              const platform::UserInteraction& i) override {
    // Both read overloads need the check; with it in one alone, a read through the other would
    // still succeed and the refusal tests would prove nothing.
    if (refuseReads_.load()) return platform::kKeychainInteractionNotAllowed;
    return inner_->copyGenericPassword(s, a, v, i);
  }
  int32_t deleteGenericPassword(const std::string& s, const std::string& a) override {
    return inner_->deleteGenericPassword(s, a);
  }
  int32_t addStatusFor(platform::Accessibility x) override { return inner_->addStatusFor(x); }
  int32_t generateKeyPair(const Bytes& p, const Bytes& q, int bits,
                          platform::Accessibility x) override {
    return inner_->generateKeyPair(p, q, bits, x);
  }
  int32_t addKey(const Bytes& tag, const platform::KeyRef& key, platform::Accessibility x,
                 Bytes* bits) override {
    return inner_->addKey(tag, key, x, bits);
  }
  int32_t updateKey(const Bytes& tag, const platform::KeyRef& key) override {
    return inner_->updateKey(tag, key);
  }
  // Keys are still handed out while reads are refused: the switch covers generic passwords only.
  int32_t copyKey(const Bytes& tag, std::optional<platform::KeyRef>* key) override {
    return inner_->copyKey(tag, key);
  }
  int32_t deleteKeys(const Bytes& tag) override { return inner_->deleteKeys(tag); }
  int32_t updateKeyAccessibility(const Bytes& tag, platform::Accessibility x) override {
    return inner_->updateKeyAccessibility(tag, x);
  }

 private:
  std::shared_ptr<platform::Keychain> inner_;
  // Atomic, so flipping it while another thread is inside a read is no data race.
  std::atomic<bool> refuseReads_{false};
};

// gtest builds a new fixture for each test, and with it a new environment, folder and clock. The
// activator is the shared object of the process, so a test that depends on its nonce reads it
// first instead of assuming a value.
class RootDetectionActivator : public ::testing::Test {
 protected:
  // On the manual clock time moves only through advance(), so the tests can demand exact
  // timestamps and durations instead of tolerances.
  RootDetectionActivator() : env_(/*manualClock=*/true) {}

  platform::ManualClock& clock() { return *env_.clock; }
  // Wall time in whole milliseconds, the unit of the analysis's "timestamp"; the metadata's
  // "clock" is in seconds.
  int64_t wallMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               clock().wallNow().time_since_epoch())
        .count();
  }

  // A fresh RSA key pair in PEM; returns its path.
  std::filesystem::path makeRsaKey(const std::string& name) {
    const auto pem = env_.dir.path() / name;
    // A 2048-bit key leaves 256 - 2 * 32 - 2 = 190 bytes for OAEP with SHA-256, enough for the
    // 64-byte content key of A256CBC-HS512.
    run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + quoted(pem) +
        " 2>/dev/null");
    return pem;
  }
  // Stores the public half of `pem` as the service key.
  void storeServiceKey(const std::filesystem::path& pem) {
    // -RSAPublicKey_out writes the bare PKCS#1 structure (modulus and exponent), not the
    // SubjectPublicKeyInfo wrapping that -pubout would give.
    const std::string bits =
        run("openssl rsa -in " + quoted(pem) + " -RSAPublicKey_out -outform DER 2>/dev/null");
    // The DER bytes may include zeros, so they are copied by the string's length and not as C
    // text.
    ZLMSecurity::storeKeyInKeychain(Bytes(bits.begin(), bits.end()), ZLMSecurity::kKCPublicKey);
  }

  // Opens a posture token with the private key, as the service does: RSA-OAEP-256 unwrap, then
  // A256CBC-HS512 (RFC 7518 5.2) with the tag checked. Prints the header and the plaintext.
  Json openToken(const std::string& token, const std::filesystem::path& pem) {
    // The script splits the 64-byte content key in halves, the first for the MAC and the second
    // for AES. The MAC runs over header, IV, ciphertext and the header's length in bits as a
    // 64-bit big-endian number, and its first 32 bytes are the tag. A failed assert ends the
    // script before it prints anything.
    const auto script = test::writeFile(env_.dir.path(), "open_jwe.py", R"PY(
import base64, hashlib, hmac, json, struct, sys
from cryptography.hazmat.primitives import hashes, padding as sympad, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
def b64(s): return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))
parts = sys.stdin.read().strip().split(".")
assert len(parts) == 5
key = serialization.load_pem_private_key(open(sys.argv[1], "rb").read(), None)
cek = key.decrypt(b64(parts[1]), padding.OAEP(mgf=padding.MGF1(hashes.SHA256()),
                                             algorithm=hashes.SHA256(), label=None))
mac_key, enc_key = cek[:32], cek[32:]
aad, iv, ct, tag = parts[0].encode(), b64(parts[2]), b64(parts[3]), b64(parts[4])
mac = hmac.new(mac_key, aad + iv + ct + struct.pack(">Q", len(aad) * 8), hashlib.sha512)
assert hmac.compare_digest(mac.digest()[:32], tag)
d = Cipher(algorithms.AES(enc_key), modes.CBC(iv)).decryptor()
u = sympad.PKCS7(128).unpadder()
plain = u.update(d.update(ct) + d.finalize()) + u.finalize()
print(json.dumps({"header": json.loads(b64(parts[0])), "plaintext": plain.decode()}))
)PY");
    // The key file's path goes in as an argument and the token on standard input. The interpreter
    // is named by its full path, so the cryptography package must be installed for that one.
    const std::string out = run("/usr/bin/python3 " + quoted(script) + " " + quoted(pem), token);
    // A script that failed leaves no output. Parsing empty text would throw, so an empty object
    // stands for it and callers look for "plaintext" to tell whether the token opened.
    return Json::parse(out.empty() ? std::string("{}") : out);
  }

  test::TestEnvironment env_;
};

// --- Nonce ---

TEST_F(RootDetectionActivator, NonceIsMadeOncePerProcessUnderConcurrentFirstReads) {
  constexpr int kThreads = 8;
  // Holds every thread until all eight have arrived, so that their reads of the nonce start as
  // close together as possible.
  std::latch start(kThreads);
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes its own element of a vector that is already at full size, so no lock is
      // needed; the elements are read only after the joins.
      seen[i] = activator().nonce();
    });
  }
  for (auto& t : threads) t.join();

  // regex_match has to cover the whole text, so this checks the length of exactly 32 as well as
  // the characters.
  EXPECT_TRUE(std::regex_match(seen[0], std::regex("[a-zA-Z0-9]{32}"))) << seen[0];
  for (const auto& nonce : seen) EXPECT_EQ(nonce, seen[0]);
  EXPECT_EQ(activator().nonce(), seen[0]);
  // The analysis carries the same nonce.
  EXPECT_EQ(Json::parse(activator().getAnalysis())["nonce"], seen[0]);
}

TEST_F(RootDetectionActivator, GeneratedNoncesDrawFromTheWholeAlphabet) {
  std::set<std::string> nonces;
  std::set<char> characters;
  // 400 nonces of 32 characters give each of the 62 characters about 206 expected appearances. The
  // chance that a given one is missing is (61/62)^12800, roughly e^-208, so the test does not fail
  // by luck.
  for (int i = 0; i < 400; ++i) {
    const std::string nonce = ZLMRootDetectionActivator::generateNonce();
    ASSERT_EQ(nonce.size(), 32u);
    nonces.insert(nonce);
    characters.insert(nonce.begin(), nonce.end());
  }
  // The set drops duplicates, so a single repeated nonce would bring the size below 400.
  EXPECT_EQ(nonces.size(), 400u);
  // 12,800 draws: a character of the 62 that never came up would be a fault, not chance.
  EXPECT_EQ(characters, std::set<char>(std::begin(kAlphabet), std::end(kAlphabet) - 1));
}

// --- Analysis and metadata ---

TEST_F(RootDetectionActivator, TheVerdictFollowsTheRootTest) {
  const auto root = env_.dir.path() / "root";
  std::filesystem::create_directories(root);
  // The marker paths are looked up below the test's own root: "/bin/marker-file" means
  // root/bin/marker-file. The real file system of the machine therefore has no say in the verdict.
  env_.env().setRootMarkers({root, {"/bin/marker-file"}, {"/private/marker-folder"}});
  struct Case {
    bool file;
    bool folder;
    const char* jailbroken;
    const char* reason;
  };
  // All four combinations of the two markers. When both are present the reasons are joined by a
  // comma and a space, the file's first.
  const Case cases[] = {
      {false, false, "NO", ""},
      {true, false, "YES", "jailbreak file found"},
      {false, true, "YES", "jailbreak folder found"},
      {true, true, "YES", "jailbreak file found, jailbreak folder found"},
  };
  clock().advance(1234ms);  // a wall time that is no whole second
  for (const Case& c : cases) {
    // Both markers are removed before each row, so a row does not inherit what an earlier one
    // created. remove_all accepts a path that does not exist.
    std::filesystem::remove_all(root / "bin");
    std::filesystem::remove_all(root / "private");
    if (c.file) {
      std::filesystem::create_directories(root / "bin");
      std::ofstream(root / "bin" / "marker-file") << "x";
    }
    if (c.folder) std::filesystem::create_directories(root / "private" / "marker-folder");

    const Json analysis = Json::parse(activator().getAnalysis());
    // ordered_json keeps its members in insertion order and compares them in that order, so this
    // checks the order of the four members and that there is no fifth, besides their values.
    EXPECT_EQ(analysis, (Json{{"jailbroken", c.jailbroken},
                              {"reason", c.reason},
                              {"nonce", activator().nonce()},
                              {"timestamp", wallMillis()}}))
        << analysis.dump();
  }
  // Confirms the premise of the test: the clock starts on a whole second and has moved by 1,234 ms
  // only. A timestamp cut to seconds would end in 000 and could not have matched above.
  EXPECT_EQ(wallMillis() % 1000, 234);
}

TEST_F(RootDetectionActivator, DetectionDeltaCountsWholeMinutesSinceThePreviousPosture) {
  // No posture time stored yet.
  EXPECT_EQ(activator().getMetadataWithTimer(clock().now())["detectionDelta"], 0);

  struct Case {
    platform::Duration sincePosture;
    int64_t minutes;
  };
  // Minutes are truncated, not rounded: 59,999 ms is still 0 and 119,999 ms still 1. 25 h gives 25
  // * 60 = 1500, so the count does not start again after a day. Each row begins with a new
  // posture, so the last one gives 1 and not 1501.
  const Case cases[] = {
      {0s, 0},       {30s, 0},  {59999ms, 0}, {60s, 1}, {90s, 1},
      {119999ms, 1}, {120s, 2}, {25h, 1500},  {90s, 1},  // again after a long gap
  };
  for (const Case& c : cases) {
    activator().posture();  // moves the posture time to now, token or not
    clock().advance(c.sincePosture);
    const Json metadata = activator().getMetadataWithTimer(clock().now());
    EXPECT_EQ(metadata["detectionDelta"], c.minutes)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.sincePosture).count();
  }
}

TEST_F(RootDetectionActivator, MetadataTimesTheComputationAndGivesTheClockInSeconds) {
  // The half second belongs to the clock but not to the timer: it lies before the start point, so
  // a timer that counted from the wrong moment would show 1.7346.
  clock().advance(500ms);
  const platform::TimePoint start = clock().now();
  clock().advance(1234567us);
  const Json metadata = activator().getMetadataWithTimer(start);
  EXPECT_EQ(metadata.size(), 3u);
  // 1.234567 s rounded to four decimals; truncation would give 1.2345.
  EXPECT_DOUBLE_EQ(metadata["iosTimer"].get<double>(), 1.2346);
  // 1,800,000,000 s at the start, plus 1.734567 s: whole seconds, truncated.
  EXPECT_EQ(metadata["clock"], 1'800'000'001u);
  EXPECT_TRUE(metadata["clock"].is_number_unsigned());
  // No posture was asked for in this test, so there is no earlier time to count from.
  EXPECT_EQ(metadata["detectionDelta"], 0);
}

// --- Posture token ---

TEST_F(RootDetectionActivator, WithoutAServiceKeyThePostureIsEmptyAndItsTimeStillMoves) {
  EXPECT_FALSE(Store::getTimeStampJB());
  // An offset that is no whole second: the stored time must come back equal to the clock, so a
  // store that kept only seconds would fail the comparison below.
  clock().advance(1500ms);
  // Without the key the content key cannot be wrapped. The caller gets an empty text, not an
  // exception, while the posture time is stored all the same.
  EXPECT_EQ(activator().posture(), "");
  EXPECT_EQ(Store::getTimeStampJB(), clock().wallNow());
  clock().advance(42s);
  EXPECT_EQ(activator().posture(), "");
  EXPECT_EQ(Store::getTimeStampJB(), clock().wallNow());
}

TEST_F(RootDetectionActivator, ThePostureTokenOpensToThePostureDocument) {
  const auto pem = makeRsaKey("service.pem");
  storeServiceKey(pem);
  // 2,750 ms tells the two units apart: the analysis must end in 002750 while the metadata's clock
  // shows 2 whole seconds.
  clock().advance(2750ms);

  const std::string first = activator().posture();
  ASSERT_FALSE(first.empty());
  const Json opened = openToken(first, pem);
  ASSERT_TRUE(opened.contains("plaintext")) << first;
  EXPECT_EQ(opened["header"], (Json{{"alg", "RSA-OAEP-256"}, {"enc", "A256CBC-HS512"}}));

  const Json document = Json::parse(opened["plaintext"].get<std::string>());
  EXPECT_EQ(document.size(), 3u);
  EXPECT_EQ(document["type"], "ios");
  // "data" is a string member holding the analysis as JSON text.
  ASSERT_TRUE(document["data"].is_string());
  // A second parse is needed, because the analysis is JSON text inside a JSON string.
  const Json analysis = Json::parse(document["data"].get<std::string>());
  EXPECT_EQ(analysis["jailbroken"], "NO");
  EXPECT_EQ(analysis["reason"], "");
  EXPECT_EQ(analysis["nonce"], activator().nonce());
  // Milliseconds in the analysis, seconds in the metadata.
  EXPECT_EQ(analysis["timestamp"], 1'800'000'002'750);
  const Json& metadata = document["metadata"];
  EXPECT_EQ(metadata["clock"], 1'800'000'002u);
  EXPECT_EQ(metadata["detectionDelta"], 0);
  EXPECT_DOUBLE_EQ(metadata["iosTimer"].get<double>(), 0.0);  // the manual clock stood still

  // The next token counts from the first one: the previous time is read before it moves.
  clock().advance(90s);
  const Json second =
      Json::parse(openToken(activator().posture(), pem)["plaintext"].get<std::string>());
  // 90 s after the first token is one whole minute. Had the posture time been moved to now before
  // the difference was taken, this would be 0.
  EXPECT_EQ(second["metadata"]["detectionDelta"], 1);
  EXPECT_EQ(Json::parse(second["data"].get<std::string>())["nonce"], activator().nonce());
  EXPECT_EQ(Store::getTimeStampJB(), clock().wallNow());
}

TEST_F(RootDetectionActivator, ASetNonceTravelsInTheTokensAndASetPostureIsNeverSent) {
  const auto pem = makeRsaKey("service.pem");
  storeServiceKey(pem);
  // The lambda returns a value, so it cannot use the ASSERT macros, which return nothing. It
  // records the failure and goes on with empty documents, which keeps a token that does not open
  // from ending the test with an exception.
  const auto analysisOf = [&](const std::string& token) {
    const Json opened = openToken(token, pem);
    EXPECT_TRUE(opened.contains("plaintext")) << token;
    const Json document = Json::parse(opened.value("plaintext", std::string("{}")));
    return Json::parse(document.value("data", std::string("{}")));
  };
  // Read before the nonce is replaced, to show at the end that dropping the chosen one draws a new
  // nonce and does not bring this one back.
  const std::string drawn = activator().nonce();

  activator().setNonce("nonce-chosen-by-the-host");
  EXPECT_EQ(activator().nonce(), "nonce-chosen-by-the-host");
  EXPECT_EQ(analysisOf(activator().posture())["nonce"], "nonce-chosen-by-the-host");

  // A posture handed in is not what the next read sends: every read is a new token.
  const std::string earlier = activator().posture();
  activator().setPosture(earlier);
  clock().advance(90s);
  const std::string next = activator().posture();
  EXPECT_NE(next, earlier);
  // The timestamp is that of this read, 90 s after the earlier token, so the analysis itself was
  // made again and not just encrypted anew.
  EXPECT_EQ(analysisOf(next)["timestamp"], wallMillis());
  // Dropping the posture does not switch tokens off either: the next read still makes one.
  activator().setPosture(std::nullopt);
  EXPECT_FALSE(activator().posture().empty());

  // Dropped, the nonce is drawn anew once and then kept.
  activator().setNonce(std::nullopt);
  const std::string fresh = activator().nonce();
  EXPECT_TRUE(std::regex_match(fresh, std::regex("[a-zA-Z0-9]{32}"))) << fresh;
  EXPECT_NE(fresh, drawn);
  EXPECT_EQ(activator().nonce(), fresh);
  EXPECT_EQ(analysisOf(activator().posture())["nonce"], fresh);
}

// --- Organisations ---

TEST_F(RootDetectionActivator, OrganisationsMergeByAccountId) {
  // One merge and what must hold after it: the whole stored set, and whether at least one
  // organisation in it has its switch at 1.
  struct Step {
    Json configuration;
    Switches expected;
    bool on;
  };
  // The rows build on one another, since the store is not cleared between them. After the third,
  // for instance, A has gone from 1 to 0 and B was 0 already, so the overall switch turns off; a
  // configuration that is ignored must leave the set of the row before.
  const Step steps[] = {
      {configuration("A", 1), {{"A", 1}}, true},
      {configuration("B", 0), {{"A", 1}, {"B", 0}}, true},
      {configuration("A", 0), {{"A", 0}, {"B", 0}}, false},
      {configuration("acme.example.com", "1"), {{"A", 0}, {"B", 0}, {"acme.example.com", 1}}, true},
      // Nothing to store under: ignored.
      {Json{{"validate_device_posture", 1}}, {{"A", 0}, {"B", 0}, {"acme.example.com", 1}}, true},
      {configuration("", 1), {{"A", 0}, {"B", 0}, {"acme.example.com", 1}}, true},
      {Json{{"account_id", 7}, {"validate_device_posture", 1}},
       {{"A", 0}, {"B", 0}, {"acme.example.com", 1}},
       true},
      {Json::array({configuration("C", 1)}), {{"A", 0}, {"B", 0}, {"acme.example.com", 1}}, true},
      {configuration("acme.example.com", std::nullopt),
       {{"A", 0}, {"B", 0}, {"acme.example.com", 0}},
       false},
  };
  EXPECT_TRUE(switches().empty());
  EXPECT_FALSE(ZLMRootDetectionActivator::isValidateDevicePostureOn({}));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.configuration.dump());
    activator().saveOrganization(step.configuration);
    EXPECT_EQ(switches(), step.expected);
    EXPECT_EQ(ZLMRootDetectionActivator::isValidateDevicePostureOn(activator().getOrgDictionary()),
              step.on);
  }
}

TEST_F(RootDetectionActivator, TheHeldOrganisationsFollowTheLastLoadNotTheStore) {
  EXPECT_TRUE(activator().orgDictionary().empty());
  activator().saveOrganization(configuration("stored", 1));
  EXPECT_EQ(activator().getOrgDictionary().size(), 1u);
  // orgDictionary() gives the set held in memory, which the load in the line above has just
  // filled.
  EXPECT_EQ(activator().orgDictionary().size(), 1u);

  ZLMRootDetectionActivator::OrgDictionary given;
  given.emplace("given", ZLMOrganization("given", 0));
  // Replaces the held set only, without a write to the keychain.
  activator().setOrgDictionary(given);
  ASSERT_EQ(activator().orgDictionary().size(), 1u);
  EXPECT_EQ(activator().orgDictionary().begin()->first, "given");
  EXPECT_FALSE(ZLMRootDetectionActivator::isValidateDevicePostureOn(activator().orgDictionary()));

  // Nothing of it was stored: the next load gives the stored set and holds it.
  EXPECT_EQ(switches(), (Switches{{"stored", 1}}));
  ASSERT_EQ(activator().orgDictionary().size(), 1u);
  EXPECT_EQ(activator().orgDictionary().begin()->first, "stored");
  // A merge starts from the store too.
  activator().setOrgDictionary(given);
  activator().saveOrganization(configuration("other", 0));
  // "given" is missing although it was held when the merge began: the new organisation was added
  // to the stored set, not to the held one.
  EXPECT_EQ(switches(), (Switches{{"other", 0}, {"stored", 1}}));
}

TEST_F(RootDetectionActivator, TheSwitchIsReadAsA32BitNumber) {
  struct Case {
    std::optional<Json> value;  // none: absent
    int32_t stored;
  };
  // Fractions are cut towards zero. Text is read as a leading number, with blanks before it
  // skipped and anything after the digits ignored, so " 12abc" gives 12 and "true" gives 0,
  // although the JSON true gives 1. Arrays and null count as 0.
  const Case cases[] = {
      {1, 1},
      {"1", 1},
      {0, 0},
      {"0", 0},
      {std::nullopt, 0},
      {"", 0},  // what a JSON null in an answer becomes
      {true, 1},
      {false, 0},
      {2.9, 2},
      {-3, -3},
      {" 12abc", 12},
      {"-4", -4},
      {"abc", 0},
      {"true", 0},
      {Json::array({1}), 0},
      {Json(nullptr), 0},
      // Beyond 32 bits: on stays on instead of wrapping to 0.
      {int64_t{1} << 32, INT32_MAX},
      {"99999999999", INT32_MAX},
      {-(int64_t{1} << 40), INT32_MIN},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A new id for each row, so a save that did nothing cannot pass on the value left by an
    // earlier row.
    const std::string id = "acct-" + std::to_string(i++);
    activator().saveOrganization(configuration(id, c.value));
    const auto organizations = activator().getOrgDictionary();
    // The organisation must be there even when its switch is 0; a missing entry and a stored 0 are
    // different results. It also guards the at() below, which would throw.
    ASSERT_TRUE(organizations.count(id)) << id;
    EXPECT_EQ(organizations.at(id).validateDevicePosture(), c.stored)
        << (c.value ? c.value->dump() : "absent");
  }
}

TEST_F(RootDetectionActivator, ARefusedKeychainReadNeverWipesTheOtherOrganisations) {
  activator().saveOrganization(configuration("A", 1));
  activator().saveOrganization(configuration("B", 0));
  auto refusing = std::make_shared<ReadRefusingKeychain>(env_.keychain);
  // Installed after A and B were saved, over the same inner keychain, so their records exist but
  // can be withheld.
  env_.env().setKeychain(refusing);

  // The organisations cannot be read, but a write would go through.
  refusing->setRefuseReads(true);
  EXPECT_TRUE(activator().getOrgDictionary().empty());
  // A merge that took the refused read for an empty store would now write C alone and lose A and
  // B. The save has to give up instead, so C is not stored and must be saved again later.
  activator().saveOrganization(configuration("C", 1));
  refusing->setRefuseReads(false);
  EXPECT_EQ(switches(), (Switches{{"A", 1}, {"B", 0}}));

  // Once the keychain reads again, the merge goes on as usual.
  activator().saveOrganization(configuration("C", 1));
  EXPECT_EQ(switches(), (Switches{{"A", 1}, {"B", 0}, {"C", 1}}));

  // A locked keychain (reads and writes refused) changes nothing either.
  env_.keychain->setLocked(true);
  // The lock sits on the inner keychain, so the refusal of both reads and writes reaches the
  // activator through the wrapper.
  activator().saveOrganization(configuration("A", 0));
  env_.keychain->setLocked(false);
  EXPECT_EQ(switches(), (Switches{{"A", 1}, {"B", 0}, {"C", 1}}));
}

TEST_F(RootDetectionActivator, AFailedEncryptionNeverOverwritesTheStoredOrganisations) {
  activator().saveOrganization(configuration("A", 1));
  // The encryption password depends on the vendor identifier. Without one the save of B can
  // neither decrypt the stored set nor encrypt a new one, and must leave the old record as it is.
  env_.device->setIdentifierForVendor(std::nullopt);  // no device-bound password
  activator().saveOrganization(configuration("B", 1));
  env_.device->setIdentifierForVendor(kVendorId);
  EXPECT_EQ(switches(), (Switches{{"A", 1}}));

  // A new password is another matter: the old records are unreadable, and the next save holds
  // only what it could read.
  env_.device->setIdentifierForVendor("11111111-1111-4111-8111-111111111111");
  // Unlike a refused read, this one delivers a record, but one that the new password cannot open.
  // It counts as an empty set, and the next save may replace it.
  EXPECT_TRUE(switches().empty());
  activator().saveOrganization(configuration("B", 0));
  EXPECT_EQ(switches(), (Switches{{"B", 0}}));
}

TEST_F(RootDetectionActivator, ConcurrentMergesKeepEveryOrganisation) {
  constexpr int kThreads = 8;
  // 8 threads with 4 saves each make 32 organisations, all with different ids.
  constexpr int kEach = 4;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        // Each save loads the set, adds one entry and stores the whole set again. If two threads
        // did this at once, the later store would drop the other's entry, so all 32 survive only
        // when the saves take turns.
        activator().saveOrganization(
            configuration("org-" + std::to_string(t) + "-" + std::to_string(i), (t + i) % 2));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  Switches expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      // The switches alternate, so an entry stored with another's value shows up too: "org-3-2"
      // has (3 + 2) % 2 = 1, "org-3-3" has 0.
      expected["org-" + std::to_string(t) + "-" + std::to_string(i)] = (t + i) % 2;
    }
  }
  EXPECT_EQ(switches(), expected);
}

// --- Verdict ---

TEST_F(RootDetectionActivator, TheVerdictIsStoredEncryptedAndClearedByDeactivation) {
  EXPECT_FALSE(activator().isDeviceAprroved());
  activator().setPostureAnalysis("approve");
  EXPECT_EQ(activator().isDeviceAprroved(), "approve");
  const auto stored = Store::getDeviceAnalysis();
  ASSERT_TRUE(stored);
  // The 7 bytes of "approve" are padded to one 16-byte block, so the decoded length alone shows
  // that the plain text was not stored.
  EXPECT_EQ(run("base64 -d", *stored).size(), 16u) << "one cipher block, not the text";

  activator().setPostureAnalysis("deny");
  EXPECT_EQ(activator().isDeviceAprroved(), "deny");
  activator().setPostureAnalysis(std::nullopt);
  EXPECT_FALSE(activator().isDeviceAprroved());

  // A verdict that cannot be encrypted leaves no older one in force.
  activator().setPostureAnalysis("approve");
  env_.device->setIdentifierForVendor(std::nullopt);
  activator().setPostureAnalysis("deny");
  // The identifier comes back before the verdict is read. Otherwise an "approve" still in the
  // store would merely be undecryptable, and the check below would pass without the old verdict
  // being gone.
  env_.device->setIdentifierForVendor(kVendorId);
  EXPECT_FALSE(activator().isDeviceAprroved());

  activator().setPostureAnalysis("approve");
  activator().saveOrganization(configuration("A", 1));
  // Both the verdict and an organisation were stored just before, so the two empty results below
  // are the work of the deactivation.
  ZLMHelperFunctions::performDeviceDeactivation();
  EXPECT_FALSE(activator().isDeviceAprroved());
  EXPECT_TRUE(switches().empty());
}

// --- Hand-offs of the answer handling ---

TEST_F(RootDetectionActivator, AnswersHandOffOnlyWhenTheirCheckPassed) {
  env_.env().setDeployment(test::exampleDeployment());
  // Stands in for the network: every request in this test gets the standing answer set for its
  // row.
  auto transport = std::make_shared<test::ScriptedTransport>();
  env_.env().setTransport(transport);
  // Two key pairs: the public half of the first is stored as the service key where a row says so,
  // the other plays a foreign signer.
  const auto servicePem = makeRsaKey("service.pem");
  const auto otherPem = makeRsaKey("other.pem");

  struct Case {
    const char* name;
    bool ignoreSignature;
    bool serviceKeyStored;
    bool signedByService;
    int status;
    bool applied;
    std::optional<int64_t> errorCode;
  };
  // Error and hand-off are separate results. The last row has a valid signature and a failing
  // status: the caller gets -10010, yet the posture data is applied. The fourth is the reverse: no
  // error, but nothing applied.
  const Case cases[] = {
      {"checked, passed", false, true, true, 0, true, std::nullopt},
      {"checked, another signer", false, true, false, 0, false, -10006},
      {"checked, no service key", false, false, true, 0, false, -10000},
      // An unchecked answer could come from anyone: it changes no posture state.
      {"check skipped by the caller", true, true, false, 0, false, std::nullopt},
      {"checked, passed, error status", false, true, true, -36, true, -10010},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the verdict and the organisations of the row before. Without this, "not applied"
    // would find the "approve" and the A of an earlier row.
    ZLMHelperFunctions::performDeviceDeactivation();
    // The service key is deleted on its own, so that the row without one really starts without it.
    // The - 1 leaves the closing NUL of the array out of the tag.
    env_.keychain->deleteKeys(
        Bytes(std::begin(ZLMSecurity::kKCPublicKey), std::end(ZLMSecurity::kKCPublicKey) - 1));
    if (c.serviceKeyStored) storeServiceKey(servicePem);

    // Each answer carries the same verdict and organisation whatever the row, so a difference in
    // what gets applied comes from the check and not from the content.
    const Json claims = {
        {"response_status", c.status},
        {"posture_analysis", {{"analysis", "approve"}}},
        {"device_posture_configuration", {{"account_id", "A"}, {"validate_device_posture", 1}}},
    };
    // The first two parts of a compact JWS, joined by a dot. The signature is made over exactly
    // this text, so it must be sent unchanged.
    const std::string input =
        cliBase64Url(R"({"typ":"JWT","alg":"RS256"})") + "." + cliBase64Url(claims.dump());
    const auto pem = c.signedByService ? servicePem : otherPem;
    // RS256 is an RSA PKCS#1 v1.5 signature over SHA-256, which is what openssl dgst -sign makes
    // with an RSA key. It is encoded as base64url and becomes the third part.
    transport->setStanding(test::ScriptedTransport::body(
        input + "." + cliBase64Url(run("openssl dgst -sha256 -sign " + quoted(pem), input))));

    std::promise<std::optional<Error>> done;
    // The callback refers to the local promise, so the test must not leave this scope before it
    // has run. A second call of it would throw, since a promise takes its value once.
    ZLMCommunicationManager::sharedInstance().connectServerWithDict(
        std::make_shared<Json>(Json{{"request_type", "validate_device_posture"}}), false,
        c.ignoreSignature, [&](const std::optional<Json>&, const std::optional<Error>& error) {
          done.set_value(error);
        });
    // Taking the future after the call is fine even if the callback has already run: the promise
    // keeps the value. The wait is in real time, not on the manual clock.
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    const std::optional<Error> error = future.get();
    EXPECT_EQ(error ? std::optional<int64_t>(error->code) : std::nullopt, c.errorCode);

    // Read as soon as the callback has reported, so the hand-offs must be complete before the
    // caller hears of the answer.
    EXPECT_EQ(activator().isDeviceAprroved(),
              c.applied ? std::optional<std::string>("approve") : std::nullopt);
    EXPECT_EQ(switches(), (c.applied ? Switches{{"A", 1}} : Switches{}));
  }
}

}  // namespace
}  // namespace zlm
