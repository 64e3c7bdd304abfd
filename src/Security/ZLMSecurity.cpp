#include "Security/ZLMSecurity.h"

#include <openssl/crypto.h>

#include "Security/ZLMAESCrypt.h"
#include "zelmor/platform/Environment.h"

namespace zlm {

namespace {

// The password is a secret: wipe it once the call is done with it.
class DevicePassword {
 public:
  DevicePassword() : password_(ZLMSecurity::getLogsSecKey()) {}
  DevicePassword(const DevicePassword&) = delete;
  DevicePassword& operator=(const DevicePassword&) = delete;
  ~DevicePassword() {
    if (password_) OPENSSL_cleanse(password_->data(), password_->size());
  }

  std::string encrypt(const std::string& plaintext) const {
    return password_ ? ZLMAESCrypt::encrypt(plaintext, *password_)
                     : ZLMAESCrypt::encrypt(plaintext, std::nullopt);
  }
  std::optional<std::string> decrypt(const std::string& base64) const {
    return password_ ? ZLMAESCrypt::decrypt(base64, *password_)
                     : ZLMAESCrypt::decrypt(base64, std::nullopt);
  }

 private:
  std::optional<std::string> password_;
};

}  // namespace

std::string ZLMSecurity::aesEncryptLogs(const std::string& plaintext) {
  return DevicePassword().encrypt(plaintext);
}

std::optional<std::string> ZLMSecurity::aesDecryptLogs(const std::string& line) {
  return DevicePassword().decrypt(line);
}

std::string ZLMSecurity::aesEncryptOrg(const std::string& plaintext) {
  return DevicePassword().encrypt(plaintext);
}

std::optional<std::string> ZLMSecurity::aesDecryptOrg(const std::string& ciphertext) {
  return DevicePassword().decrypt(ciphertext);
}

std::optional<std::string> ZLMSecurity::getLogsSecKey() {
  auto& environment = platform::Environment::shared();
  const std::optional<std::string> vendorId = environment.device()->identifierForVendor();
  const std::optional<std::string> bundleId = environment.hostBundle().identifier;
  if (!vendorId || !bundleId) return std::nullopt;
  std::string source = *vendorId + *bundleId;
  std::string password = obfuscate(source, environment.deployment().logPasswordWord);
  OPENSSL_cleanse(source.data(), source.size());
  return password;
}

std::string ZLMSecurity::obfuscate(const std::string& text, const std::string& key) {
  std::string out = text;
  if (key.empty()) return out;
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ key[i % key.size()]);
  return out;
}

}  // namespace zlm
