// Input of sizes and shapes that the fuzzers never reach: every JSON reader of outside input
// gets a value nested 100,000 levels deep (which overflows a stack in anything that recurses
// once per level), a text of several megabytes, and megabytes of noise; every other decoder
// gets megabytes. Each reader is driven through the path that outside input takes, and what it
// hands back is checked: the deep value and the noise are refused whole, the long text arrives
// whole. Under ASan and UBSan this is also the proof that nothing overruns on the way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Categories/ZLMBase64.h"
#include "Categories/ZLMBase64Additions.h"
#include "Categories/ZLMJsonParser.h"
#include "Categories/ZLMUtf8.h"
#include "Communication/ZLMCommunicationManager.h"
#include "Communication/ZLMOnboardingFlow.h"
#include "Helpers/ZLMPushManager.h"
#include "JWE/JWEBase64Url.h"
#include "JWE/RSAWrapper.h"
#include "Other/ZLMLogFiles.h"
#include "Other/ZLMLogger.h"
#include "Other/ZLMOrganization.h"
#include "Security/ZLMBriskKeychain.h"
#include "Security/ZLMGenerateOtpModel.h"
#include "Security/ZLMSecurity.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "Utilities/ZLMDefaults.h"
#include "support/ScriptedTransport.h"
#include "support/TestEnvironment.h"
#include "support/TrackedTransport.h"
#include "zelmor/Deployment.h"
#include "zelmor/Zelmor.h"
#include "zelmor/ZelmorDelegate.h"
#include "zelmor/platform/Application.h"
#include "zelmor/platform/Environment.h"
#include "zelmor/platform/Network.h"
#include "zelmor/platform/UserDefaults.h"

namespace zlm {
namespace {

using Json = nlohmann::ordered_json;
using Store = ZLMSecurityHeaderManagement;

constexpr size_t kMegabytes = 4 << 20;

// Letters, so that the text is valid wherever a text may stand.
std::string longText(size_t size = kMegabytes) {
  std::string text(size, 'a');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// Bytes of every value, the same in every run.
std::string noise(size_t size = kMegabytes) {
  std::string bytes(size, '\0');
  uint32_t state = 0x2545F491;
  for (char& b : bytes) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<char>(state >> 24);
  }
  return bytes;
}

std::string quotedText(const std::string& text) {
  return "\"" + text + "\"";
}

std::string token(const std::string& claims) {
  return JWEBase64Url::encode(std::string_view(R"({"typ":"JWT","alg":"RS256"})")) + "." +
         JWEBase64Url::encode(std::string_view(claims)) + ".c2ln";
}

template <typename T>
T await(std::future<T>& future) {
  // A completion that never comes fails the test rather than hanging it.
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "a completion never came";
    return T{};
  }
  return future.get();
}

// A JSON reader of outside input: `document` puts a JSON value (as text) where the reader hands
// it back, and `read` feeds a whole input through the library, giving what arrived there, or
// nothing when the input was refused.
struct JsonReader {
  const char* name;
  std::function<std::string(const std::string& value)> document;
  std::function<std::optional<Json>(const std::string& input)> read;
};

class HostileInput : public ::testing::Test {
 protected:
  HostileInput() {
    env_.env().setDeployment(test::exampleDeployment());
    env_.env().setReachability(std::make_shared<platform::FixedReachability>());
    env_.env().setTransport(transport_);
    env_.env().setUserDefaults(
        std::make_shared<platform::FileUserDefaultsProvider>(env_.roots().appContainer));
  }

  // An exchange whose answer is `body`, its signature check skipped.
  std::optional<Json> answer(const std::string& body) {
    transport_->script(test::ScriptedTransport::body(body));
    auto done = std::make_shared<std::promise<std::optional<Json>>>();
    auto claims = done->get_future();
    ZLMCommunicationManager::sharedInstance().connectServerWithDict(
        std::make_shared<Json>(Json{{"request_type", "get_device_info"}}), false, true,
        [done](std::optional<Json> claims, std::optional<Error>) {
          done->set_value(std::move(claims));
        });
    const auto result = await(claims);
    EXPECT_TRUE(transport_->waitUntilAnswered());
    return result;
  }

  std::optional<Json> heartbeat(const std::string& body) {
    transport_->script(test::ScriptedTransport::body(body));
    auto done = std::make_shared<std::promise<std::optional<Json>>>();
    auto beat = done->get_future();
    ZLMCommunicationManager::sharedInstance().pingServerForRequestType(
        "get_device_info", 0, [done](Json answer, bool success) {
          done->set_value(success ? std::optional<Json>(std::move(answer)) : std::nullopt);
        });
    const auto result = await(beat);
    EXPECT_TRUE(transport_->waitUntilAnswered());
    return result;
  }

  // The activation code that a server payload leaves, when it was taken.
  static std::optional<Json> serverPayload(const std::string& payload) {
    Zelmor::sharedInstance().setActivationCode(std::nullopt);
    auto done = std::make_shared<std::promise<bool>>();
    auto taken = done->get_future();
    Zelmor::setServerPayload(payload,
                             [done](int64_t, std::optional<Json>, std::optional<Error> error) {
                               done->set_value(!error);
                             });
    if (!await(taken)) return std::nullopt;
    const auto code = Zelmor::sharedInstance().activationCode();
    return code ? std::optional<Json>(*code) : std::nullopt;
  }

  // What a user-defaults file holds under "x", read by a provider that starts on it.
  std::optional<Json> userDefaultsFile(const std::string& file) {
    const auto folder = env_.roots().appContainer / "Library" / "Preferences";
    std::filesystem::create_directories(folder);
    test::writeFile(folder, "%standard.json", file);
    return platform::FileUserDefaultsProvider(env_.roots().appContainer)
        .standard()
        ->objectForKey("x");
  }

  // The account id of the one organisation record that the stored set holds.
  static std::optional<Json> organisationItem(const std::string& itemText) {
    EXPECT_TRUE(ZLMBriskKeychain::saveValue(itemText, Store::kOrganizations));
    const ZLMOrganization::Map loaded = ZLMOrganization::loadDataCenterObjectsWithKey("");
    if (loaded.size() != 1) return std::nullopt;
    return Json(loaded.begin()->second.accountId());
  }

  static std::string organisationDocument(const std::string& accountId) {
    const std::string archive = R"({"accountId":)" + accountId + R"(,"validateDevicePosture":1})";
    const std::string record = ZLMSecurity::aesEncryptOrg(
        ZLMBase64::base64forData(std::vector<uint8_t>(archive.begin(), archive.end())));
    const std::string document = Json{{"org", record}}.dump();
    return ZLMBase64::base64forData(std::vector<uint8_t>(document.begin(), document.end()));
  }

  std::vector<JsonReader> jsonReaders() {
    return {
        {"service answer",
         [](const std::string& x) { return token(R"({"response_status":0,"x":)" + x + "}"); },
         [this](const std::string& input) -> std::optional<Json> {
           const auto claims = answer(input);
           if (!claims) return std::nullopt;
           return claims->at("x");
         }},
        {"heartbeat answer",
         [](const std::string& x) { return R"({"body":{"timestamp":1,"x":)" + x + "}}"; },
         [this](const std::string& input) -> std::optional<Json> {
           const auto beat = heartbeat(input);
           if (!beat) return std::nullopt;
           return beat->at("body").at("x");
         }},
        {"server payload",
         [](const std::string& x) {
           return token(R"({"pairingStatus":0,"activationCode":)" + x + "}");
         },
         [](const std::string& input) { return serverPayload(input); }},
        {"push payload",
         [](const std::string& x) { return R"({"msg_type":"auth","x":)" + x + "}"; },
         [](const std::string& input) -> std::optional<Json> {
           const Json userInfo = {{"aps", Json::object()}, {"zelmorsdk", input}};
           const auto payload = ZLMPushManager::pushPayloadOf(userInfo);
           EXPECT_EQ(Zelmor::isRemoteNotificationFromZelmor(userInfo), payload.has_value());
           if (!payload) return std::nullopt;
           return payload->at("x");
         }},
        {"user-defaults file",
         [](const std::string& x) { return R"({"ZLMactivated":"ZLMactivated","x":)" + x + "}"; },
         [this](const std::string& input) { return userDefaultsFile(input); }},
        {"deployment",
         [](const std::string& x) {
           return R"({"baseUrlUS":"https://us.example","sdkVersion":)" + x + "}";
         },
         [](const std::string& input) -> std::optional<Json> {
           const auto read = Deployment::fromJson(input);
           if (!read.value) return std::nullopt;
           return Json(read.value->sdkVersion);
         }},
        {"organisation record", [](const std::string& x) { return organisationDocument(x); },
         [](const std::string& input) { return organisationItem(input); }},
    };
  }

  test::TestEnvironment env_;
  std::shared_ptr<test::ScriptedTransport> transport_ = std::make_shared<test::ScriptedTransport>();
};

TEST_F(HostileInput, EveryJsonReaderRefusesDeepNestingAndNoiseAndTakesLongTextsWhole) {
  const std::string text = longText();
  for (const JsonReader& reader : jsonReaders()) {
    SCOPED_TRACE(reader.name);
    EXPECT_TRUE(reader.read(reader.document(test::nestedJson())) == std::nullopt);
    EXPECT_TRUE(reader.read(reader.document(R"({"a":)" + test::nestedJson() + "}")) ==
                std::nullopt);
    EXPECT_TRUE(reader.read(noise()) == std::nullopt);
    EXPECT_TRUE(reader.read(reader.document(quotedText(text))) == Json(text));
  }
}

// What the host hands in built rather than as text: each entry measures the value and refuses
// one nested 100,000 levels deep before anything copies, prints or walks it, also when the rest
// of it would be acted on, and completes as for a notification that holds nothing of the
// library's. On the test's thread and on one whose small stack any recursion would overflow.
TEST_F(HostileInput, EveryNotificationEntryRefusesADeepUserInfoUnread) {
  ZLMDefaults::setUDActivated(Store::kActivatedValue);  // paired: every push would be acted on
  struct Notification {
    const char* name;
    Json aps;
    Json payload;
  };
  const Notification notifications[] = {
      {"auth", {{"alert", "Sign in?"}}, {{"msg_type", "auth"}, {"session_id", "s-auth"}}},
      {"silent", {{"content-available", 1}}, {{"msg_type", "verify"}, {"session_id", "s-verify"}}},
      {"cancel", Json::object(), {{"msg_type", "cancel_auth_default"}, {"session_id", "s-cancel"}}},
      {"onboard",
       Json::object(),
       {{"msg_type", "onboard"}, {"session_id", "s-onboard"}, {"sid", "psid-canary"}}},
  };
  const auto deepBeside = [](const Notification& n) {
    Json userInfo = Json::object();
    userInfo["aps"] = n.aps;
    userInfo["zelmorsdk"] = n.payload.dump();
    userInfo["deep"] = test::nestedValue();  // moved in last: a copy would recurse
    return userInfo;
  };
  // How often each entry completed, for each notification: counted outside the entries and held
  // by the completions themselves, so that a second call that a queue runs after the entry
  // returned is counted too, never written through a reference gone out of scope.
  std::map<std::string, std::shared_ptr<std::atomic<int>>> completions;
  const auto counterOf = [&](const Notification& n, const std::string& entry) {
    auto& count = completions[std::string(n.name) + ", " + entry];
    if (!count) count = std::make_shared<std::atomic<int>>(0);
    return count;
  };
  const auto expectCompleted = [&](int times) {
    EXPECT_EQ(completions.size(), 3 * std::size(notifications));
    for (const auto& [entry, count] : completions) EXPECT_EQ(count->load(), times) << entry;
  };
  const auto entries = [&] {
    for (const Notification& n : notifications) {
      SCOPED_TRACE(n.name);
      const Json userInfo = deepBeside(n);
      EXPECT_FALSE(Zelmor::isRemoteNotificationFromZelmor(userInfo));
      EXPECT_FALSE(ZLMPushManager::pushPayloadOf(userInfo).has_value());

      const auto notified = counterOf(n, "handleRemoteNotification");
      const int before = notified->load();
      Zelmor::handleRemoteNotification(
          userInfo, [notified](int64_t result, std::optional<Json> levels, std::optional<Json> info,
                               std::optional<Error> error) {
            ++*notified;
            EXPECT_EQ(result, ZLMRemoteNotificationResultNone);
            EXPECT_FALSE(levels || info || error);
          });
      EXPECT_EQ(notified->load(), before + 1) << "before handleRemoteNotification returns";
      for (const char* button : {"Authenticate", "Cancel"}) {
        const auto acted = counterOf(n, button);
        const int beforeAction = acted->load();
        Zelmor::handleActionWithIdentifier(button, userInfo, [acted](std::optional<Error> error) {
          ++*acted;
          EXPECT_FALSE(error);
        });
        EXPECT_EQ(acted->load(), beforeAction + 1)
            << button << ", before handleActionWithIdentifier returns";
      }
      EXPECT_EQ(Zelmor::sharedInstance().sessionId(), std::nullopt);
    }
  };
  // Whatever the entries left on a queue runs before the counts are taken again: each completion
  // came once for each time its entry ran, and no more.
  entries();
  test::drainPlatformQueues();
  expectCompleted(1);
  test::runOnSmallStack(entries);
  test::drainPlatformQueues();
  expectCompleted(2);
  EXPECT_TRUE(transport_->requests().empty());
  EXPECT_EQ(Store::getPsid(), std::nullopt);
  EXPECT_EQ(test::countLogRecords(env_.logFolder(),
                                  "didReceiveRemoteNotification userInfo: <nested deeper than 64 "
                                  "levels>"),
            2 * std::size(notifications));
}

// The other values the host hands in built: the objects of the notifications that the library
// observes (never walked: the lifecycle's are not read, the pairing signal's session is looked up),
// the session information it may pass to its own delegate, and the values it stores in a
// user-defaults suite of the library's, where even a value within the reading limit is refused
// once the suite's file would nest beyond it.
TEST_F(HostileInput, TheOtherHostValuesAreRefusedOrLeftUnread) {
  auto delegate = std::make_shared<ZelmorDelegate>();
  std::vector<std::pair<bool, bool>> heard;  // (session information, error)
  delegate->authenticationTokenStatus = [&](std::optional<Json> info, std::optional<Error> error) {
    heard.emplace_back(info.has_value(), error.has_value());
  };
  Zelmor::setZelmorDelegate(delegate);
  const auto defaults = env_.env().userDefaults()->standard();
  defaults->setObject("keep", "kept");

  const auto entries = [&] {
    const auto center = env_.env().notificationCenter();
    for (const char* name : {platform::Application::kDidEnterBackgroundNotification,
                             platform::Application::kWillEnterForegroundNotification,
                             ZLMOnboardingFlow::kPairingPushReceived}) {
      center->post(name, test::nestedValue());
    }
    Zelmor::handleEnteredBackground(test::nestedValue());
    Zelmor::handleWillEnterForeground(test::nestedValue());

    Zelmor::sharedInstance().sendDevAuthTokenStatus(test::nestedValue(),
                                                    Error("NSURLErrorDomain", -1001));

    defaults->setObject("deep", test::nestedValue());
    defaults->setObject("limit", test::nestedValue(ZLMJsonParser::kMaxDepth));
    defaults->setObject("below", test::nestedValue(ZLMJsonParser::kMaxDepth - 1));
    EXPECT_EQ(defaults->objectForKey("deep"), std::nullopt);
    EXPECT_EQ(defaults->objectForKey("limit"), std::nullopt);
    EXPECT_TRUE(defaults->synchronize());
  };
  entries();
  test::runOnSmallStack(entries);
  EXPECT_EQ(heard, (std::vector<std::pair<bool, bool>>(2, {false, true})));
  // Information within the limit reaches the delegate whole, bytes that are no UTF-8 included:
  // only its logged text shows them replaced.
  Zelmor::sharedInstance().sendDevAuthTokenStatus(Json{{"name", "\xff"}}, std::nullopt);
  EXPECT_EQ(heard.back(), std::make_pair(true, false));
  // What a later start of the host reads: the whole suite, the deepest value it may hold too.
  const auto reread = platform::FileUserDefaultsProvider(env_.roots().appContainer).standard();
  EXPECT_EQ(reread->objectForKey("keep"), Json("kept"));
  EXPECT_TRUE(reread->objectForKey("below") ==
              std::optional<Json>(test::nestedValue(ZLMJsonParser::kMaxDepth - 1)));
  EXPECT_EQ(reread->objectForKey("limit"), std::nullopt);
}

TEST_F(HostileInput, TextDecodersTakeMegabytesAndRoundTrip) {
  const std::string bytesText = noise();
  const std::vector<uint8_t> bytes(bytesText.begin(), bytesText.end());

  const std::string base64 = ZLMBase64::base64forData(bytes);
  EXPECT_TRUE(ZLMBase64::strictDataWithBase64EncodedString(base64) == bytes);
  EXPECT_TRUE(ZLMBase64::dataWithBase64EncodedString(base64) == bytes);
  EXPECT_TRUE(ZLMBase64::dataWithBase64EncodedString(
                  ZLMBase64::base64EncodingWithLineLength(bytes, 76)) == bytes);
  EXPECT_EQ(ZLMBase64::strictDataWithBase64EncodedString(base64 + "*"), std::nullopt);
  EXPECT_TRUE(ZLMBase64::dataWithBase64EncodedString(bytesText).size() <= bytes.size());

  const std::string url = JWEBase64Url::encode(bytes);
  EXPECT_TRUE(JWEBase64Url::decode(url) == bytes);
  EXPECT_TRUE(JWEBase64Url::decode(url + "=") == std::nullopt);
  JWEBase64Url::decode(bytesText);

  // Hex: every letter of the long text is two digits either way.
  const std::string text = longText();
  const std::string hex = ZLMBase64Additions::stringToHex(text);
  EXPECT_EQ(hex.size(), 2 * text.size());
  EXPECT_TRUE(ZLMBase64Additions::stringFromHex(hex) == text);
  const std::string fromNoise = ZLMBase64Additions::stringFromHex(bytesText);
  EXPECT_TRUE(ZLMUtf8::isValid(fromNoise) && fromNoise.size() <= bytesText.size());

  // Counter texts: nothing longer than sixteen digits is a counter.
  EXPECT_EQ(ZLMGenerateOtpModel::hexStringToOtpCounter(std::string(kMegabytes, '0')), std::nullopt);
  EXPECT_EQ(ZLMGenerateOtpModel::hexStringToOtpCounter(bytesText), std::nullopt);

  // Public-key texts and RSA blocks of megabytes are refused, not read in part.
  EXPECT_EQ(ZLMSecurity::iOSPublicKeyWithB64(base64), std::nullopt);
  EXPECT_EQ(ZLMSecurity::iOSPublicKeyWithB64(bytesText), std::nullopt);
}

TEST_F(HostileInput, DeviceDecodersTakeMegabytes) {
  ASSERT_TRUE(Store::getDeviceFP());
  ASSERT_TRUE(Store::getSignaturePublicKey());
  const std::string bytesText = noise();
  const std::vector<uint8_t> bytes(bytesText.begin(), bytesText.end());
  const std::string base64 = ZLMBase64::base64forData(bytes);

  // The restriction flag: megabytes of noise unscramble to no text.
  EXPECT_EQ(ZLMSecurity::decryptPushRestrictive(base64), std::nullopt);
  const auto flag = ZLMSecurity::decryptPushRestrictive(bytesText);
  EXPECT_TRUE(!flag || (ZLMUtf8::isValid(*flag) && flag->size() <= bytesText.size()));

  // Raw RSA and the RSA helper take one block, never megabytes.
  EXPECT_EQ(ZLMSecurity::decryptWithPrivateKey(bytes), std::nullopt);
  RSAWrapper wrapper;
  ASSERT_TRUE(wrapper.generateKeyPair(1024, "probe.rsa.private", "probe.rsa.public"));
  EXPECT_EQ(wrapper.decprypt(bytes), std::nullopt);
  EXPECT_EQ(wrapper.decpryptBase64(base64), std::nullopt);
  EXPECT_EQ(wrapper.encrypt(longText()), std::nullopt);

  // A keychain record that anything on the device wrote: a value of megabytes reads back whole
  // from its file, megabytes of noise in its place are damage.
  const std::string text = longText();
  ASSERT_EQ(env_.env().keychain()->addGenericPassword(
                "probe", "probe", SecretBytes(text),
                platform::Accessibility::kAfterFirstUnlockThisDeviceOnly),
            platform::kKeychainSuccess);
  SecretBytes value;
  ASSERT_EQ(platform::FileKeychain(env_.roots().keychainFolder)
                .copyGenericPassword("probe", "probe", &value),
            platform::kKeychainSuccess);
  EXPECT_TRUE(value.view() == text);
  const auto record = env_.roots().keychainFolder / ("p" + test::toHex({'p', 'r', 'o', 'b', 'e'}) +
                                                     "." + test::toHex({'p', 'r', 'o', 'b', 'e'}));
  ASSERT_TRUE(std::filesystem::exists(record));
  test::writeFile(record.parent_path(), record.filename().string(), bytesText);
  EXPECT_EQ(platform::FileKeychain(env_.roots().keychainFolder)
                .copyGenericPassword("probe", "probe", &value),
            platform::kKeychainIO);

  // Log files of megabytes: foreign lines, then one line of megabytes, then a record.
  const auto folder = ZLMLogger::logFolder();
  ZLMLogger::sharedInstance().eraseLogs();
  std::filesystem::create_directories(folder);
  std::string file;
  for (size_t at = 0; at + 64 < bytesText.size(); at += 65) file += bytesText.substr(at, 64) + "\n";
  file += ZLMSecurity::aesEncryptLogs(text) + "\n";
  test::writeFile(folder, ZLMLogFiles::kFileA, file);
  ZLMLogger::sharedInstance().logType(ZLMLogLevelInfo, "", LogSender::current(1, "Probe"),
                                      "probe-marker");
  std::optional<std::vector<uint8_t>> gathered;
  ZLMLogger::getLogsDataWithCompletion(
      [&](std::optional<std::vector<uint8_t>> data) { gathered = std::move(data); });
  ASSERT_TRUE(gathered);
  const std::string upload(gathered->begin(), gathered->end());
  EXPECT_NE(upload.find("\n" + text), std::string::npos);
  EXPECT_NE(upload.find("probe-marker"), std::string::npos);
}

}  // namespace
}  // namespace zlm
