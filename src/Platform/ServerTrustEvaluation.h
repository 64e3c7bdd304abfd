// How the library judges a TLS server's chain: the one mapping of OpenSSL's verdicts onto the
// platform's trust results, shared by the transport's handshakes and evaluateServerTrust.
#pragma once

#include <openssl/x509.h>

#include <optional>

#include "zelmor/platform/HttpTransport.h"
#include "zelmor/platform/Keychain.h"

namespace zlm::platform {

class ServerTrustEvaluation {
 public:
  // Chain failures that no trust setting could mend: a broken or revoked certificate, as opposed
  // to one that merely does not lead to a trusted root (or has expired, or names another host).
  static bool isFatalVerifyError(int error);
  // The result of a chain in which something failed (`chainFailed`), fatally or not.
  static ServerTrust::Result resultOf(bool chainFailed, bool fatal);
  // The PKCS#1 RSAPublicKey DER of the certificate's key; none for a key that is not RSA.
  static std::optional<KeyRef> rsaPublicKeyOf(X509* certificate);
};

}  // namespace zlm::platform
