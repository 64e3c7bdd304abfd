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
  std::vector<uint8_t> keyBytes = ZLMBase64::dataWithBase64EncodedString(key);
  keyBytes.reserve(32);  // the fix-up below then never leaves a moved copy behind
  ZLMCommonCryptor::FixKeyLengths(kCCAlgorithmAES, keyBytes, nullptr);
  struct Wipe {
    std::vector<uint8_t>& bytes;
    ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.capacity()); }
  } wipe{keyBytes};

  if (data.size() < kBlock) return std::nullopt;
  const std::vector<uint8_t> iv(data.begin(), data.begin() + kBlock);
  const std::vector<uint8_t> ciphertext(data.begin() + kBlock, data.end());

  int32_t status = kCCSuccess;
  std::optional<std::vector<uint8_t>> plaintext;
  if (const auto cryptor = ZLMLowLevelCommonCryptor::createCryptor(
          kCCDecrypt, kCCAlgorithmAES, kCCOptionPKCS7Padding, &keyBytes, &iv, &status)) {
    plaintext = ZLMLowLevelCommonCryptor::_runCryptor(cryptor.get(), ciphertext, &status);
  }
  if (!plaintext) {
    ZLM_LOG(ZLMLogLevelVerbose, "ZLMAESCryptor", "", fmt::format("AES Decrypt: FAIL {}", status));
    return std::nullopt;
  }
  return plaintext;
}

}  // namespace zlm
