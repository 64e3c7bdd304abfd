/*
 * Splits the initialization vector off the front of the data, decrypts the rest in one pass and
 * logs the status when that fails.
 */
#include "Security/ZLMAESCryptor.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "Categories/ZLMBase64.h"
#include "Other/ZLMLogger.h"
#include "Security/ZLMCommonCryptoError.h"
#include "Security/ZLMCommonCryptor.h"
#include "Security/ZLMLowLevelCommonCryptor.h"

namespace zlm {

std::optional<std::vector<uint8_t>> ZLMAESCryptor::decryptAES(const std::vector<uint8_t>& data,
                                                              const std::string& key) {
  constexpr size_t kBlock = 16;
  std::vector<uint8_t> decoded = ZLMBase64::dataWithBase64EncodedString(key);
  SecretBytes keyBytes(decoded);
  // The decoded key also sits in a plain vector, which would release its memory without clearing
  // it.
  detail::wipeBytes(decoded.data(), decoded.size());
  // The null argument keeps the vector out of the fix-up: a 20-byte key grows to 24 bytes while
  // the vector stays at 16.
  ZLMCommonCryptor::FixKeyLengths(kCCAlgorithmAES, keyBytes, nullptr);

  if (data.size() < kBlock) return std::nullopt;
  const SecretBytes iv(data.data(), kBlock);
  const std::vector<uint8_t> ciphertext(data.begin() + kBlock, data.end());

  int32_t status = kCCSuccess;
  std::optional<std::vector<uint8_t>> plaintext;
  if (const auto cryptor = ZLMLowLevelCommonCryptor::createCryptor(
          kCCDecrypt, kCCAlgorithmAES, kCCOptionPKCS7Padding, &keyBytes, &iv, &status)) {
    plaintext = ZLMLowLevelCommonCryptor::_runCryptor(cryptor.get(), ciphertext, &status);
  }
  // A failed creation and a failed run both leave the plaintext empty, so this check covers the
  // two.
  if (!plaintext) {
    ZLM_LOG(ZLMLogLevelVerbose, "ZLMAESCryptor", "", fmt::format("AES Decrypt: FAIL {}", status));
    return std::nullopt;
  }
  return plaintext;
}

}  // namespace zlm
