/*
 * Makes an RSA key pair, stores both halves as keychain items, and encrypts or decrypts single
 * PKCS#1 v1.5 blocks with the references it holds. The two key members are filled together at the
 * end of a successful generation, so an instance holds both halves or neither. Encryption reads
 * the public member and decryption the private one, each rebuilding an OpenSSL key from the stored
 * DER on every call. The Base64 methods only convert text around the raw ones. Generation has to
 * succeed before the other operations can give a value.
 */
#include "JWE/RSAWrapper.h"

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "Categories/ZLMBase64.h"
#include "Categories/ZLMUtf8.h"
#include "Platform/ParsedKey.h"
#include "Security/ZLMOpenSSL.h"
#include "zelmor/platform/Environment.h"

namespace zlm {
namespace {

using platform::KeyClass;
using platform::KeyRef;

// The items are readable whenever the device has been unlocked once, with or without a passcode.
constexpr platform::Accessibility kKeyAccessibility =
    platform::Accessibility::kAfterFirstUnlockThisDeviceOnly;
// A multiple of four, so no Base64 group is split across lines: a full line carries 16 groups, or
// 48 bytes.
constexpr size_t kBase64LineLength = 64;

void print(const char* line) {
  platform::Environment::shared().console()->print(line);
}

std::vector<uint8_t> tagBytes(const std::string& tag) {
  return {tag.begin(), tag.end()};
}

// A new RSA private key of `bits` as PKCS#1 DER; none when OpenSSL refuses.
std::optional<SecretBytes> generatePrivateKeyDer(int bits) {
  // OpenSSL's key object lives only inside this function; the caller gets just the DER. An empty
  // encoding counts as failure, so no empty private key reaches the keychain.
  const openssl::EvpPkeyPtr key = openssl::generateRsaKey(bits);
  if (!key) return std::nullopt;
  SecretBytes der = platform::privateKeyDer(key.get());
  if (der.empty()) return std::nullopt;
  return der;
}

// An encryption or decryption context for `key` with PKCS#1 v1.5 padding; null when OpenSSL
// refuses.
openssl::EvpPkeyCtxPtr pkcs1Context(EVP_PKEY* key, bool decrypt) {
  openssl::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // The order matters: the padding can be set only after the context is initialised for its
  // operation. Results are compared with 1 because OpenSSL also reports failures as negative
  // numbers, which would pass a plain truth test.
  const bool ready = context &&
                     (decrypt ? EVP_PKEY_decrypt_init(context.get())
                              : EVP_PKEY_encrypt_init(context.get())) == 1 &&
                     EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1;
  if (!ready) {
    openssl::drainErrorQueue();
    return nullptr;
  }
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
  // Later OpenSSL releases answer a bad padding with random bytes; a damaged block must fail.
  if (decrypt) {
    // The parameter array points at this variable, so it must stay alive until the parameters have
    // been set.
    unsigned int implicitRejection = 0;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION, &implicitRejection),
        OSSL_PARAM_construct_end()};
    if (EVP_PKEY_CTX_set_params(context.get(), params) != 1) {
      openssl::drainErrorQueue();
      return nullptr;
    }
  }
#endif
  return context;
}

bool isBase64Alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// The characters of the Base64 alphabet and "=" in `text`, all others skipped; none unless they
// form whole four-character groups with at most two "=", only at the end.
std::optional<std::string> wholeBase64(const std::string& text) {
  // "QUJD\r\nRA==" is kept as "QUJDRA==": eight characters with two "=", accepted. "QQ=A" is
  // refused at the "A", because data follows padding. Text with nothing to keep passes as an empty
  // string, since zero is a multiple of four.
  std::string kept;
  size_t padding = 0;
  for (const char c : text) {
    if (c == '=') {
      ++padding;
    } else if (isBase64Alphabet(c)) {
      if (padding > 0) return std::nullopt;
    } else {
      continue;
    }
    kept += c;
  }
  // The padding limit is needed besides the length test: "A===" has four characters but three "=",
  // so only the second condition refuses it.
  if (kept.size() % 4 != 0 || padding > 2) return std::nullopt;
  return kept;
}

}  // namespace

RSAWrapper::~RSAWrapper() {
  dropKeys();
}

void RSAWrapper::dropKeys() {
  privateKey_.reset();  // its DER wipes itself
  publicKey_.reset();
}

bool RSAWrapper::generateKeyPair(uint64_t keySize, const std::string& privateTag,
                                 const std::string& publicTag) {
  // Runs before the size is checked, so even a refused size leaves the instance without its former
  // keys.
  dropKeys();
  if (keySize != 512 && keySize != 1024 && keySize != 2048) {
    print("Key size is wrong");
    return false;
  }
  // The narrowing to int loses nothing, because only the three sizes accepted above get here.
  std::optional<SecretBytes> der = generatePrivateKeyDer(static_cast<int>(keySize));
  if (!der) return false;
  KeyRef privateKey{KeyClass::kPrivate, std::move(*der)};

  const auto keychain = platform::Environment::shared().keychain();
  const std::vector<uint8_t> privateItem = tagBytes(privateTag);
  const std::vector<uint8_t> publicItem = tagBytes(publicTag);
  // Stored items are deleted only once a new private key exists, and before anything is added
  // under either tag.
  keychain->deleteKeys(privateItem);
  keychain->deleteKeys(publicItem);

  // Storing the private half hands back its public half in PKCS#1 form.
  std::vector<uint8_t> publicBits;
  if (keychain->addKey(privateItem, privateKey, kKeyAccessibility, &publicBits) !=
      platform::kKeychainSuccess) {
    return false;
  }
  KeyRef publicKey{KeyClass::kPublic, std::move(publicBits)};
  // The empty test comes first, so a missing public half is never stored and still takes the path
  // that removes the private item.
  if (publicKey.der.empty() || keychain->addKey(publicItem, publicKey, kKeyAccessibility,
                                                nullptr) != platform::kKeychainSuccess) {
    // Never leave half a pair behind.
    keychain->deleteKeys(privateItem);
    return false;
  }
  // Both members are set only after both stores succeeded; each earlier return leaves them empty.
  privateKey_ = std::move(privateKey);
  publicKey_ = std::move(publicKey);
  return true;
}

std::optional<std::vector<uint8_t>> RSAWrapper::encrypt(const std::string& text) {
  // Each step yields null when the one before it failed, so a missing key, an unreadable key and a
  // refused context all end at the one failure line below.
  const openssl::EvpPkeyPtr key = publicKey_ ? openssl::rsaKeyFromRef(*publicKey_) : nullptr;
  const openssl::EvpPkeyCtxPtr context = key ? pkcs1Context(key.get(), false) : nullptr;
  if (context) {
    std::vector<uint8_t> block(static_cast<size_t>(EVP_PKEY_get_size(key.get())));
    // Holds the buffer's capacity on entry and the bytes written on return. A 1024-bit key gives a
    // 128-byte block and takes at most 117 bytes of text.
    size_t length = block.size();
    if (EVP_PKEY_encrypt(context.get(), block.data(), &length,
                         reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1 &&
        length == block.size()) {
      return block;
    }
    openssl::drainErrorQueue();
  }
  print("Failed Encryption");
  return std::nullopt;
}

std::optional<std::string> RSAWrapper::encryptBase64(const std::string& text) {
  const std::optional<std::vector<uint8_t>> block = encrypt(text);
  if (!block) return std::nullopt;
  const std::string flat = ZLMBase64::base64forData(*block);
  std::string lines;
  // A 2048-bit key's 256 bytes become 344 characters: five lines of 64 and a last one of 24. The
  // append stops at the end of the string, so the short line needs no special case.
  for (size_t at = 0; at < flat.size(); at += kBase64LineLength) {
    if (at > 0) lines += "\r\n";
    lines.append(flat, at, kBase64LineLength);
  }
  return lines;
}

std::optional<std::string> RSAWrapper::decprypt(const std::vector<uint8_t>& encrpted) {
  const openssl::EvpPkeyPtr key = privateKey_ ? openssl::rsaKeyFromRef(*privateKey_) : nullptr;
  const bool oneBlock = key && encrpted.size() == static_cast<size_t>(EVP_PKEY_get_size(key.get()));
  const openssl::EvpPkeyCtxPtr context = oneBlock ? pkcs1Context(key.get(), true) : nullptr;
  if (context) {
    // The padding makes the plain text shorter than its block, so a buffer of the block's size is
    // large enough; it is cut to the real length after decryption.
    SecretBytes plain(encrpted.size());
    size_t length = plain.size();
    if (EVP_PKEY_decrypt(context.get(), plain.data(), &length, encrpted.data(), encrpted.size()) ==
        1) {
      plain.resize(length);
      std::optional<std::string> text;
      if (ZLMUtf8::isValid(plain.view())) text.emplace(plain.view());
      return text;
    }
    openssl::drainErrorQueue();
  }
  print("Failed Decrypt");
  return std::nullopt;
}

std::optional<std::string> RSAWrapper::decpryptBase64(const std::string& encrpted) {
  const std::optional<std::string> text = wholeBase64(encrpted);
  // Bad Base64 prints its line here and other failures print inside the raw method, so one call
  // never prints twice.
  if (!text) {
    print("Failed Decrypt");
    return std::nullopt;
  }
  return decprypt(ZLMBase64::dataWithBase64EncodedString(*text));
}

}  // namespace zlm
