// Posture configurations and organisation records. A "device_posture_configuration" of an
// answer merges into the stored set; the stored set is read back through each of its layers (the
// keychain text, the archived document, each record's decrypted archive). Whatever is read
// saves and reads back to the same records, and a configuration without an account changes
// nothing.
//
// The first byte picks what the rest is: a configuration (JSON), the keychain item's text, the
// archived document (JSON), or one record's archive (JSON), each wrapped as the store wraps it.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "Categories/ZLMBase64.h"
#include "Other/ZLMOrganization.h"
#include "Security/ZLMBriskKeychain.h"
#include "Security/ZLMRootDetectionActivator.h"
#include "Security/ZLMSecurity.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "support/FuzzHost.h"
#include "zelmor/Zelmor.h"

namespace {

using Json = nlohmann::ordered_json;
using zlm::ZLMOrganization;
using namespace zlm::fuzz;
using Store = zlm::ZLMSecurityHeaderManagement;

enum Mode : uint8_t { kConfiguration, kItemText, kDocument, kRecordArchive, kModes };

std::string base64(const std::string& text) {
  return zlm::ZLMBase64::base64forData(std::vector<uint8_t>(text.begin(), text.end()));
}

void storeItemText(const std::string& text) {
  check(zlm::ZLMBriskKeychain::saveValue(text, Store::kOrganizations),
        "the organisations item was not stored");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzHost& host = FuzzHost::shared();
  FuzzInput input(data, size);
  const auto mode = static_cast<Mode>(input.takeByte() % kModes);
  const std::string text = input.rest();
  host.restore(host.paired());
  auto& activator = zlm::ZLMRootDetectionActivator::sharedInctance();

  if (mode == kConfiguration) {
    check(ZLMOrganization::saveOrganization({{"org-stored", {"org-stored", 1}}}, ""),
          "the stored organisation was not saved");
    const StoredFiles before = host.stored();
    const ZLMOrganization::Map stored = ZLMOrganization::loadDataCenterObjectsWithKey("");
    const Json configuration = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    activator.saveOrganization(configuration);
    const ZLMOrganization::Map after = ZLMOrganization::loadDataCenterObjectsWithKey("");
    const bool hasAccount = configuration.is_object() && configuration.contains("account_id") &&
                            configuration["account_id"].is_string() &&
                            !configuration["account_id"].get<std::string>().empty();
    if (!hasAccount) {
      checkUnchanged(before, "a configuration without an account changed the organisations");
      return 0;
    }
    const std::string account = configuration["account_id"].get<std::string>();
    ZLMOrganization::Map expected = stored;
    check(after.count(account) == 1, "a configuration's organisation was not stored");
    expected.insert_or_assign(account, after.at(account));
    check(after == expected, "a configuration changed other organisations");
    check(activator.getOrgDictionary() == after, "the activator reads other organisations");
    return 0;
  }

  switch (mode) {
    case kItemText:
      storeItemText(text);
      break;
    case kDocument:
      storeItemText(base64(text));
      break;
    default: {
      const Json document = {{"org-fuzz", zlm::ZLMSecurity::aesEncryptOrg(base64(text))}};
      storeItemText(base64(document.dump()));
      break;
    }
  }
  const StoredFiles before = host.stored();
  const ZLMOrganization::Map loaded = ZLMOrganization::loadDataCenterObjectsWithKey("");
  zlm::Zelmor::getValidateDevicePostureStatus();
  checkUnchanged(before, "reading the organisations changed them");
  for (const auto& [account, record] : loaded) {
    check(account == record.accountId() && !account.empty(), "a record is kept under another name");
    Json coder = Json::object();
    record.encodeWithCoder(coder);
    const auto again = ZLMOrganization::initWithCoder(coder);
    check(again == record, "a record does not archive back to itself");
  }
  check(ZLMOrganization::saveOrganization(loaded, ""), "the records read could not be saved");
  check(ZLMOrganization::loadDataCenterObjectsWithKey("") == loaded,
        "the records read do not read back after a save");
  return 0;
}
