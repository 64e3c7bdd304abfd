// The request envelopes byte for byte, and the RS256 token wrappers against the openssl CLI and
// tokens that Python writes with python3-cryptography.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Communication/ZLMCommunicationManager.h"
#include "Security/ZLMSecKeyWrapper.h"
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
using Bytes = std::vector<uint8_t>;
using Json = nlohmann::ordered_json;

// Sends requests through the real communication manager into a transport that refuses to connect,
// and then inspects what was handed to it. The device key is made by openssl and placed in the
// fake keychain, so the same key can sign on the command line for comparison.
class Jwt : public ::testing::Test {
 protected:
  void SetUp() override {
    Deployment deployment = test::exampleDeployment();
    deployment.seedM = 5;
    deployment.seedB = 2;
    deployment.seedD = 10;
    env_.env().setDeployment(deployment);
    transport_ = std::make_shared<test::ScriptedTransport>();  // "cannot connect"
    env_.env().setTransport(transport_);

    devicePem_ = env_.dir.path() / "device.pem";
    run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + quoted(devicePem_) +
        " 2>/dev/null");
    // The -traditional option rewrites the key as a bare PKCS#1 structure, the form in which the
    // keychain entry is stored here.
    const std::string der =
        run("openssl rsa -in " + quoted(devicePem_) + " -traditional -outform DER 2>/dev/null");
    // The key must be stored under this tag, because the code under test looks the device key up
    // itself. A failed insert is fatal in SetUp, so the test body doesn't run without a key.
    const std::string tag = ZLMSecurity::kPrivateKeyTag;
    ASSERT_EQ(
        env_.keychain->addKey(Bytes(tag.begin(), tag.end()),
                              {platform::KeyClass::kPrivate, Bytes(der.begin(), der.end())},
                              platform::Accessibility::kAfterFirstUnlockThisDeviceOnly, nullptr),
        platform::kKeychainSuccess);
  }

  // Sends one request and waits for its completion.
  platform::HttpRequest send(const std::shared_ptr<Json>& request, bool sign) {
    std::promise<void> done;
    ZLMCommunicationManager::sharedInstance().connectServerWithDict(
        request, sign, false, [&](auto claims, auto error) {
          // The transport's refusal arrives as error -1004 without claims. That is the expected
          // end of each exchange here, since the tests look at the outgoing request.
          EXPECT_FALSE(claims);
          EXPECT_TRUE(error && error->code == -1004);
          done.set_value();
        });
    EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    // The transport keeps all its requests, and the last one belongs to this call. The empty case
    // returns a blank request, since back() on an empty vector is undefined and the EXPECT above
    // doesn't stop the function.
    const auto requests = transport_->requests();
    EXPECT_FALSE(requests.empty());
    return requests.empty() ? platform::HttpRequest{} : requests.back();
  }

  // The RS256 signature that openssl makes over `input` with the device key, base64url.
  std::string cliSignature(const std::string& input) {
    // RS256 uses PKCS#1 v1.5 padding, which has no random part, so the same key and input give the
    // same bytes. That is why tests can compare whole signatures instead of verifying them.
    return cliBase64Url(run("openssl dgst -sha256 -sign " + quoted(devicePem_), input));
  }

  std::vector<std::string> logRecords() { return test::readLogRecords(env_.logFolder()); }

  test::TestEnvironment env_;
  std::shared_ptr<test::ScriptedTransport> transport_;
  std::filesystem::path devicePem_;
};

const std::string kHeaderPart =
    "eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzI1NiJ9";  // {"typ":"JWT","alg":"RS256"}

TEST_F(Jwt, TheUnsignedEnvelopeIsTheRequestUnderBody) {
  // Confirms the constant with an independent encoder before other expectations build on it.
  ASSERT_EQ(cliBase64Url(R"({"typ":"JWT","alg":"RS256"})"), kHeaderPart);
  // The keys are out of alphabetical order to show that their order survives, and the escaped
  // letter must leave as its two UTF-8 bytes, C3 A9.
  auto request = std::make_shared<Json>(Json::parse(
      R"({"request_type":"verify_activation_code","activation_code":"1234567890123","z":"1","a":"\u00e9"})"));
  const auto http = send(request, false);

  EXPECT_EQ(http.method, "POST");
  // A 13-character code starting with 1 names EU.
  EXPECT_EQ(http.url, "https://eu.example.test/zelmor/phone_access");
  EXPECT_EQ(http.timeout, 30s);
  EXPECT_EQ(http.headers, (platform::HttpHeaders{{"Content-Type", "application/json"},
                                                 {"Accept", "application/json"},
                                                 {"Accept-Encoding", "gzip"}}));
  // No app ID yet, so the meta header is empty; keys keep the caller's order.
  EXPECT_EQ(http.body,
            "{\"body\":{\"request_type\":\"verify_activation_code\",\"activation_code\":"
            "\"1234567890123\",\"z\":\"1\",\"a\":\"\xC3\xA9\",\"meta_header\":{}}}");
  // The manager adds its headers to the caller's own object, so the request can be inspected after
  // sending.
  EXPECT_EQ(request->at("meta_header"), Json::object());
  EXPECT_FALSE(request->contains("security_header"));

  // The activation code never reaches a log record.
  const auto records = logRecords();
  // Proves first that the request was logged at all; otherwise the search for the code below would
  // pass on an empty log.
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
    return r.find("filterred JSON") != std::string::npos;
  }));
  for (const auto& record : records) EXPECT_EQ(record.find("1234567890123"), std::string::npos);
}

TEST_F(Jwt, TheSignedEnvelopeIsAnRs256TokenOfTheRequest) {
  auto request =
      std::make_shared<Json>(Json::parse(R"({"request_type":"get_device_info","b":"2","a":"1"})"));
  const auto http = send(request, true);
  // With no activation code in the request, the US host is used.
  EXPECT_EQ(http.url, "https://us.example.test/zelmor/phone_access");
  EXPECT_EQ(http.timeout, 30s);
  EXPECT_EQ(http.headers, (platform::HttpHeaders{{"JWT", "true"}, {"Accept-Encoding", "gzip"}}));

  // No psid, so no passcode and no security header.
  const std::string input =
      kHeaderPart + "." +
      cliBase64Url(R"({"request_type":"get_device_info","b":"2","a":"1","meta_header":{}})");
  // The signature covers the header and payload parts with the dot between them, exactly as sent.
  EXPECT_EQ(http.body, input + "." + cliSignature(input));
  const auto records = logRecords();
  // A missing security header is logged, and the request still goes out.
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
    return r.find("securityHeader is missing") != std::string::npos;
  }));
}

TEST_F(Jwt, TheSecurityHeaderTravelsButItsPasscodeIsNeverLogged) {
  // Both values must be set before sending, because the security header is made during the send.
  // Without a psid there would be none, as the test above shows.
  ZLMSecurityHeaderManagement::setPsid("psid-for-the-test-0123456789");
  ZLMSecurityHeaderManagement::setDeviceID("device-7");
  // One secret sits in an object inside an array, so masking in the log has to reach nested values
  // too.
  auto request = std::make_shared<Json>(Json::parse(
      R"({"request_type":"test_otp","otp":"246810","sid":"s1","nested":[{"enc_sid":"s2"}]})"));
  const auto http = send(request, true);
  ASSERT_TRUE(request->contains("security_header"));
  const Json header = request->at("security_header");
  ASSERT_TRUE(header.contains("otp"));
  const std::string otp = header.at("otp").get<std::string>();
  // The passcode can't be predicted here, so its length is checked and its value is read back from
  // the request.
  EXPECT_EQ(otp.size(), 8u);

  // The body is the token of the request as it stands now, security header included.
  const std::string input = kHeaderPart + "." + cliBase64Url(request->dump());
  EXPECT_EQ(http.body, input + "." + cliSignature(input));
  const size_t dot = http.body.find('.');
  // Takes the text between the first and the last dot, which is the payload of a three-part token.
  std::string payload = http.body.substr(dot + 1, http.body.rfind('.') - dot - 1);
  // Tokens omit the base64 padding but the decoder wants it. A length of 4k+2 gets two signs and
  // 4k+3 gets one; the outer modulo turns 4 into 0 when the length already fits.
  payload.append((4 - payload.size() % 4) % 4, '=');
  const std::string claims = run("basenc --base64url -d", payload);
  // Position 0 means the claims begin with the caller's own entries, in the caller's order and
  // unmasked: masking applies to the log, not to what is sent.
  EXPECT_EQ(claims.find(R"({"request_type":"test_otp","otp":"246810","sid":"s1",)"), 0u) << claims;
  EXPECT_NE(claims.find(R"("security_header":{"id":"device-7","otp":")" + otp), std::string::npos);

  for (const auto& record : logRecords()) {
    // The short values are searched with their quotes, so that "s1" can't match by chance inside
    // other text. For the psid a leading piece is enough, which also catches a shortened copy.
    for (const std::string& secret : {otp, std::string("246810"), std::string("psid-for-the-test"),
                                      std::string("\"s1\""), std::string("\"s2\"")}) {
      EXPECT_EQ(record.find(secret), std::string::npos) << record;
    }
  }
}

TEST_F(Jwt, WithoutADeviceKeyTheSignedRequestGoesOutEmpty) {
  // Removes the key that SetUp stored, so signing has nothing to work with.
  ZLMSecurity::deleteKeyPair();
  EXPECT_EQ(ZLMCommunicationManager::jwtEncode(Json{{"a", "b"}}), std::nullopt);
  const auto http = send(std::make_shared<Json>(Json{{"request_type", "get_api_token"}}), true);
  // A failed signature doesn't stop the send: the body is empty while the headers still announce a
  // token.
  EXPECT_EQ(http.body, "");
  EXPECT_EQ(http.headers, (platform::HttpHeaders{{"JWT", "true"}, {"Accept-Encoding", "gzip"}}));
  // This method reports failure through a fixed text rather than an empty result, so callers must
  // compare against it.
  EXPECT_EQ(ZLMCommunicationManager::sharedInstance().getSignatureForData(Bytes{1, 2, 3}),
            "invalid_signature");
}

// Unlike the token parts, this signature is standard base64 on a single line, with padding, hence
// base64 -w0 rather than the base64url helper.
TEST_F(Jwt, TheDeviceSignatureIsOpensslsSignature) {
  const std::string data = "mheader sheader digest";
  EXPECT_EQ(ZLMCommunicationManager::sharedInstance().getSignatureForData(
                Bytes(data.begin(), data.end())),
            run("openssl dgst -sha256 -sign " + quoted(devicePem_) + " | base64 -w0", data));
}

// Tokens that Python writes over the same claims: the good one and the forgeries a verifier
// must refuse.
class Tokens : public Jwt {
 protected:
  // The base SetUp comes first because it creates the device key and environment. Two further key
  // pairs follow: one for the service, whose public half does the verifying, and one for a foreign
  // signer.
  void SetUp() override {
    Jwt::SetUp();
    servicePem_ = env_.dir.path() / "service.pem";
    otherPem_ = env_.dir.path() / "other.pem";
    for (const auto& pem : {servicePem_, otherPem_}) {
      run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + quoted(pem) +
          " 2>/dev/null");
    }
    // Extracts the bare PKCS#1 public key, without the algorithm wrapper that openssl would
    // otherwise add.
    const std::string bits = run("openssl rsa -in " + quoted(servicePem_) +
                                 " -RSAPublicKey_out -outform DER 2>/dev/null");
    serviceKey_ = {platform::KeyClass::kPublic, Bytes(bits.begin(), bits.end())};
    // The script prints one token per line, and the tests pick them by position, so the order of
    // the print calls must not change: 0 is good, 1 lacks "typ", 2 to 7 are forgeries, and 8 has a
    // valid signature over claims that are an array.
    const std::string script = R"(
import base64, hashlib, hmac, json, sys
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
def b64(data): return base64.urlsafe_b64encode(data).rstrip(b"=").decode()
def part(value): return b64(json.dumps(value, separators=(",", ":")).encode())
def load(path): return serialization.load_pem_private_key(open(path, "rb").read(), None)
def rs256(key, header, claims):
    head = part(header) + "." + part(claims)
    return head + "." + b64(key.sign(head.encode(), padding.PKCS1v15(), hashes.SHA256()))
service, other = load(sys.argv[1]), load(sys.argv[2])
claims = {"response_status": 0, "request_type": "get_device_info", "n": None}
rs = {"typ": "JWT", "alg": "RS256"}
spki = service.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)
hs_head = part({"typ": "JWT", "alg": "HS256"}) + "." + part(claims)
print(rs256(service, rs, claims))
print(rs256(service, {"alg": "RS256"}, claims))
print(part({"typ": "JWT", "alg": "none"}) + "." + part(claims) + ".")
print(hs_head + "." + b64(hmac.new(base64.b64encode(spki), hs_head.encode(), hashlib.sha256).digest()))
print(rs256(service, rs, claims) + "." + b64(b"{}") + "." + b64(b"extra"))
print(rs256(other, rs, claims))
print(rs256(service, {"typ": "JWT", "alg": "RS512"}, claims))
print(rs256(service, {"typ": "JWT", "alg": ["RS256"]}, claims))
print(part(rs) + "." + b64(b"[1,2]") + "." + b64(service.sign((part(rs) + "." + b64(b"[1,2]")).encode(), padding.PKCS1v15(), hashes.SHA256())))
)";
    const auto file = test::writeFile(env_.dir.path(), "tokens.py", script);
    std::istringstream lines(run("/usr/bin/python3 " + quoted(file) + " " + quoted(servicePem_) +
                                 " " + quoted(otherPem_)));
    for (std::string line; std::getline(lines, line);) tokens_.push_back(line);
    // A script that fails prints fewer lines, and stopping here keeps the tests from indexing past
    // the end.
    ASSERT_EQ(tokens_.size(), 9u);
  }

  const std::string& good() const { return tokens_[0]; }

  std::filesystem::path servicePem_, otherPem_;
  platform::KeyRef serviceKey_;
  std::vector<std::string> tokens_;
};

TEST_F(Tokens, VerificationAcceptsRs256ByTheKeyAndNothingElse) {
  EXPECT_TRUE(ZLMCommunicationManager::jwtVerfiyPayload(tokens_[0], serviceKey_));
  EXPECT_TRUE(ZLMCommunicationManager::jwtVerfiyPayload(tokens_[1], serviceKey_));  // no "typ"
  const char* refused[] = {"alg none",       "HS256 keyed with the key text",
                           "five parts",     "another signer",
                           "alg RS512",      "alg not a text",
                           "claims an array"};
  // Token i is described by refused[i - 2], so the list must follow the script's order. The RS512
  // token is really signed with SHA-256 by the right key, so the algorithm name alone has to get
  // it refused.
  for (size_t i = 2; i < tokens_.size(); ++i) {
    EXPECT_FALSE(ZLMCommunicationManager::jwtVerfiyPayload(tokens_[i], serviceKey_))
        << refused[i - 2];
  }
  // An empty key must lead to refusal, even for the good token.
  EXPECT_FALSE(
      ZLMCommunicationManager::jwtVerfiyPayload(good(), {platform::KeyClass::kPublic, {}}));
}

// The last character is the hard case. A 2048-bit signature is 256 bytes, which takes 342
// characters or 2052 bits, so four bits are spare. Flipping one of them leaves the decoded bytes
// unchanged in a lenient decoder; refusing it requires a strict one.
TEST_F(Tokens, EverySingleBitFlipAndEveryTruncationIsRefused) {
  const std::string token = good();
  for (size_t i = 0; i < token.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string changed = token;
      changed[i] = static_cast<char>(changed[i] ^ (1 << bit));
      ASSERT_FALSE(ZLMCommunicationManager::jwtVerfiyPayload(changed, serviceKey_))
          << "byte " << i << " bit " << bit;
    }
  }
  // Runs from the empty text to one character short, including the cut right after the second dot,
  // where the signature is empty.
  for (size_t length = 0; length < token.size(); ++length) {
    ASSERT_FALSE(ZLMCommunicationManager::jwtVerfiyPayload(token.substr(0, length), serviceKey_))
        << length;
  }
}

TEST_F(Tokens, DecodingWithoutVerificationNeedsThreePartsOfJson) {
  const auto decoded = ZLMCommunicationManager::jwtDecodeWithoutVerification(good());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->dump(),
            R"({"header":{"typ":"JWT","alg":"RS256"},"payload":{"response_status":0,)"
            R"("request_type":"get_device_info","n":null}})");
  // No check of any kind: another signer, alg none and five parts all decode.
  for (const size_t i : {2u, 4u, 5u}) {
    EXPECT_TRUE(ZLMCommunicationManager::jwtDecodeWithoutVerification(tokens_[i])) << i;
  }
  const size_t dot = good().find('.');
  // In turn: empty text, text without dots, two parts only, a bad header, a bad payload, claims
  // that are an array, and a payload with base64 padding, which tokens don't carry.
  for (const std::string& bad :
       {std::string(), std::string("this is not a token"), good().substr(0, good().rfind('.')),
        "W10." + good().substr(dot + 1), good().substr(0, dot) + ".W10." + "c2ln", tokens_[8],
        good().substr(0, dot) + ".e30=.c2ln"}) {
    EXPECT_EQ(ZLMCommunicationManager::jwtDecodeWithoutVerification(bad), std::nullopt) << bad;
  }
  const auto records = logRecords();
  // Seven inputs were refused above and each should leave an error record. The bound is a minimum,
  // so further error records do no harm.
  EXPECT_GE(std::count_if(
                records.begin(), records.end(),
                [](const auto& r) { return r.find("log_level=\"ERROR\"") != std::string::npos; }),
            7);
}

TEST_F(Tokens, DecodeJwtVerifiesWithTheStoredServiceKey) {
  // Without a stored key nothing can be verified, so even the good token is refused.
  EXPECT_EQ(ZLMCommunicationManager::decodeJwt(good()), std::nullopt);  // no key stored
  // decodeJwt takes no key argument; it finds the service key under this keychain name, so the
  // same token passes from here on.
  ZLMSecurity::storeKeyInKeychain(
      std::vector<uint8_t>(serviceKey_.der.begin(), serviceKey_.der.end()),
      ZLMSecurity::kKCPublicKey);
  const auto decoded = ZLMCommunicationManager::decodeJwt(good());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->at("payload").at("request_type"), "get_device_info");
  // The unverified decoder accepts this same token in the test above, so the refusal here comes
  // from the signature check.
  EXPECT_EQ(ZLMCommunicationManager::decodeJwt(tokens_[5]), std::nullopt);  // another signer
}

}  // namespace
}  // namespace zlm
