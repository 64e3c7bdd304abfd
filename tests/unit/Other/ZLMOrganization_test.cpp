// The organisations' keychain store: round trips and re-keying, the coder, and what happens to
// the stored set when the keychain refuses a read or the device-bound password is missing or new.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Categories/ZLMBase64.h"
#include "Other/ZLMOrganization.h"
#include "Security/ZLMBriskKeychain.h"
#include "Security/ZLMSecurity.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "support/TestEnvironment.h"

namespace zlm {
namespace {

using Json = nlohmann::ordered_json;
using Map = ZLMOrganization::Map;
using Store = ZLMSecurityHeaderManagement;

constexpr char kVendorId[] = "00000000-0000-4000-8000-000000000000";

class OrganizationStore : public ::testing::Test {
 protected:
  void setVendorId(std::optional<std::string> id) {
    env_.device->setIdentifierForVendor(std::move(id));
  }
  std::vector<std::string> storedKeys() {
    std::vector<std::string> keys;
    const Json stored = Store::getOrganizations().value_or(Json::object());
    for (const auto& [key, value] : stored.items()) keys.push_back(key);
    return keys;
  }

  test::TestEnvironment env_;
};

TEST_F(OrganizationStore, RoundTripsUnderTheRecordsOwnAccountIds) {
  const Map saved{
      {"A", {"A", 1}},
      {"B", {"B", 0}},
      {"K", {"C", 7}},  // saved under another key: found under its own account id
      {"acme.example.com", {"acme.example.com", -1}},
      {"\xC3\xA9quipe", {"\xC3\xA9quipe", 1}},
  };
  ASSERT_TRUE(ZLMOrganization::saveOrganization(saved, "organizations"));

  // The stored set keeps the caller's keys; the records themselves are not readable there.
  EXPECT_EQ(storedKeys(),
            (std::vector<std::string>{"A", "B", "K", "acme.example.com", "\xC3\xA9quipe"}));
  const Json stored = Store::getOrganizations().value_or(Json::object());
  for (const auto& [key, value] : stored.items()) {
    const std::string bytes = test::runCommand("base64 -d", value.get<std::string>());
    EXPECT_EQ(bytes.size() % 16, 0u) << key << ": whole cipher blocks";
    // Cipher bytes, not the record's Base64 text.
    EXPECT_TRUE(std::any_of(bytes.begin(), bytes.end(), [](char c) { return !std::isprint(c); }))
        << key;
  }

  // The key arguments have no effect.
  const Map loaded = ZLMOrganization::loadDataCenterObjectsWithKey("something else");
  const Map expected{
      {"A", {"A", 1}},
      {"B", {"B", 0}},
      {"C", {"C", 7}},
      {"acme.example.com", {"acme.example.com", -1}},
      {"\xC3\xA9quipe", {"\xC3\xA9quipe", 1}},
  };
  EXPECT_EQ(loaded, expected);

  // A save replaces the whole set; an empty map stores an empty set.
  ASSERT_TRUE(ZLMOrganization::saveOrganization({{"B", {"B", 1}}}, "x"));
  EXPECT_EQ(ZLMOrganization::loadDataCenterObjectsWithKey("y"), (Map{{"B", {"B", 1}}}));
  ASSERT_TRUE(ZLMOrganization::saveOrganization({}, "organizations"));
  EXPECT_EQ(Store::getOrganizations(), Json::object());
  EXPECT_TRUE(ZLMOrganization::loadDataCenterObjectsWithKey("organizations").empty());
}

TEST_F(OrganizationStore, TheCoderUsesItsTwoKeysAndRefusesWhatIsNoRecord) {
  Json coder = Json::object();
  ZLMOrganization("acct-9", 1).encodeWithCoder(coder);
  EXPECT_EQ(coder, Json::parse(R"({"accountId":"acct-9","validateDevicePosture":1})"));

  struct Case {
    const char* archive;
    std::optional<ZLMOrganization> record;
  };
  const Case cases[] = {
      {R"({"accountId":"a","validateDevicePosture":1})", ZLMOrganization("a", 1)},
      {R"({"validateDevicePosture":0,"accountId":"a"})", ZLMOrganization("a", 0)},
      {R"({"accountId":"a"})", ZLMOrganization("a", 0)},
      {R"({"accountId":"a","validateDevicePosture":-2147483648})", ZLMOrganization("a", INT32_MIN)},
      {R"({"accountId":"a","validateDevicePosture":2147483648})", std::nullopt},
      {R"({"accountId":"a","validateDevicePosture":"1"})", std::nullopt},
      {R"({"accountId":"a","validateDevicePosture":1.5})", std::nullopt},
      {R"({"accountId":"","validateDevicePosture":1})", std::nullopt},
      {R"({"accountId":7,"validateDevicePosture":1})", std::nullopt},
      {R"({"validateDevicePosture":1})", std::nullopt},
      {R"(["a",1])", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZLMOrganization::initWithCoder(Json::parse(c.archive)), c.record) << c.archive;
  }
}

TEST_F(OrganizationStore, EntriesThatNoLongerDecryptAreLeftOutSilently) {
  ASSERT_TRUE(ZLMOrganization::saveOrganization({{"A", {"A", 1}}}, "organizations"));
  const Json underOldPassword = *Store::getOrganizations();

  // A new identifier for vendor: nothing readable, no error, and the load deletes nothing.
  setVendorId("11111111-1111-4111-8111-111111111111");
  EXPECT_EQ(ZLMOrganization::loadReadableDataCenterObjectsWithKey("organizations"), Map{});
  ASSERT_TRUE(ZLMOrganization::saveOrganization({{"B", {"B", 1}}}, "organizations"));

  // One set holding an entry of each password: only the readable one loads.
  Json mixed = *Store::getOrganizations();
  mixed["A"] = underOldPassword["A"];
  mixed["junk"] = "not a ciphertext";
  mixed["number"] = 5;
  Store::setOrganizations(mixed);
  EXPECT_EQ(ZLMOrganization::loadDataCenterObjectsWithKey("organizations"), (Map{{"B", {"B", 1}}}));
  setVendorId(kVendorId);
  EXPECT_EQ(ZLMOrganization::loadDataCenterObjectsWithKey("organizations"), (Map{{"A", {"A", 1}}}));
}

TEST_F(OrganizationStore, ArchivesNestedTooDeepAreNotRead) {
  const auto base64 = [](const std::string& text) {
    return ZLMBase64::ZLMbase64Encoding({text.begin(), text.end()});
  };
  const auto record = [&](const std::string& archive) {
    return ZLMSecurity::aesEncryptOrg(base64(archive));
  };
  const std::string a = record(R"({"accountId":"A","validateDevicePosture":1})");
  const std::string deepA =
      record(R"({"accountId":"A","validateDevicePosture":1,"x":)" + test::nestedJson() + "}");
  const std::string b = record(R"({"accountId":"B","validateDevicePosture":0})");

  // A record that holds such a value is left out like one that does not decrypt.
  ZLMBriskKeychain::saveValue(base64(R"({"A":")" + deepA + R"(","B":")" + b + R"("})"),
                              Store::kOrganizations);
  EXPECT_EQ(ZLMOrganization::loadDataCenterObjectsWithKey("organizations"), (Map{{"B", {"B", 0}}}));
  // A stored set that holds one reads like one that does not decode: nothing.
  ZLMBriskKeychain::saveValue(base64(R"({"A":")" + a + R"(","deep":)" + test::nestedJson() + "}"),
                              Store::kOrganizations);
  EXPECT_EQ(Store::getOrganizations(), std::nullopt);
  EXPECT_EQ(ZLMOrganization::loadReadableDataCenterObjectsWithKey("organizations"), Map{});
}

TEST_F(OrganizationStore, AFailedEncryptionStoresNothing) {
  ASSERT_TRUE(ZLMOrganization::saveOrganization({{"A", {"A", 1}}}, "organizations"));
  const auto before = Store::getOrganizations();

  // Without an identifier for vendor there is no device-bound password.
  setVendorId(std::nullopt);
  EXPECT_FALSE(ZLMOrganization::archiveOrganizations({{"B", {"B", 1}}}));
  EXPECT_FALSE(ZLMOrganization::saveOrganization({{"A", {"A", 0}}, {"B", {"B", 1}}}, "x"));
  EXPECT_EQ(Store::getOrganizations(), before);

  setVendorId(kVendorId);
  EXPECT_EQ(ZLMOrganization::loadDataCenterObjectsWithKey("organizations"), (Map{{"A", {"A", 1}}}));
}

TEST_F(OrganizationStore, ARefusedReadIsToldApartFromNothingStored) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<Map> readable;  // none: refused
  };
  const Case cases[] = {
      {"nothing stored", [] {}, Map{}},
      {"stored",
       [] {
         ZLMOrganization::saveOrganization({{"A", {"A", 1}}}, "k");
       },
       Map{{"A", {"A", 1}}}},
      {"not an archive",
       [] { ZLMBriskKeychain::saveValue("%%% not base64 %%%", Store::kOrganizations); }, Map{}},
      {"an archive of no object",
       [] { ZLMBriskKeychain::saveValue("WzEsMl0=", Store::kOrganizations); },  // [1,2]
       Map{}},
      {"locked",
       [this] {
         ZLMOrganization::saveOrganization({{"A", {"A", 1}}}, "k");
         env_.keychain->setLocked(true);
       },
       std::nullopt},
      {"locked, nothing stored", [this] { env_.keychain->setLocked(true); }, std::nullopt},
      {"missing entitlement",
       [this] {
         ZLMOrganization::saveOrganization({{"A", {"A", 1}}}, "k");
         env_.keychain->setMissingEntitlement(true);
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.keychain->setLocked(false);
    env_.keychain->setMissingEntitlement(false);
    ZLMBriskKeychain::deleteValueForKey(Store::kOrganizations);
    c.arrange();
    EXPECT_EQ(ZLMOrganization::loadReadableDataCenterObjectsWithKey("k"), c.readable);
    // The plain load never tells: empty in every case that has nothing readable.
    EXPECT_EQ(ZLMOrganization::loadDataCenterObjectsWithKey("k"), c.readable.value_or(Map{}));
  }
  env_.keychain->setLocked(false);
  env_.keychain->setMissingEntitlement(false);
  // The refusals left the stored record alone.
  EXPECT_EQ(ZLMOrganization::loadDataCenterObjectsWithKey("k"), (Map{{"A", {"A", 1}}}));
}

}  // namespace
}  // namespace zlm
