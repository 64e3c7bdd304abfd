/*
 * Judges a server's certificate chain with OpenSSL and sorts the outcome into proceed, recoverable
 * failure or fatal failure. The DER certificates are parsed first, the leaf in front; the others
 * serve only to build a path to a trusted root. During verification a callback notes failures in a
 * Verdict on the caller's stack, which resultOf then turns into the result. A chain that cannot be
 * parsed, or a setup that fails, returns early with a result of its own.
 */
#include "Platform/ServerTrustEvaluation.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <vector>

#include "Security/ZLMOpenSSL.h"
#include "zelmor/platform/AuthenticationChallenge.h"

namespace zlm::platform {
namespace {

// What the verification met, collected by its callback.
struct Verdict {
  // Set for a failure of either kind, so fatal is never set without it; resultOf looks at this one
  // first.
  bool chainFailed = false;
  bool fatal = false;
};

// Notes every failure and lets the verification go on, so that the whole chain is judged.
int noteFailure(int ok, X509_STORE_CTX* context) {
  auto* verdict = static_cast<Verdict*>(X509_STORE_CTX_get_app_data(context));
  if (!ok && verdict != nullptr) {
    verdict->chainFailed = true;
    if (ServerTrustEvaluation::isFatalVerifyError(X509_STORE_CTX_get_error(context))) {
      verdict->fatal = true;
    }
  }
  // Because failures are overridden here, X509_verify_cert can return 1 for a bad chain; the
  // Verdict holds the real outcome. Stopping at an expired certificate, say, could hide a bad
  // signature met later.
  return 1;
}

bool isIpAddress(const std::string& host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host.c_str(), address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

// Errors not listed, such as an expired certificate, an unknown issuer or a host name that does
// not match, count as recoverable.
bool ServerTrustEvaluation::isFatalVerifyError(int error) {
  switch (error) {
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
    case X509_V_ERR_CERT_REVOKED:
    case X509_V_ERR_CERT_REJECTED:
      return true;
    default:
      return false;
  }
}

ServerTrust::Result ServerTrustEvaluation::resultOf(bool chainFailed, bool fatal) {
  if (!chainFailed) return ServerTrust::kProceed;
  return fatal ? ServerTrust::kFatalTrustFailure : ServerTrust::kRecoverableTrustFailure;
}

std::optional<KeyRef> ServerTrustEvaluation::rsaPublicKeyOf(X509* certificate) {
  EVP_PKEY* key = certificate ? X509_get0_pubkey(certificate) : nullptr;
  if (key == nullptr || !EVP_PKEY_is_a(key, "RSA")) return std::nullopt;
  // The first call only measures. The second writes through out and moves it past the end, which
  // is why a copy of the pointer is passed.
  const int length = i2d_PublicKey(key, nullptr);
  if (length <= 0) return std::nullopt;
  KeyRef ref;
  ref.keyClass = KeyClass::kPublic;
  ref.der.resize(static_cast<size_t>(length));
  unsigned char* out = ref.der.data();
  if (i2d_PublicKey(key, &out) != length) return std::nullopt;
  return ref;
}

ServerTrust evaluateServerTrust(const std::vector<std::vector<uint8_t>>& chain,
                                const std::string& host, const std::optional<std::string>& caFile) {
  ServerTrust trust;  // kInvalid until there is a chain to judge
  std::vector<openssl::X509Ptr> certificates;
  for (const std::vector<uint8_t>& der : chain) {
    const unsigned char* in = der.data();
    openssl::X509Ptr certificate(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
    // The parser moves in past what it read, so bytes left over after the certificate refuse the
    // whole chain, as a parse error does.
    if (!certificate || in != der.data() + der.size()) {
      openssl::drainErrorQueue();
      return trust;
    }
    certificates.push_back(std::move(certificate));
  }
  if (certificates.empty()) return trust;
  trust.leafPublicKey = ServerTrustEvaluation::rsaPublicKeyOf(certificates.front().get());

  // From here on an early return means that the check could not be set up, which says nothing
  // about the chain.
  trust.evaluation = ServerTrust::kOtherError;
  const openssl::X509StorePtr store(X509_STORE_new());
  const openssl::X509StackPtr intermediates(sk_X509_new_null());
  const openssl::X509StoreCtxPtr context(X509_STORE_CTX_new());
  if (!store || !intermediates || !context) {
    openssl::drainErrorQueue();
    return trust;
  }
  // A given CA file replaces the system's trusted roots; it does not add to them.
  const bool anchors = caFile ? X509_STORE_load_file(store.get(), caFile->c_str()) == 1
                              : X509_STORE_set_default_paths(store.get()) == 1;
  bool ready = anchors;
  for (size_t i = 1; ready && i < certificates.size(); ++i) {
    // The push takes no reference, so certificates must outlive the verification.
    ready = sk_X509_push(intermediates.get(), certificates[i].get()) > 0;
  }
  ready = ready &&
          X509_STORE_CTX_init(context.get(), store.get(), certificates.front().get(),
                              intermediates.get()) == 1 &&
          X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER) == 1;
  X509_VERIFY_PARAM* parameters = ready ? X509_STORE_CTX_get0_param(context.get()) : nullptr;
  if (parameters != nullptr && !host.empty()) {
    // With this flag "*.example.com" still matches, but "www*.example.com" does not.
    X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An address is compared with the certificate's IP entries, not its DNS names. A mismatch of
    // either kind reaches noteFailure during the verification.
    ready = isIpAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(parameters, host.c_str()) == 1
                              : X509_VERIFY_PARAM_set1_host(parameters, host.c_str(), 0) == 1;
  }
  if (!ready) {
    openssl::drainErrorQueue();
    return trust;
  }

  Verdict verdict;
  X509_STORE_CTX_set_app_data(context.get(), &verdict);
  X509_STORE_CTX_set_verify_cb(context.get(), noteFailure);
  // Catches failures that never reach the callback, such as running out of memory.
  if (X509_verify_cert(context.get()) != 1) verdict.chainFailed = true;
  openssl::drainErrorQueue();
  // A connection always goes to some name; a chain judged for none names no host.
  if (host.empty()) verdict.chainFailed = true;
  trust.evaluation = ServerTrustEvaluation::resultOf(verdict.chainFailed, verdict.fatal);
  return trust;
}

}  // namespace zlm::platform
