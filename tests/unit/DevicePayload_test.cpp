// The device payload: its keys and their order, the random value's life, the selection texts,
// the errors, and both text forms opened by peers that share no code with the library (coreutils
// base64, Python, the openssl CLI and npm jose).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Communication/ZLMCommunicationManager.h"
#include "Security/ZLMRootDetectionActivator.h"
#include "Security/ZLMSecurity.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "Utilities/ZLMDefaults.h"
#include "support/TestEnvironment.h"
#include "zelmor/ZLMUserSelectionObject.h"
#include "zelmor/Zelmor.h"

namespace zlm {
namespace {

using test::quoted;
using test::run;

using Json = nlohmann::ordered_json;
using Store = ZLMSecurityHeaderManagement;
using Selection = ZLMUserSelectionObject;
// Marks an unset action, trust level or interval unit alike.
constexpr uint64_t kNotSet = Selection::kNotSet;

// Json is the ordered kind here, so the keys come out in the order in which they were inserted or
// parsed.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Base64url without padding, decoded by Python.
std::string base64UrlDecode(const std::string& text) {
  // The expression -len(s) % 4 gives the missing padding: a text of 43 characters gets one "=",
  // one of 44 gets none. The output goes through the binary buffer because a signature is not
  // text.
  return run(
      "/usr/bin/python3 -c 'import base64,sys; s=sys.stdin.read().strip(); "
      "sys.stdout.buffer.write(base64.urlsafe_b64decode(s + \"=\" * (-len(s) % 4)))'",
      text);
}

class DevicePayload : public ::testing::Test {
 protected:
  // The manual clock makes the time stamp predictable, and the version parts appear in the payload
  // as "4.5.6(789)".
  DevicePayload() : env_(/*manualClock=*/true) {
    Deployment deployment;
    deployment.sdkVersion = "4.5.6";
    deployment.sdkBuild = "789";
    env_.env().setDeployment(deployment);
  }

  static Zelmor& facade() { return Zelmor::sharedInstance(); }
  // What the manager holds from the last payload built. It can be read whichever text form was
  // returned, and also when signing gave no text at all.
  static Json kept() { return ZLMCommunicationManager::sharedInstance().payLoad(); }
  // With this value stored, generatePayload() returns a signed token instead of plain Base64.
  static void setPaired() { ZLMDefaults::setUDActivated(std::string("ZLMactivated")); }

  // The unsigned text form, decoded by coreutils and read keeping the key order.
  static Json decodeUnsigned(const std::string& text) {
    // The text must be a single line; Base64 wrapped into lines would still decode below and go
    // unnoticed.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    return Json::parse(run("base64 -d", text));
  }

  // The kept copy after building a payload for `selection`.
  static Json keptFor(const Selection& selection) {
    const auto result = Zelmor::updateExistingPayloadWithUserSelection(selection);
    EXPECT_TRUE(result.ok());
    return kept();
  }

  test::TestEnvironment env_;
};

TEST_F(DevicePayload, UnsignedFormIsBase64JsonOfTheKeptMapInTheFixedKeyOrder) {
  // Without an app ID, generatePayload() refuses with an error, as RefusedPayloadsKeepNothing
  // shows.
  facade().setAppID("app-1");
  // A time with a fraction of a millisecond: the stamp cuts it off.
  env_.clock->advance(std::chrono::microseconds(1'999'999));

  const auto result = Zelmor::generatePayload();
  ASSERT_TRUE(result.ok());
  const Json payload = decodeUnsigned(*result.value);

  EXPECT_EQ(payload, kept());
  EXPECT_EQ(keysOf(payload),
            (std::vector<std::string>{"deviceFp", "random", "appId", "deviceType", "deviceName",
                                      "time_stamp", "sdk_version", "payloadVersion"}));
  EXPECT_EQ(payload["deviceFp"], *Store::getDeviceFP());
  EXPECT_EQ(payload["random"], *facade().randomNumberString());
  EXPECT_EQ(payload["appId"], "app-1");
  EXPECT_EQ(payload["deviceType"], "iPhone");
  EXPECT_EQ(payload["deviceName"], "Simulator");  // the fixed device is an "x86_64"
  ASSERT_TRUE(payload["time_stamp"].is_number_integer());
  // The clock was advanced by 1'999'999 microseconds, which is 1999.999 ms. Cutting gives 1999 and
  // so a stamp ending in 001'999, where rounding would give 002'000.
  EXPECT_EQ(payload["time_stamp"].get<int64_t>(), 1'800'000'001'999);
  EXPECT_EQ(payload["sdk_version"], "4.5.6(789)");
  EXPECT_EQ(payload["payloadVersion"], "2");
}

TEST_F(DevicePayload, OptionalKeysFollowTheFixedPartInTheirOrder) {
  facade().setAppID("app-1");
  struct Row {
    bool rootDetection;
    std::optional<std::string> deviceId;
    bool withSelection;
    std::vector<std::string> extraKeys;
  };
  // The last row has every optional part and so fixes their full order: root detection first, then
  // the device ID, then the selection.
  const Row rows[] = {
      {false, std::nullopt, false, {}},
      {false, "", false, {}},  // an empty device ID is left out
      {false, "dev-7", false, {"deviceId"}},
      {true, std::nullopt, false, {"posture", "nonce"}},
      {true, "dev-7", true, {"posture", "nonce", "deviceId", "pairingAnswers", "ignoreInterval"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "rd=" << row.rootDetection << " deviceId=" << row.deviceId.value_or("(none)"));
    // Both settings outlive a row, so each row writes them again, and nullopt clears a device ID
    // left by an earlier one.
    Store::setRDActivated(row.rootDetection);
    Store::setDeviceID(row.deviceId);
    // Made for each row but used only where withSelection is set. Unit 1 and count 2 are both
    // needed for the "ignoreInterval" key to appear.
    Selection selection(ZLMActionApprove, ZLMTrustLevelIgnore);
    selection.setIgnoreIntervalUnit(1);
    selection.setIgnoreInterval(2);
    // The lambda is called on the spot, and only in rows without a selection, so a single payload
    // is built per row in either case.
    const Json payload = row.withSelection ? keptFor(selection) : [] {
      EXPECT_TRUE(Zelmor::generatePayload().ok());
      return kept();
    }();

    std::vector<std::string> expected{"deviceFp",   "random",     "appId",       "deviceType",
                                      "deviceName", "time_stamp", "sdk_version", "payloadVersion"};
    // Eight fixed keys and then the extras, which makes 13 in the last row.
    expected.insert(expected.end(), row.extraKeys.begin(), row.extraKeys.end());
    EXPECT_EQ(keysOf(payload), expected);
    if (row.rootDetection) {
      // Present even when no posture token can be built (no service key here).
      EXPECT_TRUE(payload["posture"].is_string());
      // Read after the payload was built, so this compares with the nonce that the activator still
      // holds.
      EXPECT_EQ(payload["nonce"], ZLMRootDetectionActivator::sharedInctance().nonce());
      EXPECT_EQ(payload["nonce"].get<std::string>().size(), 32u);
    }
    if (row.deviceId && !row.deviceId->empty()) {
      EXPECT_EQ(payload["deviceId"], *row.deviceId);
    }
  }
}

TEST_F(DevicePayload, EveryGenerateDrawsANewRandomAndAnUpdateKeepsIt) {
  facade().setAppID("app-1");
  const auto first = Zelmor::generatePayload();
  ASSERT_TRUE(first.ok());
  const std::string random1 = decodeUnsigned(*first.value)["random"];
  const auto second = Zelmor::generatePayload();
  ASSERT_TRUE(second.ok());
  const std::string random2 = decodeUnsigned(*second.value)["random"];

  EXPECT_NE(random1, random2);
  // The value is 32 lowercase hex digits, enough for 16 bytes.
  for (const auto& random : {random1, random2}) {
    EXPECT_EQ(random.size(), 32u);
    EXPECT_EQ(random.find_first_not_of("0123456789abcdef"), std::string::npos) << random;
  }
  const auto updated =
      Zelmor::updateExistingPayloadWithUserSelection(Selection(ZLMActionApprove, kNotSet));
  ASSERT_TRUE(updated.ok());
  // The update has to carry the value of the second payload, the latest one generated, and not
  // draw a third.
  EXPECT_EQ(decodeUnsigned(*updated.value)["random"], random2);

  // An emptied random value is drawn anew by the next payload, whatever built it.
  facade().setRandomNumberString("");
  // An action of 0 counts as set. A selection is refused as empty only when both fields are
  // kNotSet.
  ASSERT_TRUE(Zelmor::updateExistingPayloadWithUserSelection(Selection(0, kNotSet)).ok());
  EXPECT_EQ(kept()["random"].get<std::string>().size(), 32u);
  EXPECT_EQ(kept()["random"], *facade().randomNumberString());
}

TEST_F(DevicePayload, SelectionTextsPreferTheTrustLevel) {
  facade().setAppID("app-1");
  struct Row {
    uint64_t action;
    uint64_t trustLevel;
    const char* text;
  };
  // A trust level other than kNotSet decides alone: deny together with ZLMTrustLevelIgnore gives
  // "IGNORE". That holds even for level 7, which has no text, so the result is "" and not
  // "approve".
  const Row rows[] = {
      {ZLMActionApprove, ZLMTrustLevelTrusted, "IS_TRUSTED"},
      {ZLMActionBlock, kNotSet, "block"},
      {ZLMActionApprove, kNotSet, "approve"},
      {ZLMActionDeny, kNotSet, "deny"},
      {kNotSet, ZLMTrustLevelPrimary, "IS_PRIMARY"},
      {ZLMActionDeny, ZLMTrustLevelIgnore, "IGNORE"},
      {ZLMActionApprove, 7, ""},  // a set trust level without a text wins over the action
      {9, kNotSet, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const Selection selection(row.action, row.trustLevel);
    // The answer is an array of one text, also when that text is empty.
    EXPECT_EQ(keptFor(selection)["pairingAnswers"], Json::array({row.text}));
    EXPECT_EQ(facade().getStringForSelection(selection), row.text);
  }
}

TEST_F(DevicePayload, IgnoreIntervalTextNeedsBothFieldsAndAKnownUnit) {
  facade().setAppID("app-1");
  struct Row {
    uint64_t unit;
    int64_t count;
    std::optional<std::string> text;
  };
  // The count comes before the unit's letter, and case matters: unit 0 gives "30M" but unit 4
  // gives "3m". Unit 6 gives "-1" for 99 as well as for 0. A count of 0 is valid and yields "0h",
  // while -1 reads as not set and gives no text for any unit, 6 included.
  const Row rows[] = {
      {0, 30, "30M"},
      {1, 2, "2h"},
      {2, 1, "1d"},
      {3, 4, "4w"},
      {4, 3, "3m"},
      {5, 1, "1y"},
      {6, 99, "-1"},
      {6, 0, "-1"},
      {1, 0, "0h"},
      {7, 2, std::nullopt},
      {kNotSet, 2, std::nullopt},
      {1, -1, std::nullopt},
      {6, -1, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "unit=" << row.unit << " count=" << row.count);
    // The trust level is there so that the selection itself is accepted; with both fields unset it
    // would be refused before the interval mattered.
    Selection selection(kNotSet, ZLMTrustLevelIgnore);
    selection.setIgnoreIntervalUnit(row.unit);
    selection.setIgnoreInterval(row.count);
    const Json payload = keptFor(selection);
    if (row.text) {
      // The default is a null value, so a missing key fails the comparison instead of throwing.
      EXPECT_EQ(payload.value("ignoreInterval", Json()), *row.text);
    } else {
      // Without a text the key is left out altogether; it is not sent as null or "".
      EXPECT_FALSE(payload.contains("ignoreInterval"));
    }
    EXPECT_EQ(facade().mergeIgnoreTypeAndInterval(row.unit, row.count), row.text);
  }
}

TEST_F(DevicePayload, RefusedPayloadsKeepNothing) {
  struct Row {
    const char* what;
    // Run only when its row is reached, so the setup inside one row does not affect the rows
    // before it.
    std::function<Result<std::string>()> build;
    int64_t generalCode;
    int64_t location;
  };
  // The order of the rows matters. The first needs an app ID that has not been set, the second
  // sets it, and the third relies on it still being there, so that only the fingerprint is
  // missing.
  const Row rows[] = {
      {"generate before start-up", [] { return Zelmor::generatePayload(); }, -10022, -20023},
      {"selection with neither field",
       [] {
         facade().setAppID("app-1");
         return Zelmor::updateExistingPayloadWithUserSelection(Selection(kNotSet, kNotSet));
       },
       -10013, -20020},
      {"no fingerprint",
       [] {
         Store::setDeviceFP("");  // a stored "" reads as no fingerprint
         return Zelmor::generatePayload();
       },
       -10000, -20016},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto result = row.build();
    EXPECT_FALSE(result.value);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->domain, "ZLMErrorDomain");
    EXPECT_EQ(result.error->code, row.generalCode);
    // Errors have two levels: the outer code gives the general kind, and the underlying error's
    // code tells the place that refused.
    ASSERT_TRUE(result.error->underlying);
    EXPECT_EQ(result.error->underlying->code, row.location);
    // No row builds a payload, so the kept copy must still be the empty object after each of them.
    EXPECT_EQ(kept(), Json::object());
  }
}

// Without an app ID a new payload is refused, but an update with a selection still succeeds. It
// leaves out the six keys from "appId" to "payloadVersion", while the optional ones still follow.
TEST_F(DevicePayload, BeforeStartUpOnlyTheFingerprintRandomAndOptionalKeys) {
  Store::setDeviceID("dev-7");
  ASSERT_TRUE(
      Zelmor::updateExistingPayloadWithUserSelection(Selection(kNotSet, ZLMTrustLevelTrusted))
          .ok());
  EXPECT_EQ(keysOf(kept()),
            (std::vector<std::string>{"deviceFp", "random", "deviceId", "pairingAnswers"}));
}

TEST_F(DevicePayload, PairedFormIsAnRs256TokenOfTheDeviceKey) {
  facade().setAppID("app-1");
  Store::setDeviceID("dev-7");
  const auto spki = Store::getSignaturePublicKey();  // makes the device key pair
  ASSERT_TRUE(spki);
  setPaired();

  const auto result = Zelmor::generatePayload();
  ASSERT_TRUE(result.ok());
  const std::string& token = *result.value;
  const size_t dot1 = token.find('.');
  const size_t dot2 = token.find('.', dot1 + 1);
  // This also catches a token without any dot: dot1 + 1 then wraps to 0 and the second search
  // finds nothing either. The next check rules out a third dot, which leaves exactly three parts.
  ASSERT_NE(dot2, std::string::npos);
  ASSERT_EQ(token.find('.', dot2 + 1), std::string::npos);

  // Both sides are ordered objects, so "typ" must come before "alg" for them to be equal.
  EXPECT_EQ(Json::parse(base64UrlDecode(token.substr(0, dot1))),
            (Json{{"typ", "JWT"}, {"alg", "RS256"}}));
  EXPECT_EQ(Json::parse(base64UrlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1))), kept());

  test::TempDir dir;
  std::string pem = "-----BEGIN PUBLIC KEY-----\n";
  // The key is already Base64 text and is only cut into PEM lines of 64 characters. substr stops
  // at the end, so the last line may be shorter: 100 characters give lines of 64 and 36.
  for (size_t i = 0; i < spki->size(); i += 64) pem += spki->substr(i, 64) + "\n";
  pem += "-----END PUBLIC KEY-----\n";
  const auto key = test::writeFile(dir.path(), "device.pem", pem);
  // The signature covers the first two parts exactly as sent, still encoded and with the dot
  // between them, but without the second dot.
  const auto input = test::writeFile(dir.path(), "input", token.substr(0, dot2));
  const auto signature =
      test::writeFile(dir.path(), "signature", base64UrlDecode(token.substr(dot2 + 1)));
  // Error output is merged into the result, so a failed verification shows its message in the
  // comparison.
  EXPECT_EQ(run("openssl dgst -sha256 -verify " + quoted(key) + " -signature " + quoted(signature) +
                " " + quoted(input) + " 2>&1"),
            "Verified OK\n");

  // npm jose, which also demands the algorithm.
  const std::filesystem::path peers = test::sourceDir() / "tests" / "peers";
  {
    // The script is placed between double quotes on the shell's command line, so it uses single
    // quotes only and must stay free of characters that the shell expands there, such as a dollar
    // sign.
    const std::string script =
        "import {readFileSync} from 'node:fs'; import {createPublicKey} from 'node:crypto';"
        "import {compactVerify} from 'jose';"
        "const key = createPublicKey(readFileSync(process.argv[1]));"
        "const {payload, protectedHeader} = await compactVerify(readFileSync(0, 'utf8').trim(),"
        " key, {algorithms: ['RS256']});"
        "process.stdout.write(JSON.stringify({h: protectedHeader, p: JSON.parse("
        "new TextDecoder().decode(payload))}));";
    // Node looks up the jose package from the working directory, hence the cd. The key file
    // arrives as argv[1] and the token on standard input, which the script reads as descriptor 0.
    const Json verified = Json::parse(run(
        "cd " + quoted(peers) + " && node --input-type=module -e \"" + script + "\" " + quoted(key),
        token));
    EXPECT_EQ(verified["h"]["alg"], "RS256");
    EXPECT_EQ(verified["h"]["typ"], "JWT");
    EXPECT_EQ(verified["p"], kept());
  }
}

// Both fields of the result are empty in this case, so the lack of an error alone does not mean
// that there is a text. The log record checked at the end is what tells of the failure.
TEST_F(DevicePayload, PairedWithoutADeviceKeyGivesNeitherTextNorError) {
  facade().setAppID("app-1");
  setPaired();
  // Makes sure that no key pair is there to sign with.
  ZLMSecurity::deleteKeyPair();

  const auto result = Zelmor::generatePayload();
  EXPECT_FALSE(result.value);
  EXPECT_FALSE(result.error);
  // The copy was handed over before signing failed.
  EXPECT_EQ(kept().value("appId", Json()), "app-1");
  const auto records = test::readLogRecords(env_.logFolder());
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const std::string& r) {
    return r.find("Current device Payload JWT is nil") != std::string::npos;
  }));
}

}  // namespace
}  // namespace zlm
