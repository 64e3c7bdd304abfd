// The keychain stand-in's record files, which anything on the device can change. A record that
// reads is the one spelling of its item; a damaged one is an error, never a missing item, so no
// read of it creates or replaces anything. Key records whose key bits are damaged reach the
// paths that use the keys (signing, raw decryption, answer checks, the key's export) and are
// refused there.
//
// The first byte picks the mode and the second the item; the rest is the whole record file, or
// the key bits that a well-formed record of the item holds.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "Communication/ZLMCommunicationManager.h"
#include "Helpers/ZLMPushManager.h"
#include "Security/ZLMSecKeyWrapper.h"
#include "Security/ZLMSecurity.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "support/FuzzHost.h"
#include "support/TestEnvironment.h"
#include "zelmor/platform/Environment.h"

namespace {

using namespace zlm::fuzz;
using Store = zlm::ZLMSecurityHeaderManagement;
using zlm::ZLMSecurity;

enum Mode : uint8_t { kPasswordRecord, kKeyRecord, kKeyBits, kModes };

constexpr const char* kPasswordItems[] = {
    Store::kSignaturePublicKey,   Store::kDeviceFP,       Store::kPsid,
    Store::kOTPCounter,           Store::kDeviceID,       Store::kDeviceToken,
    Store::kDataCenterIdentifier, Store::kDeviceActiveKc, Store::kKeepDeviceTrusted,
    Store::kRDActivated,          Store::kTimeStampJB,    Store::kOrganizations,
    Store::kDeviceAnalysis};

struct KeyItem {
  const char* tag;
  bool isPrivate;
};
constexpr KeyItem kKeyItems[] = {{ZLMSecurity::kKCPublicKey, false},
                                 {ZLMSecurity::kPrivateKeyTag, true},
                                 {ZLMSecurity::kPublicKeyTag, false}};

std::string hex(const std::string& bytes) {
  return zlm::test::toHex(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// The record layout of the stand-in, written here from its description.
std::string record(const std::string& identity, const char* accessible, const std::string& data) {
  return R"({"identity":")" + identity + R"(","accessible":")" + accessible + R"(","data":")" +
         hex(data) + R"("})";
}

// Whether `bytes` is one of the spellings of an item of `identity` that holds `value` and asks
// for no confirmation of the user.
bool isSpellingOf(const std::string& bytes, const std::string& identity, const std::string& value) {
  for (const char* accessible :
       {"afterFirstUnlockThisDeviceOnly", "whenPasscodeSetThisDeviceOnly"}) {
    if (bytes == record(identity, accessible, value)) return true;
  }
  return false;
}

std::string passwordIdentity(const std::string& name) {
  return "p" + hex(name) + "." + hex(name);
}

std::string keyIdentity(const KeyItem& item) {
  return "k" + hex(item.tag) + (item.isPrivate ? ".priv" : ".pub");
}

// Every read the library makes of its stored state.
void readEverything() {
  Store::getDeviceFP();
  Store::getPsid();
  Store::getCurrentOTPCounter();
  Store::getDeviceID();
  Store::getDeviceToken();
  Store::getDataCenterIdentifier();
  Store::getDeviceActiveKc();
  Store::getKeepDeviceStateAfterReinstall();
  Store::getRDActivated();
  Store::getTimeStampJB();
  Store::getOrganizations();
  Store::getDeviceAnalysis();
  Store::getSignaturePublicKey();
}

// The paths that use the stored keys.
void useKeys() {
  FuzzHost& host = FuzzHost::shared();
  const std::vector<uint8_t> data = {'s', 'i', 'g', 'n'};
  if (const auto privateKey = ZLMSecurity::getPrivateKeyRef()) {
    if (const auto signature = ZLMSecurity::getSignatureBytes(data, *privateKey)) {
      // Checked apart from the library: by the public half that OpenSSL finds in the key bits.
      const unsigned char* der = privateKey->der.data();
      EVP_PKEY* key =
          d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &der, static_cast<long>(privateKey->der.size()));
      EVP_MD_CTX* context = EVP_MD_CTX_new();
      const bool verifies =
          key != nullptr && context != nullptr &&
          EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
          EVP_DigestVerify(context, signature->data(), signature->size(), data.data(),
                           data.size()) == 1;
      EVP_MD_CTX_free(context);
      EVP_PKEY_free(key);
      check(verifies, "a damaged key gave a signature that does not verify");
    }
    ZLMSecurity::decryptWithPrivateKey(std::vector<uint8_t>(256, 0x01));
  }
  ZLMSecurity::publicKeyString();
  zlm::ZLMCommunicationManager::sharedInstance().getSignatureForData(data);
  const std::string token = host.serviceToken(R"({"response_status":0})");
  const bool passes = zlm::ZLMCommunicationManager::decodeJwt(token).has_value();
  if (passes) {
    // Only the service key itself checks the service's signature.
    const auto stored = zlm::ZLMSecKeyWrapper().getPeerPublicKeyRef(ZLMSecurity::kKCPublicKey);
    check(stored && ZLMSecurity::getX509FormattedPublicKey(std::vector<uint8_t>(
                        stored->der.begin(), stored->der.end())) == host.serviceKeyText(),
          "an answer passed the check of a key that is not the service's");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzHost& host = FuzzHost::shared();
  FuzzInput input(data, size);
  const auto mode = static_cast<Mode>(input.takeByte() % kModes);
  const uint8_t which = input.takeByte();
  const std::string bytes = input.rest();

  StoredFiles files = host.paired();
  std::string identity;
  if (mode == kPasswordRecord) {
    identity = passwordIdentity(kPasswordItems[which % std::size(kPasswordItems)]);
    files["keychain/" + identity] = bytes;
  } else {
    const KeyItem& item = kKeyItems[which % std::size(kKeyItems)];
    identity = keyIdentity(item);
    // Record names that hold more than 200 characters are hashed; a damaged file under such a
    // name reads alike, so only the short ones are written here.
    if (identity.size() > 200) return 0;
    files["keychain/" + identity] =
        mode == kKeyBits ? record(identity, "afterFirstUnlockThisDeviceOnly", bytes) : bytes;
  }
  host.restore(files);

  readEverything();
  checkUnchanged(files, "reading a record changed the stores");
  useKeys();
  checkUnchanged(files, "using a stored key changed the stores");
  // Encrypting to the service key replaces the scratch key item, as it always does.
  zlm::ZLMPushManager::sharedInstance().encryptOTPCounter("0000000000000001", "no_push");

  if (mode == kPasswordRecord) {
    const std::string name = kPasswordItems[which % std::size(kPasswordItems)];
    zlm::SecretBytes value;
    const int32_t status =
        zlm::platform::Environment::shared().keychain()->copyGenericPassword(name, name, &value);
    // An item of user presence asks the host to confirm the user first; this host has no
    // local authentication, so such a read is refused, never served.
    const bool asksPresence =
        bytes.find(R"(","accessControl":"userPresence",)") != std::string::npos;
    check(status == zlm::platform::kKeychainSuccess || status == zlm::platform::kKeychainIO ||
              (asksPresence && status == zlm::platform::kKeychainAuthFailed),
          "a record read as neither an item nor damage");
    if (status == zlm::platform::kKeychainSuccess) {
      const std::string read(value.view());
      check(isSpellingOf(bytes, identity, read),
            "a record read that is not its item's one spelling");
    }
  }
  return 0;
}
