/*
 * Checks the JSON header built around a passcode, and the RSA signature made with the device key,
 * largely against answers from outside tools such as date, openssl and sha256sum. The header tests
 * run on a manual clock and feed in ID, fingerprint and location by hand, because the header is
 * filled in a fixed order and ends at the first value it lacks. The signature tests generate a
 * fresh key pair in SetUp and keep the exported public key for verification. Time zone and locale
 * are state of the whole process, so the tests that change them put them back.
 */
#include <gtest/gtest.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <locale>
#include <regex>
#include <string>
#include <vector>

#include "Categories/ZLMBase64.h"
#include "Security/ZLMBriskKeychain.h"
#include "Security/ZLMOpenSSL.h"
#include "Security/ZLMSecurity.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "Utilities/ZLMLocationServices.h"
#include "support/TestEnvironment.h"

namespace zlm {
namespace {

using namespace std::chrono_literals;

constexpr char kFingerprint[] = "Ab3dEf6hIj9lMn2pQr5t";
// The manual clock's wall time, in seconds since 1970.
constexpr int64_t kWallSeconds = 1'800'000'000;

// Sets TZ for the duration of a scope.
class ScopedTimeZone {
 public:
  // The old value is copied into a string before setenv runs, since the pointer from getenv may
  // not survive a change to the environment. tzset then makes the C library read the new TZ.
  explicit ScopedTimeZone(const std::string& zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from TZ="": the destructor then removes the
  // variable instead of setting it.
  std::optional<std::string> old_;
};

// What coreutils' date makes of the manual clock's time in `zone`: "yyyy-mm-dd HH:MM:SS +hhmm".
std::string peerDate(const std::string& zone) {
  int status = -1;
  // The zone is set inside the command itself, so the answer does not depend on the TZ of the test
  // process.
  std::string out = test::runCommand(
      "TZ='" + zone + "' date -d @" + std::to_string(kWallSeconds) + " '+%F %T %z'", "", &status);
  EXPECT_EQ(status, 0);
  // Drops the newline that date prints, so that callers can take the offset as everything from
  // position 20.
  if (!out.empty()) out.pop_back();
  return out;
}

class SecurityHeaderTest : public ::testing::Test {
 protected:
  // The clock moves only when a test advances it, so timestamps can be compared to the
  // millisecond.
  SecurityHeaderTest() : env_(/*manualClock=*/true) {
    env_.location->setServicesEnabled(true);
    ZLMLocationServices::shared().startUpdatingLocation();
  }

  // Sets the two stored values that come before the time entries in the header. Without either of
  // them the header would end before "ts".
  void pairDevice() {
    ZLMSecurityHeaderManagement::setDeviceID("device-7");
    ZLMSecurityHeaderManagement::setDeviceFP(kFingerprint);
  }

  void deliverFix(double latitude) {
    platform::LocationFix fix;
    fix.latitude = latitude;
    fix.longitude = 8.5;
    fix.altitude = 408;
    fix.horizontalAccuracy = 5;
    fix.verticalAccuracy = 3;
    // Dates the fix by the manual clock, so it has no age at the moment of delivery.
    fix.timestamp = env_.clock->wallNow();
    env_.location->deliverLocations({fix});
  }

  // An ordered_json iterates in insertion order, so comparing this list checks the order of the
  // entries as well as their presence.
  static std::vector<std::string> keys(const nlohmann::ordered_json& header) {
    std::vector<std::string> out;
    for (const auto& item : header.items()) out.push_back(item.key());
    return out;
  }

  // Declared before security_, so the environment is built first and outlives the object under
  // test.
  test::TestEnvironment env_;
  ZLMSecurity security_;
};

TEST_F(SecurityHeaderTest, PairedDeviceWithFixGetsAllSixEntriesInOrder) {
  ScopedTimeZone zone("UTC");
  pairDevice();
  deliverFix(47.25);
  // Moves the clock off the full second, so that the milliseconds in "ts" must come from the
  // clock: 08:00:00 becomes 08:00:00.042.
  env_.clock->advance(42ms);

  const auto header = security_.asyncSecurityHeaderWithOtp("12345678", false);
  ASSERT_TRUE(header);
  EXPECT_EQ(keys(*header),
            (std::vector<std::string>{"id", "otp", "finger_print", "ts", "tz", "device_location"}));
  EXPECT_EQ((*header)["id"], "device-7");
  EXPECT_EQ((*header)["otp"], "12345678");
  EXPECT_EQ((*header)["finger_print"], kFingerprint);
  // The first 19 characters are "yyyy-mm-dd HH:MM:SS". The offset that date prints after them is
  // compared separately, as "tz".
  EXPECT_EQ((*header)["ts"], peerDate("UTC").substr(0, 19) + ".042");
  EXPECT_EQ((*header)["tz"], "+0000");
  EXPECT_EQ((*header)["device_location"], *ZLMLocationServices::shared().getDeviceLocation());
  EXPECT_EQ((*header)["device_location"]["latitude"], 47.25);
  // Building the header also stores the location it used in the deviceLocation property.
  EXPECT_EQ(security_.deviceLocation(), (*header)["device_location"]);
}

TEST_F(SecurityHeaderTest, HeaderEndsBeforeTheFirstAbsentValue) {
  // No fix yet: all but the location.
  pairDevice();
  auto header = security_.asyncSecurityHeaderWithOtp("12345678", true);
  ASSERT_TRUE(header);
  EXPECT_EQ(keys(*header), (std::vector<std::string>{"id", "otp", "finger_print", "ts", "tz"}));
  EXPECT_FALSE(security_.deviceLocation());

  // A fingerprint item holding "" counts as none: only "id" and "otp".
  deliverFix(1);
  // Written straight to the keychain, past setDeviceFP. The time and the location are available
  // here, yet they are left out because they come after the fingerprint.
  ASSERT_TRUE(ZLMBriskKeychain::saveValue("", "kcaaaaa"));
  header = security_.asyncSecurityHeaderWithOtp("12345678", false);
  ASSERT_TRUE(header);
  EXPECT_EQ(keys(*header), (std::vector<std::string>{"id", "otp"}));

  // No device ID: empty, though everything else is there.
  ZLMSecurityHeaderManagement::setDeviceFP(kFingerprint);
  // The fingerprint is restored first, so the ID is the one value missing.
  ZLMSecurityHeaderManagement::setDeviceID(std::nullopt);
  header = security_.asyncSecurityHeaderWithOtp("12345678", false);
  ASSERT_TRUE(header);
  // empty() is true for a JSON null too, so this line is what tells an empty object from null.
  EXPECT_TRUE(header->is_object());
  EXPECT_TRUE(header->empty());
}

TEST_F(SecurityHeaderTest, NoPasscodeGivesNoneAndAsksNothing) {
  ZLMSecurityHeaderManagement::setDeviceID("device-7");  // no fingerprint yet
  deliverFix(1);
  const nlohmann::ordered_json earlier = {{"latitude", 2.0}};
  // Latitude 2 differs from the delivered fix at 1, so a refresh from the location service would
  // show up in the property.
  security_.setDeviceLocation(earlier);

  // The result is nullopt, unlike the empty object that a missing device ID gives.
  EXPECT_FALSE(security_.asyncSecurityHeaderWithOtp(std::nullopt, false));
  // The location service was not asked (the property keeps its value) and neither was the
  // device-state store (which would have created a fingerprint).
  EXPECT_EQ(security_.deviceLocation(), earlier);
  EXPECT_EQ(ZLMBriskKeychain::loadValueForKey("kcaaaaa"), std::nullopt);
}

TEST_F(SecurityHeaderTest, TimeTextsFollowTheTimeZone) {
  pairDevice();
  // Covers a zero offset, offsets that are not whole hours (+0530, +0545) and a negative one
  // (-0330 in January), where sign and minutes are easy to get wrong.
  for (const std::string zone : {"UTC", "Asia/Kolkata", "America/St_Johns", "Asia/Kathmandu"}) {
    SCOPED_TRACE(zone);
    ScopedTimeZone scoped(zone);
    const auto header = security_.asyncSecurityHeaderWithOtp("12345678", false);
    ASSERT_TRUE(header);
    const std::string peer = peerDate(zone);  // "2027-01-15 13:30:00 +0530"
    EXPECT_EQ((*header)["ts"], peer.substr(0, 19) + ".000");
    EXPECT_EQ((*header)["tz"], peer.substr(20));
  }
  // The loop ended on Asia/Kathmandu, so +0530 here shows that the offset is worked out again
  // after a zone change and not kept from the last call.
  ScopedTimeZone kolkata("Asia/Kolkata");
  EXPECT_EQ((*security_.asyncSecurityHeaderWithOtp("1", false))["tz"], "+0530");
}

// Groups thousands with a separator, as many locales do.
struct GroupingPunct : std::numpunct<char> {
  char do_thousands_sep() const override { return '\''; }
  // The grouping string holds the number 1, not the digit: groups of one digit, so a stream using
  // this locale prints 2027 as 2'0'2'7.
  std::string do_grouping() const override { return "\1"; }
};

TEST_F(SecurityHeaderTest, TimeTextsIgnoreTheLocale) {
  pairDevice();
  ::setenv("LC_ALL", "ar_EG.UTF-8", 1);
  std::setlocale(LC_ALL,
                 "");  // may fail where the locale is not installed; the C++ one below stays
  // The locale takes ownership of the facet, so nothing deletes it here.
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new GroupingPunct));
  ScopedTimeZone zone("Asia/Kolkata");
  env_.clock->advance(7ms);

  const auto header = security_.asyncSecurityHeaderWithOtp("12345678", false);
  // The locales are reset before the first ASSERT, because a failing ASSERT returns at once and
  // would leave later tests running under the changed ones.
  std::locale::global(previous);
  ::unsetenv("LC_ALL");
  std::setlocale(LC_ALL, "C");
  ASSERT_TRUE(header);
  const std::string ts = (*header)["ts"];
  // 19 characters for date and time, one dot and three digits. A grouped year or an unpadded 7
  // would change the length.
  EXPECT_EQ(ts.size(), 23u);
  EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})"))) << ts;
  EXPECT_EQ(ts, peerDate("Asia/Kolkata").substr(0, 19) + ".007");
  EXPECT_EQ((*header)["tz"], "+0530");
}

// --- Device signature ---

class DeviceSignatureTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can dereference
  // privateKey_ without checking it.
  void SetUp() override {
    ZLMSecurity::generateKeyPair();
    privateKey_ = ZLMSecurity::getPrivateKeyRef();
    ASSERT_TRUE(privateKey_);
    const auto text = ZLMSecurity::publicKeyString();
    ASSERT_TRUE(text);
    spki_ = ZLMBase64::dataWithBase64EncodedString(*text);
  }

  // Our own RSASSA-PKCS1-v1_5 SHA-256 check over EVP, against the exported public key.
  bool verifies(const std::vector<uint8_t>& data, const std::vector<uint8_t>& signature) {
    // d2i_PUBKEY moves the pointer it is given, hence a separate cursor.
    const unsigned char* cursor = spki_.data();
    openssl::EvpPkeyPtr key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki_.size())));
    openssl::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    // Belongs to the digest context once EVP_DigestVerifyInit has set it, so it is not freed here.
    EVP_PKEY_CTX* pctx = nullptr;
    // The order matters: each step runs only if the one before it succeeded, so the padding is not
    // set on a null pctx.
    const bool ok = key && ctx &&
                    EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(),
                                     data.size()) == 1;
    // A rejected signature can leave entries in OpenSSL's per-thread error queue, which would
    // otherwise pile up over the thousands of failing calls below.
    openssl::drainErrorQueue();
    return ok;
  }

  test::TestEnvironment env_;
  std::optional<platform::KeyRef> privateKey_;
  std::vector<uint8_t> spki_;
};

// The zero byte, the bytes above 0x7f and the newline would expose code that treats the data as
// text.
const std::vector<uint8_t> kData = {'s', 'i', 'g', 'n', ' ', 'm', 'e', 0x00, 0xff, 0x80, '\n'};

TEST_F(DeviceSignatureTest, SignatureVerifiesWithTheOpensslCli) {
  const auto signature = ZLMSecurity::getSignatureBytes(kData, *privateKey_);
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->size(), 256u);
  // PKCS#1 v1.5 signing uses no random padding, so the same key and data give the same 256 bytes
  // again.
  EXPECT_EQ(ZLMSecurity::getSignatureBytes(kData, *privateKey_), signature);

  test::TempDir dir;
  const auto der = test::writeFile(dir.path(), "key.der", std::string(spki_.begin(), spki_.end()));
  const auto sig =
      test::writeFile(dir.path(), "sig.bin", std::string(signature->begin(), signature->end()));
  const auto data =
      test::writeFile(dir.path(), "data.bin", std::string(kData.begin(), kData.end()));
  const std::string pem = (dir.path() / "key.pem").string();
  int status = -1;
  test::runCommand("openssl pkey -pubin -inform DER -in '" + der.string() + "' -out '" + pem + "'",
                   "", &status);
  ASSERT_EQ(status, 0);
  const std::string out =
      test::runCommand("openssl dgst -sha256 -verify '" + pem + "' -signature '" + sig.string() +
                           "' '" + data.string() + "'",
                       "", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "Verified OK\n");
  // sha256sum prints 64 hex digits, then the file name; the digits are the 32 bytes of the hash.
  EXPECT_EQ(ZLMSecurity::getHashBytes(kData),
            test::fromHex(test::runCommand("sha256sum '" + data.string() + "'").substr(0, 64)));
}

TEST_F(DeviceSignatureTest, EveryFlippedBitOrCutSignatureFails) {
  const auto signature = ZLMSecurity::getSignatureBytes(kData, *privateKey_);
  ASSERT_TRUE(signature);
  // Shows that the check can succeed at all; otherwise zero acceptances below would prove nothing.
  ASSERT_TRUE(verifies(kData, *signature));

  // Counts acceptances over 88 data flips, 2048 signature flips and 256 shortened signatures, so a
  // fault gives one failure message instead of thousands.
  int accepted = 0;
  for (size_t bit = 0; bit < kData.size() * 8; ++bit) {
    std::vector<uint8_t> data = kData;
    // Bit 13, for example, is mask 0x20 in byte 1.
    data[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    if (verifies(data, *signature)) ++accepted;
  }
  for (size_t bit = 0; bit < signature->size() * 8; ++bit) {
    std::vector<uint8_t> changed = *signature;
    changed[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    if (verifies(kData, changed)) ++accepted;
  }
  // Runs from the empty signature up to 255 bytes; the full length is left out because it is the
  // valid one.
  for (size_t length = 0; length < signature->size(); ++length) {
    if (verifies(kData, {signature->begin(), signature->begin() + static_cast<long>(length)})) {
      ++accepted;
    }
  }
  EXPECT_EQ(accepted, 0);
}

TEST_F(DeviceSignatureTest, NoKeyOrADamagedKeyGivesNoSignature) {
  const SecretBytes& der = privateKey_->der;
  struct Case {
    const char* name;
    platform::KeyRef key;
  };
  std::vector<Case> cases = {
      {"empty", platform::KeyRef{platform::KeyClass::kPrivate, {}}},
      {"public key", *ZLMSecurity::getPublicKeyRef()},
      {"cut", platform::KeyRef{platform::KeyClass::kPrivate, {der.begin(), der.end() - 1}}},
      {"trailing byte", platform::KeyRef{platform::KeyClass::kPrivate, der}},
      {"changed modulus", platform::KeyRef{platform::KeyClass::kPrivate, der}},
  };
  // The indexes follow the order of the list above, so a case inserted before these two would
  // shift them.
  cases[3].key.der.push_back(0);
  // The flip leaves the DER lengths intact, so the key must be rejected for its numbers and not
  // for its structure.
  cases[4].key.der[40] ^= 0x10;  // inside the 256-byte modulus, which starts at byte 11
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ZLMSecurity::getSignatureBytes(kData, c.key), std::nullopt);
  }
}

}  // namespace
}  // namespace zlm
