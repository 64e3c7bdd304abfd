// Whole exchanges through the request primitive against the local service: the envelopes as the
// service decodes and verifies them, and every kind of answer it can be scripted to give.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Categories/ZLMBase64.h"
#include "Communication/ZLMCommunicationManager.h"
#include "Other/ZLMErrorBuilder.h"
#include "Platform/CurlTransport.h"
#include "Security/ZLMGenerateOtpModel.h"
#include "Security/ZLMSecKeyWrapper.h"
#include "Security/ZLMSecurity.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "Utilities/ZLMDefaults.h"
#include "support/ServiceTest.h"
#include "zelmor/platform/SerialQueue.h"

namespace zlm {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Store = ZLMSecurityHeaderManagement;

// The request types for which status -27 sets the app-disabled flag and a later success clears it
// again. The tests below also use "provision" from this list wherever a wrongly accepted answer
// would show in that flag.
const char* const kSixTypes[] = {"verify_activation_code", "provision",
                                 "finalize_onboarding",    "get_session_info",
                                 "validate_user_input",    "ignore_device"};
// A text distinctive enough that finding it in a log record can only mean that the psid was
// written there; SecretsNeverReachTheLog searches for it.
constexpr const char* kPsid = "psid-canary-7f3a9c41d2e8b65";

// What one completion delivered. Both optionals can be empty at once: status -21 unpairs the
// device and hands the caller neither claims nor an error.
struct Outcome {
  std::optional<Json> claims;
  std::optional<Error> error;
  std::string thread;
};

// Each test starts with a freshly paired device. The helpers read the library's stored state
// directly, so a test can compare what an answer reported with what it changed.
class Envelope : public test::ServiceTest {
 protected:
  // The listener is set before pairing, and the tests compare its count with exact numbers, so a
  // notice nobody expected fails them too.
  void SetUp() override {
    ServiceTest::SetUp();
    ZLMCommunicationManager::sharedInstance().setUntrustListener([this] { ++untrusted_; });
    pair();
  }

  // Kept apart from SetUp because a status -21 answer wipes the pairing, and a test that goes on
  // afterwards has to pair again.
  void pair() { pairDevice(kPsid, "device-42"); }

  // A missing value and any other text both count as not paired.
  static bool isPaired() {
    const auto value = ZLMDefaults::getUDActivated();
    return value && *value == "ZLMactivated";
  }

  // Both results are dereferenced without a check, so call this only while a counter in readable
  // hex is stored, as it is after pairing.
  static int64_t counter() {
    return *ZLMGenerateOtpModel::hexStringToOtpCounter(*Store::getCurrentOTPCounter());
  }

  // Queues one request and waits for its one completion.
  Outcome send(Json request, bool sign = true, bool ignoreSignature = false) {
    // The promise and the call count are shared with the completion, so they live as long as it
    // does. Sharing also keeps the lambda copyable, which a captured promise would not allow.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    auto calls = std::make_shared<std::atomic<int>>(0);
    ZLMCommunicationManager::sharedInstance().connectServerWithDict(
        std::make_shared<Json>(std::move(request)), sign, ignoreSignature,
        [promise, calls](auto claims, auto error) {
          // Only the first call fulfils the promise, since a second set_value would throw. Further
          // calls are just counted, for the check at the end.
          if (calls->fetch_add(1) == 0) {
            promise->set_value(
                {std::move(claims), std::move(error), platform::currentThreadName()});
          }
        });
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this helper has to
    // return an Outcome.
    EXPECT_EQ(future.wait_for(45s), std::future_status::ready);
    Outcome outcome = future.get();
    // Counts the completions that came up to this moment. The count rises before the promise is
    // fulfilled, so it is at least 1 here.
    EXPECT_EQ(calls->load(), 1);
    return outcome;
  }

  // Yields an empty vector when no service key is stored.
  std::vector<uint8_t> storedServiceKey() {
    return ZLMSecKeyWrapper().getPeerPublicKeyBits(ZLMSecurity::kKCPublicKey);
  }

  // Base64 raw RSA of `text` to the device's own public key, as the service sends "otp_counter".
  static std::string encryptForDevice(const std::string& text) {
    // Without a device key, or when the encryption fails, the result is an empty text instead of a
    // failure here.
    const auto bits = ZLMSecurity::getKeyBitsFromKey(ZLMSecurity::getPublicKeyRef());
    return bits ? ZLMSecurity::encryptString(text, *bits).value_or("") : "";
  }

  // Adds to the inherited check that a failure brings no claims. `responseCode` is the service's
  // own status as a number, or nullopt where the failure has none, such as a refused signature or
  // a status that is no integer.
  static void expectError(const Outcome& outcome, int64_t code, int64_t location,
                          std::optional<int64_t> responseCode, const std::string& what) {
    EXPECT_FALSE(outcome.claims) << what;
    ServiceTest::expectError(outcome.error, code, location, responseCode, what);
  }

  // Atomic because the listener need not run on the test's thread.
  std::atomic<int> untrusted_{0};
};

// Sends one signed and one unsigned request and looks at both ends: what the caller gets back, and
// what the service recorded about envelope, headers and passcode.
TEST_F(Envelope, TheServiceDecodesAndVerifiesBothEnvelopes) {
  // The service's plain answer, not that of the request types' handlers.
  script({{"match", "get_device_info"}, {"runHandler", false}});
  script({{"match", "provision"}, {"runHandler", false}});
  const Outcome signedOutcome = send({{"request_type", "get_device_info"}, {"x", "1"}});
  ASSERT_TRUE(signedOutcome.claims) << signedOutcome.error->description();
  EXPECT_FALSE(signedOutcome.error);
  // Objects of ordered_json are equal only if their keys also come in the same order, so this and
  // the header comparison below check the order as well as the values.
  EXPECT_EQ(*signedOutcome.claims,
            (Json{{"response_status", 0}, {"request_type", "get_device_info"}}));
  // The completion runs on the thread of this name, not on the one that queued the request.
  EXPECT_EQ(signedOutcome.thread, "URLSession");

  // The false turns signing off for the request alone; the signature of the answer is still
  // checked.
  const Outcome plainOutcome = send({{"request_type", "provision"}, {"y", "2"}}, false);
  ASSERT_TRUE(plainOutcome.claims);

  const Json list = exchanges();
  ASSERT_EQ(list.size(), 2u);
  const Json& first = list[0];
  EXPECT_EQ(first["envelope"], "signed");
  EXPECT_EQ(first["jwsHeader"], (Json{{"typ", "JWT"}, {"alg", "RS256"}}));
  EXPECT_EQ(first["signatureVerified"], true) << first["signatureReason"];
  EXPECT_EQ(first["otpVerified"], true) << first["otpReason"];
  EXPECT_EQ(first["request"]["security_header"]["id"], "device-42");
  EXPECT_EQ(first["request"]["security_header"]["finger_print"], fingerprint_);
  EXPECT_TRUE(first["request"]["meta_header"].is_object());
  EXPECT_EQ(test::LocalService::header(first, "JWT"), "true");
  EXPECT_EQ(test::LocalService::header(first, "Accept-Encoding"), "gzip");
  // No content type and no accept header at all (libcurl's form encoding and "*/*" left out).
  EXPECT_EQ(test::LocalService::header(first, "Content-Type"), std::nullopt);
  EXPECT_EQ(test::LocalService::header(first, "Accept"), std::nullopt);
  EXPECT_EQ(first["envelopeProblems"], Json::array()) << first["envelopeProblems"].dump();

  const Json& second = list[1];
  EXPECT_EQ(second["envelope"], "unsigned");
  EXPECT_EQ(second["envelopeProblems"], Json::array());
  EXPECT_EQ(second["request"]["y"], "2");
  // The security header, with device id, fingerprint and passcode, belongs to the signed envelope
  // alone.
  EXPECT_FALSE(second["request"].contains("security_header"));
  EXPECT_EQ(test::LocalService::header(second, "Accept"), "application/json");
  EXPECT_EQ(test::LocalService::header(second, "JWT"), std::nullopt);
  EXPECT_EQ(logged("Got success response from server URL: "), 2u);
}

TEST_F(Envelope, EveryStatusMapsToItsGeneralCode) {
  // Pairs of the service's status and the general code the caller sees. Statuses without a meaning
  // of their own, such as -99 and 7, fall back to -10010. The text "-33" gives -10017 just as the
  // number does. Status -21 is not listed because it ends in no error at all.
  const std::pair<Json, int64_t> table[] = {
      {-45, -10021}, {-44, -10020}, {-43, -10020}, {-42, -10020}, {-41, -10020},
      {-40, -10020}, {-39, -10020}, {-35, -10020}, {-34, -10020}, {-38, -10019},
      {-37, -10018}, {-36, -10010}, {-33, -10017}, {-32, -10016}, {-31, -10015},
      {-27, -10010}, {-1, -10010},  {-99, -10010}, {7, -10010},   {"-33", -10017},
  };
  // Set beforehand, so that the check after the loop would notice if one of these answers cleared
  // the flag.
  ZLMDefaults::setAppDisabled(1);
  for (const auto& [status, code] : table) {
    script({{"match", "get_device_info"}, {"claims", {{"response_status", status}}}});
    const Outcome outcome = send({{"request_type", "get_device_info"}});
    // The error reports the status as an integer even when the service sent a text: "-33" is
    // expected back as -33.
    const int64_t asNumber =
        status.is_string() ? std::stoll(status.get<std::string>()) : status.get<int64_t>();
    expectError(outcome, code, -20011, asNumber, status.dump());
    // The underlying error names the request by its type number, so that a failure can be traced
    // to the request that caused it.
    EXPECT_EQ(outcome.error->underlying->userInfo.value("requestType", Json()),
              ZLMErrorBuilder::getRequestTypeNumberForName("get_device_info"));
  }
  // -27 on a request type outside the app-disabled rule neither sets nor clears the flag.
  EXPECT_EQ(ZLMDefaults::isAppDisabled(), Json(1));
  EXPECT_TRUE(isPaired());
  EXPECT_EQ(untrusted_.load(), 0);
}

TEST_F(Envelope, Status21UnpairsTheDeviceOnEveryRequestType) {
  // Seven types in all: the six with the app-disabled rule and one outside it, to show that
  // unpairing does not depend on that list.
  std::vector<std::string> types(std::begin(kSixTypes), std::end(kSixTypes));
  types.push_back("get_device_info");
  const auto keyBefore = storedServiceKey();
  int expectedNotices = 0;
  for (const auto& type : types) {
    // The round before left the device unpaired, without psid and private key, so each type needs
    // a new pairing to lose.
    pair();
    // The status as a text counts by its integer value.
    script({{"match", type},
            {"claims", {{"response_status", type == "provision" ? Json("-21") : Json(-21)}}}});
    // "provision" goes out unsigned, so the rule is seen with both envelopes.
    const Outcome outcome = send({{"request_type", type}}, type != "provision");
    EXPECT_FALSE(outcome.claims) << type;
    EXPECT_FALSE(outcome.error) << type;
    // One notice per answer: the count must be 1 after the first type and 7 after the last. A
    // doubled notice would fail at once.
    EXPECT_EQ(untrusted_.load(), ++expectedNotices) << type;
    EXPECT_FALSE(isPaired()) << type;
    EXPECT_EQ(Store::getPsid(), std::nullopt) << type;
    EXPECT_EQ(ZLMSecurity::getPrivateKeyRef(), std::nullopt) << type;
  }
  // The service key and the fingerprint outlive a deactivation.
  EXPECT_EQ(storedServiceKey(), keyBefore);
  EXPECT_EQ(Store::getDeviceFP(), fingerprint_);
  EXPECT_EQ(logged("Device was unpaired from server"), types.size());
}

TEST_F(Envelope, Status27DisablesTheAppForSixRequestTypesOnly) {
  for (const char* type : kSixTypes) {
    // Cleared first, so that the flag seen after the answer was set by this request type and not
    // left from an earlier one.
    ZLMDefaults::removeAppDisabled();
    script({{"match", type}, {"status", -27}});
    expectError(send({{"request_type", type}}), -10002, -20009, -27, type);
    EXPECT_EQ(ZLMDefaults::isAppDisabled(), Json(1)) << type;
    // The next success of the same request type enables the app again.
    script({{"match", type}, {"runHandler", false}});
    ASSERT_TRUE(send({{"request_type", type}}).claims) << type;
    EXPECT_EQ(ZLMDefaults::isAppDisabled(), std::nullopt) << type;
  }
  // One disabling and one enabling for each of the six types; a repeated log line would break the
  // count.
  EXPECT_EQ(logged("App is disabled"), 6u);
  EXPECT_EQ(logged("App disabled removed"), 6u);

  // The last round of the loop left the flag absent, so its absence afterwards shows that -27 on
  // this type did not set it. The caller gets the general -10010 instead of -10002.
  script({{"match", "get_api_token"}, {"status", -27}});
  expectError(send({{"request_type", "get_api_token"}}), -10010, -20011, -27, "get_api_token");
  EXPECT_EQ(ZLMDefaults::isAppDisabled(), std::nullopt);
}

TEST_F(Envelope, ForgedAnswersAreRefused) {
  for (const char* fault : {"otherSigner", "algNone", "algHS256", "fiveParts"}) {
    script({{"match", "get_device_info"}, {"fault", fault}});
    // Every fault ends in the same code and location, with no response code, because no status is
    // taken from an answer that fails its check.
    expectError(send({{"request_type", "get_device_info"}}), -10006, -20012, std::nullopt, fault);
  }
  // The caller may skip the check: then another signer's answer is taken.
  script({{"match", "get_device_info"}, {"fault", "otherSigner"}});
  const Outcome skipped = send({{"request_type", "get_device_info"}}, true, true);
  ASSERT_TRUE(skipped.claims);
  EXPECT_EQ(skipped.claims->at("request_type"), "get_device_info");
}

TEST_F(Envelope, TheTransportShapeOfAGoodAnswerDoesNotMatter) {
  // Success is decided by the claims of the signed answer and not by the HTTP status, so a 500
  // that carries status 0 still succeeds.
  script({{"match", "get_device_info"}, {"httpStatus", 500}});
  const Outcome failed = send({{"request_type", "get_device_info"}});
  ASSERT_TRUE(failed.claims);
  EXPECT_EQ(failed.claims->at("response_status"), 0);

  script({{"match", "get_device_info"},
          {"gzip", true},
          {"claims", {{"big", std::string(5000, 'z')}}}});
  const Outcome zipped = send({{"request_type", "get_device_info"}});
  ASSERT_TRUE(zipped.claims);
  EXPECT_EQ(zipped.claims->at("big"), std::string(5000, 'z'));
  // Makes sure that the service really compressed the answer; without this the test would also
  // pass on a plain body.
  EXPECT_EQ(exchanges().back()["answer"]["gzip"], true);
}

TEST_F(Envelope, AnswersThatAreNoTokenOrHaveNoStatusNumberFail) {
  // A success of "provision" would clear this flag, so the check after the loops tells whether any
  // of these answers was mistaken for one.
  ZLMDefaults::setAppDisabled(1);
  script({{"match", "provision"}, {"fault", "empty"}});
  // An empty body has a code and location of its own, apart from those of a body that is present
  // but unreadable.
  expectError(send({{"request_type", "provision"}}), -10011, -20010, std::nullopt, "empty");
  // A token whose claims nest 100,000 levels deep cannot be read either.
  const std::string deep =
      test::cliBase64Url(R"({"typ":"JWT","alg":"RS256"})") + "." +
      test::cliBase64Url(R"({"response_status":0,"x":)" + test::nestedJson() + "}") + ".c2ln";
  // Where the signature is checked, such a body fails the check; where the caller skips it, it
  // is still no success.
  for (const Json& unreadable : {Json{{"fault", "notToken"}}, Json{{"rawBody", deep}}}) {
    // The same body fails at two different places: with the check on, as a bad signature (-10006,
    // -20012); with it skipped, when the claims are read (-10010, -20010).
    for (const bool ignore : {false, true}) {
      Json entry = unreadable;
      entry["match"] = "provision";
      script(entry);
      const std::string what = unreadable.contains("fault") ? "not a token" : "nested too deep";
      expectError(send({{"request_type", "provision"}}, true, ignore), ignore ? -10010 : -10006,
                  ignore ? -20010 : -20012, std::nullopt, what);
    }
  }
  // Values that a lenient conversion could turn into 0, which means success: 0.5 cut to an integer
  // is 0, and "0x10" read as decimal stops at the x and also gives 0. They must count as no status
  // at all, hence the missing response code.
  for (const Json& status : {Json("abc"), Json(""), Json(nullptr), Json(true), Json(0.5),
                             Json::array({0}), Json("0x10")}) {
    script({{"match", "provision"}, {"claims", {{"response_status", status}}}});
    expectError(send({{"request_type", "provision"}}), -10010, -20011, std::nullopt, status.dump());
  }
  // None of them counted as a success of "provision".
  EXPECT_EQ(ZLMDefaults::isAppDisabled(), Json(1));
  // A transport failure arrives as it is.
  script({{"match", "provision"}, {"fault", "drop"}});
  const Outcome dropped = send({{"request_type", "provision"}});
  ASSERT_TRUE(dropped.error);
  // The transport's own domain reaches the caller, not wrapped in an error of the library.
  EXPECT_EQ(dropped.error->domain, "NSURLErrorDomain");
  EXPECT_EQ(logged("Error in response: "), 1u);
}

TEST_F(Envelope, AnAnswerThatFailsItsCheckChangesNothing) {
  ZLMDefaults::setAppDisabled(1);
  const auto keyBefore = storedServiceKey();
  const int64_t counterBefore = counter();
  // A well-formed public key that is not the one the service signs with, so storing it by mistake
  // would show as a change.
  const std::string otherKey = service_->deployment().pinsUS.primary;
  const std::string newCounter = std::to_string(counterBefore + 1000);

  struct Case {
    const char* name;
    Json claims;
    const char* type;
  };
  // Each answer would change a stored value if it were applied. "provision" carries the success
  // because a success of that type clears the app-disabled flag, and the flag was set above to
  // make that visible.
  const Case cases[] = {
      {"unpaired", {{"response_status", -21}}, "get_device_info"},
      {"app disabled", {{"response_status", -27}}, "provision"},
      {"success of a six type", {{"response_status", 0}}, "provision"},
      {"new key", {{"response_status", 0}, {"public_key", otherKey}}, "get_device_info"},
      {"new counter",
       {{"response_status", 0}, {"otp_counter", encryptForDevice(newCounter)}},
       "get_device_info"},
  };
  for (const auto& c : cases) {
    script({{"match", c.type}, {"fault", "otherSigner"}, {"claims", c.claims}});
    expectError(send({{"request_type", c.type}}), -10006, -20012, std::nullopt, c.name);
  }
  EXPECT_TRUE(isPaired());
  EXPECT_EQ(untrusted_.load(), 0);
  EXPECT_EQ(ZLMDefaults::isAppDisabled(), Json(1));
  EXPECT_EQ(storedServiceKey(), keyBefore);
  // Each signed request took one passcode; the answers moved nothing.
  EXPECT_EQ(counter(), counterBefore + 5);
}

TEST_F(Envelope, AnUncheckedKeyNeverReplacesThatOfAPairedDevice) {
  const auto keyBefore = storedServiceKey();
  const std::string otherKey = service_->deployment().pinsUS.primary;
  const auto otherBits = ZLMSecurity::iOSPublicKeyWithB64(otherKey);
  ASSERT_TRUE(otherBits);

  script({{"match", "verify_activation_code"},
          {"runHandler", false},
          {"claims", {{"public_key", otherKey}}}});
  // Sent unsigned and with the signature check skipped, the way an answer arrives before the
  // device holds a service key. The request itself succeeds; just the key it brings is ignored.
  ASSERT_TRUE(send({{"request_type", "verify_activation_code"}}, false, true).claims);
  EXPECT_EQ(storedServiceKey(), keyBefore);

  // A malformed key changes nothing either.
  script({{"match", "verify_activation_code"},
          {"runHandler", false},
          {"claims", {{"public_key", "bm90IGEga2V5"}}}});
  ASSERT_TRUE(send({{"request_type", "verify_activation_code"}}, false, true).claims);
  EXPECT_EQ(storedServiceKey(), keyBefore);

  // While pairing (not yet paired), the unchecked answer brings the key.
  ZLMDefaults::removeUDActivated();
  // The same script as at the start of the test. The activation mark is the one thing that
  // differs, so that mark decides whether an unchecked key is taken.
  script({{"match", "verify_activation_code"},
          {"runHandler", false},
          {"claims", {{"public_key", otherKey}}}});
  ASSERT_TRUE(send({{"request_type", "verify_activation_code"}}, false, true).claims);
  EXPECT_EQ(storedServiceKey(), *otherBits);
}

TEST_F(Envelope, ACheckedAnswerReplacesTheKeyAfterItsCheck) {
  const std::string otherKey = service_->deployment().pinsUS.primary;
  script({{"match", "get_device_info"}, {"claims", {{"public_key", otherKey}}}});
  // This answer passes under the key stored so far, and its new key takes effect afterwards.
  // Checking it under the key it brings would fail, since the service did not sign with that one.
  ASSERT_TRUE(send({{"request_type", "get_device_info"}}).claims);
  EXPECT_EQ(storedServiceKey(), ZLMSecurity::iOSPublicKeyWithB64(otherKey));
  // The service still signs with its own key, which is no longer the stored one.
  expectError(send({{"request_type", "get_device_info"}}), -10006, -20012, std::nullopt, "after");
}

TEST_F(Envelope, WithoutAnyServiceKeyASuccessCannotBeChecked) {
  ZLMSecKeyWrapper().removePeerPublicKey(ZLMSecurity::kKCPublicKey);
  expectError(send({{"request_type", "get_device_info"}}), -10000, -20013, std::nullopt, "no key");
  // The missing key is reported before the token is looked at: with a key stored, the same body
  // would give -10006 and -20012.
  script({{"match", "get_device_info"}, {"fault", "notToken"}});
  expectError(send({{"request_type", "get_device_info"}}), -10000, -20013, std::nullopt,
              "no key, no token");
  // An answer that brings a key must verify under it before that key is kept.
  script({{"match", "get_device_info"},
          {"claims", {{"public_key", service_->deployment().pinsUS.primary}}}});
  expectError(send({{"request_type", "get_device_info"}}), -10006, -20012, std::nullopt, "foreign");
  // The key that failed to verify its own answer was not stored, not even for a moment that
  // outlasts the exchange.
  EXPECT_EQ(storedServiceKey(), std::vector<uint8_t>{});
  // Now the answer brings the key it was signed with, so it verifies under that key, which is then
  // kept.
  script({{"match", "get_device_info"}, {"claims", {{"public_key", service_->serviceKey()}}}});
  ASSERT_TRUE(send({{"request_type", "get_device_info"}}).claims);
  EXPECT_EQ(storedServiceKey(), ZLMSecurity::iOSPublicKeyWithB64(service_->serviceKey()));
  // Removed again so that the copy in the standard defaults is the only place left to find a key.
  ZLMSecKeyWrapper().removePeerPublicKey(ZLMSecurity::kKCPublicKey);
  // The host's fallback copy (Base64 key bits in its standard defaults) serves, and is stored.
  const auto bits = ZLMSecurity::iOSPublicKeyWithB64(service_->serviceKey());
  ASSERT_TRUE(bits);
  env_.env().userDefaults()->standard()->setObject("publicKey", ZLMBase64::base64forData(*bits));
  ASSERT_TRUE(send({{"request_type", "get_device_info"}}).claims);
  EXPECT_EQ(storedServiceKey(), *bits);
}

TEST_F(Envelope, TheCounterMovesOnlyFromACheckedAnswerWithAValidCounter) {
  const int64_t start = counter();
  const std::string good = std::to_string(start + 500);
  // 72057594037927936 is 2^56, one more than the largest counter allowed. The valid value comes
  // last because it moves the counter by hundreds, while the refused ones leave it to rise by one
  // per request.
  const std::pair<std::string, bool> cases[] = {
      {"abc", false}, {"-5", false},  {"72057594037927936", false},
      {"", false},    {" 12", false}, {good, true},
  };
  int64_t expected = start;
  for (const auto& [text, applies] : cases) {
    script({{"match", "get_device_info"}, {"claims", {{"otp_counter", encryptForDevice(text)}}}});
    // A counter that cannot be used does not fail the request; the claims still arrive and the
    // value is passed over.
    ASSERT_TRUE(send({{"request_type", "get_device_info"}}).claims) << text;
    // From a start of 100, the five refused values lead to 105 through the passcodes alone. The
    // valid 600 then replaces the counter as it is, so 600 is expected and not 601.
    expected = applies ? std::stoll(text) : expected + 1;  // otherwise the request's own passcode
    EXPECT_EQ(counter(), expected) << text;
  }
  // The largest counter is taken.
  script({{"match", "get_device_info"},
          {"claims", {{"otp_counter", encryptForDevice("72057594037927935")}}}});
  // Sent unsigned, which takes no passcode, but with its answer still checked, so the value may be
  // applied.
  ASSERT_TRUE(send({{"request_type", "get_device_info"}}, false).claims);
  EXPECT_EQ(counter(), 72057594037927935);
  // An unchecked answer never moves it.
  script({{"match", "get_device_info"}, {"claims", {{"otp_counter", encryptForDevice("42")}}}});
  // Unsigned again, so the request does not move the counter itself and any change would have to
  // come from the unchecked answer.
  ASSERT_TRUE(send({{"request_type", "get_device_info"}}, false, true).claims);
  EXPECT_EQ(counter(), 72057594037927935);
}

TEST_F(Envelope, TheNextRequestIsBuiltOnlyAfterTheAnswerWasApplied) {
  const int64_t start = counter();
  // Far enough from start to tell the orders apart. With a start of 100 the first passcode uses
  // 101, the answer sets 105 and the second uses 106; a second request built too early would use
  // 102.
  const int64_t moved = start + 5;
  script({{"match", "get_device_info"},
          {"delayMs", 200},
          {"claims", {{"otp_counter", encryptForDevice(std::to_string(moved))}}}});
  // Both queued before the first answer arrives.
  auto first = std::make_shared<std::promise<void>>();
  auto second = std::make_shared<std::promise<void>>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto& manager = ZLMCommunicationManager::sharedInstance();
  manager.connectServerWithDict(std::make_shared<Json>(Json{{"request_type", "get_device_info"}}),
                                true, false, [first, calls](auto claims, auto) {
                                  EXPECT_TRUE(claims);
                                  calls->fetch_add(1);
                                  first->set_value();
                                });
  manager.connectServerWithDict(std::make_shared<Json>(Json{{"request_type", "get_api_token"}}),
                                true, false, [second, calls](auto claims, auto) {
                                  EXPECT_TRUE(claims);
                                  calls->fetch_add(1);
                                  second->set_value();
                                });
  ASSERT_EQ(first->get_future().wait_for(45s), std::future_status::ready);
  ASSERT_EQ(second->get_future().wait_for(45s), std::future_status::ready);
  // Comes before the count, so that a completion still on its way can be counted as well.
  drain();
  EXPECT_EQ(calls->load(), 2);
  const Json list = exchanges();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["otpCounter"], start + 1);
  // The second passcode follows the counter that the first answer set.
  EXPECT_EQ(list[1]["otpCounter"], moved + 1) << list[1]["otpReason"];
  EXPECT_EQ(list[1]["otpVerified"], true);
}

TEST_F(Envelope, SecretsNeverReachTheLog) {
  // The first three go out in the request and the last three come back in the answer. One on each
  // side is nested, so a filter that looked only at the top level would be caught.
  const std::vector<std::string> canaries = {"act-canary-11111", "token-canary-222",
                                             "sid-canary-333",   "encsid-canary-44",
                                             "answer-sid-55555", "answer-token-666"};
  script({{"match", "validate_authentication_token"},
          {"runHandler", false},
          {"claims",
           {{"enc_sid", canaries[3]},
            {"deep", Json::array({{{"sid", canaries[4]}}})},
            {"authentication_token", canaries[5]}}}});
  const Outcome outcome = send({{"request_type", "validate_authentication_token"},
                                {"activation_code", canaries[0]},
                                {"authentication_token", canaries[1]},
                                {"nested", {{"sid", canaries[2]}}}});
  ASSERT_TRUE(outcome.claims);
  // The caller still gets every claim.
  EXPECT_EQ(outcome.claims->at("enc_sid"), canaries[3]);
  const Json list = exchanges();
  ASSERT_EQ(list.size(), 1u);
  // The passcode is new for each request, so it cannot be a fixed text like the others; it is
  // taken from what the service received.
  const std::string otp = list[0]["request"]["security_header"]["otp"].get<std::string>();
  const auto records = test::readLogRecords(env_.logFolder());
  // Both kinds of record must exist, or the search below would pass simply because nothing about
  // the exchange was logged.
  ASSERT_GT(logged("filterred JSON: "), 0u);
  ASSERT_GT(logged("Got success response from server URL: "), 0u);
  for (const auto& record : records) {
    for (const auto& secret : canaries) EXPECT_EQ(record.find(secret), std::string::npos) << record;
    EXPECT_EQ(record.find(otp), std::string::npos) << record;
    EXPECT_EQ(record.find(kPsid), std::string::npos) << record;
  }
}

}  // namespace
}  // namespace zlm
