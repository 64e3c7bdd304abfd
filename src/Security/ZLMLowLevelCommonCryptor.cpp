#include "Security/ZLMLowLevelCommonCryptor.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <mutex>

#include "Security/ZLMCommonCryptoError.h"

namespace zlm {

namespace {

struct CipherName {
  const char* name;
  bool legacy;  // only the legacy provider has it
};

// Indexed by cipherIndex(); each ECB entry follows its CBC twin.
constexpr std::array<CipherName, 13> kCipherNames = {{
    {"AES-128-CBC", false},
    {"AES-128-ECB", false},
    {"AES-192-CBC", false},
    {"AES-192-ECB", false},
    {"AES-256-CBC", false},
    {"AES-256-ECB", false},
    {"DES-CBC", true},
    {"DES-ECB", true},
    {"DES-EDE3-CBC", false},
    {"DES-EDE3-ECB", false},
    {"CAST5-CBC", true},
    {"CAST5-ECB", true},
    {"RC4", true},
}};

// Fetching is slow and the logger encrypts every record, so each cipher is fetched once per
// process. A failed fetch stays failed: providers do not appear later.
const EVP_CIPHER* cachedCipher(size_t index) {
  struct Cache {
    std::array<std::once_flag, kCipherNames.size()> once;
    std::array<openssl::EvpCipherPtr, kCipherNames.size()> ciphers;
  };
  // Never destroyed, like the library context the legacy ciphers come from.
  static Cache* const cache = new Cache();
  std::call_once(cache->once[index], [index] {
    const CipherName& entry = kCipherNames[index];
    OSSL_LIB_CTX* context = nullptr;  // the process-wide default context
    if (entry.legacy) {
      context = openssl::legacyLibraryContext();
      if (!context) return;
    }
    cache->ciphers[index].reset(EVP_CIPHER_fetch(context, entry.name, nullptr));
    if (!cache->ciphers[index]) openssl::drainErrorQueue();
  });
  return cache->ciphers[index].get();
}

// Which cipher serves `algorithm` with a key of `keyLength` bytes, or none when the algorithm
// is unknown. `*keyLengthOk` tells whether the algorithm takes that key length.
std::optional<size_t> cipherIndex(uint32_t algorithm, size_t keyLength, bool ecb,
                                  bool* keyLengthOk) {
  const size_t mode = ecb ? 1 : 0;
  *keyLengthOk = true;
  switch (algorithm) {
    case kCCAlgorithmAES:
      if (keyLength == 16) return 0 + mode;
      if (keyLength == 24) return 2 + mode;
      if (keyLength == 32) return 4 + mode;
      *keyLengthOk = false;
      return 0;
    case kCCAlgorithmDES:
      *keyLengthOk = keyLength == 8;
      return 6 + mode;
    case kCCAlgorithm3DES:
      *keyLengthOk = keyLength == 24;
      return 8 + mode;
    case kCCAlgorithmCAST:
      *keyLengthOk = keyLength >= 5 && keyLength <= 16;
      return 10 + mode;
    case kCCAlgorithmRC4:
      // OpenSSL would accept an empty RC4 key and then read past it.
      *keyLengthOk = keyLength >= 1 && keyLength <= 512;
      return 12;
    default:
      return std::nullopt;
  }
}

template <class T>
T fail(int32_t* status, int32_t code) {
  if (status) *status = code;
  return T{};
}

}  // namespace

ZLMLowLevelCommonCryptor::Cryptor ZLMLowLevelCommonCryptor::createCryptor(
    uint32_t operation, uint32_t algorithm, uint32_t options, const SecretBytes* key,
    const SecretBytes* iv, int32_t* status) {
  using Step = ZLMCommonCryptoError::CryptorStep;
  bool keyLengthOk = false;
  const std::optional<size_t> index = cipherIndex(algorithm, key ? key->size() : 0,
                                                  (options & kCCOptionECBMode) != 0, &keyLengthOk);
  if (!index) return fail<Cryptor>(status, kCCUnimplemented);
  if (!key || !keyLengthOk) return fail<Cryptor>(status, kCCParamError);

  const EVP_CIPHER* cipher = cachedCipher(*index);
  if (!cipher)
    return fail<Cryptor>(status, ZLMCommonCryptoError::statusForOpenSSLFailure(Step::kFetch));

  Cryptor cryptor(EVP_CIPHER_CTX_new());
  if (!cryptor) {
    openssl::drainErrorQueue();
    return fail<Cryptor>(status, kCCMemoryFailure);
  }
  const int encrypt = operation == kCCEncrypt ? 1 : 0;
  // The vector is taken at exactly the cipher's block size, whatever length the caller brought
  // it to, so a short one never lets the cipher read past its end.
  std::array<uint8_t, EVP_MAX_IV_LENGTH> ivBytes{};
  const int ivLength = EVP_CIPHER_get_iv_length(cipher);
  if (iv && ivLength > 0) {
    std::copy_n(iv->begin(), std::min(iv->size(), static_cast<size_t>(ivLength)), ivBytes.begin());
  }
  // A cipher of variable key length learns the length before the key; the others take cipher,
  // key and vector in one step, which sets the context up once instead of twice.
  const bool variableKey = algorithm == kCCAlgorithmCAST || algorithm == kCCAlgorithmRC4;
  if (EVP_CipherInit_ex2(cryptor.get(), cipher, variableKey ? nullptr : key->data(),
                         ivLength > 0 ? ivBytes.data() : nullptr, encrypt, nullptr) != 1)
    return fail<Cryptor>(status, ZLMCommonCryptoError::statusForOpenSSLFailure(Step::kCreate));
  if (variableKey &&
      (EVP_CIPHER_CTX_set_key_length(cryptor.get(), static_cast<int>(key->size())) != 1 ||
       EVP_CipherInit_ex2(cryptor.get(), nullptr, key->data(),
                          ivLength > 0 ? ivBytes.data() : nullptr, encrypt, nullptr) != 1))
    return fail<Cryptor>(status, ZLMCommonCryptoError::statusForOpenSSLFailure(Step::kCreate));
  // A context pads from its set-up on; only turning padding off needs a call (a parameter
  // look-up inside OpenSSL).
  if ((options & kCCOptionPKCS7Padding) == 0) EVP_CIPHER_CTX_set_padding(cryptor.get(), 0);
  return cryptor;
}

std::optional<std::vector<uint8_t>> ZLMLowLevelCommonCryptor::_runCryptor(
    EVP_CIPHER_CTX* cryptor, const std::vector<uint8_t>& data, int32_t* status) {
  if (!cryptor) return fail<std::optional<std::vector<uint8_t>>>(status, kCCParamError);
  // Output never exceeds the input plus one block of padding.
  const size_t blockSize = static_cast<size_t>(std::max(EVP_CIPHER_CTX_get_block_size(cryptor), 1));
  std::vector<uint8_t> out(data.size() + blockSize);
  const std::optional<size_t> written =
      runCryptorInto(cryptor, data.data(), data.size(), out.data(), status);
  if (!written) return std::nullopt;
  out.resize(*written);
  return out;
}

std::optional<size_t> ZLMLowLevelCommonCryptor::runCryptorInto(EVP_CIPHER_CTX* cryptor,
                                                               const uint8_t* data, size_t size,
                                                               uint8_t* out, int32_t* status) {
  using Step = ZLMCommonCryptoError::CryptorStep;
  using Output = std::optional<size_t>;
  if (!cryptor) return fail<Output>(status, kCCParamError);
  const size_t capacity =
      size + static_cast<size_t>(std::max(EVP_CIPHER_CTX_get_block_size(cryptor), 1));
  size_t written = 0;
  auto failRun = [&](Step step) {
    OPENSSL_cleanse(out, capacity);
    return fail<Output>(status, ZLMCommonCryptoError::statusForOpenSSLFailure(step));
  };

  // One logical update over all the data; OpenSSL counts in int, so very large input goes in
  // chunks, which gives the same output.
  constexpr size_t kChunk = INT_MAX / 2;
  size_t offset = 0;
  do {
    const size_t chunk = std::min(kChunk, size - offset);
    int produced = 0;
    if (EVP_CipherUpdate(cryptor, out + written, &produced, data + offset,
                         static_cast<int>(chunk)) != 1)
      return failRun(Step::kUpdate);
    written += static_cast<size_t>(produced);
    offset += chunk;
  } while (offset < size);

  int finalLength = 0;
  if (EVP_CipherFinal_ex(cryptor, out + written, &finalLength) != 1) return failRun(Step::kFinal);
  written += static_cast<size_t>(finalLength);
  if (status) *status = kCCSuccess;
  return written;
}

bool ZLMLowLevelCommonCryptor::restartCryptor(EVP_CIPHER_CTX* cryptor) {
  if (!cryptor) return false;
  const std::array<uint8_t, EVP_MAX_IV_LENGTH> zeroIv{};
  // No cipher and no key: the context keeps both and only takes the vector and a clean state.
  if (EVP_CipherInit_ex2(cryptor, nullptr, nullptr,
                         EVP_CIPHER_CTX_get_iv_length(cryptor) > 0 ? zeroIv.data() : nullptr, -1,
                         nullptr) != 1) {
    openssl::drainErrorQueue();
    return false;
  }
  return true;
}

}  // namespace zlm
