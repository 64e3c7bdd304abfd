#include "Security/ZLMSecurity.h"

#include <algorithm>

#include "Security/ZLMAESCrypt.h"
#include "zelmor/platform/Environment.h"

namespace zlm {

namespace {

std::string encryptWithDevicePassword(std::string_view plaintext) {
  const std::optional<SecretBytes> password = ZLMSecurity::getLogsSecKey();
  return password ? ZLMAESCrypt::encrypt(plaintext, *password)
                  : ZLMAESCrypt::encrypt(plaintext, std::nullopt);
}

std::optional<std::string> decryptWithDevicePassword(const std::string& base64) {
  const std::optional<SecretBytes> password = ZLMSecurity::getLogsSecKey();
  return password ? ZLMAESCrypt::decrypt(base64, *password)
                  : ZLMAESCrypt::decrypt(base64, std::nullopt);
}

}  // namespace

std::string ZLMSecurity::aesEncryptLogs(std::string_view plaintext) {
  return encryptWithDevicePassword(plaintext);
}

std::optional<std::string> ZLMSecurity::aesDecryptLogs(const std::string& line) {
  return decryptWithDevicePassword(line);
}

std::string ZLMSecurity::aesEncryptOrg(std::string_view plaintext) {
  return encryptWithDevicePassword(plaintext);
}

std::optional<std::string> ZLMSecurity::aesDecryptOrg(const std::string& ciphertext) {
  return decryptWithDevicePassword(ciphertext);
}

std::optional<SecretBytes> ZLMSecurity::getLogsSecKey() {
  auto& environment = platform::Environment::shared();
  const std::optional<std::string> vendorId = environment.device()->identifierForVendor();
  const auto bundle = environment.sharedHostBundle();
  const std::optional<std::string>& bundleId = bundle->identifier;
  if (!vendorId || !bundleId) return std::nullopt;
  // Built in place in a wiping buffer: the same bytes as obfuscate(vendorId + bundleId, word).
  SecretBytes password(vendorId->size() + bundleId->size());
  std::copy(vendorId->begin(), vendorId->end(), password.begin());
  std::copy(bundleId->begin(), bundleId->end(), password.begin() + vendorId->size());
  const auto deployment = environment.sharedDeployment();
  const std::string& word = deployment->logPasswordWord;
  // The word's bytes in turn, starting over after its last (a division per byte would cost
  // more than the rest of the password).
  for (size_t i = 0, w = 0; !word.empty() && i < password.size(); ++i) {
    password[i] = static_cast<uint8_t>(password[i] ^ static_cast<uint8_t>(word[w]));
    if (++w == word.size()) w = 0;
  }
  return password;
}

// Applying the same key twice gives the text back: 'A' (0x41) with key "k" (0x6B) gives 0x2A, and
// 0x2A with 0x6B gives 0x41. The loop in getLogsSecKey must follow the same rule.
std::string ZLMSecurity::obfuscate(const std::string& text, const std::string& key) {
  std::string out = text;
  if (key.empty()) return out;
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ key[i % key.size()]);
  return out;
}

}  // namespace zlm
