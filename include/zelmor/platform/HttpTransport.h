// The HTTPS transport: one exchange per call, answered on a thread of the transport's own. The
// library decides trust itself: the transport reports each server it meets and goes on only when
// the library's decision passes; the platform's chain and host-name validation always apply too.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelmor/ZLMError.h"
#include "zelmor/platform/Keychain.h"

namespace zlm::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // https only
  HttpHeaders headers;
  std::string body;
  std::chrono::milliseconds timeout{30'000};
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;
  std::string body;  // decoded when the server sent it gzip-encoded
};

// What the library's trust decision sees of a server: the platform's evaluation of its chain
// and the public key of its leaf certificate.
struct ServerTrust {
  enum Result : int {
    kInvalid = 0,
    kProceed = 1,
    kDeny = 3,
    kUnspecified = 4,
    kRecoverableTrustFailure = 5,
    kFatalTrustFailure = 6,
    kOtherError = 7,
  };
  Result evaluation = kInvalid;
  // The leaf's RSA public key (PKCS#1 DER); none when it is not an RSA key.
  std::optional<KeyRef> leafPublicKey;
};

// True lets the connection go on (to the platform's own validation); false cancels it.
using TrustDecision = std::function<bool(const ServerTrust&)>;
// Exactly one of the two is present.
using HttpCompletion =
    std::function<void(std::optional<HttpResponse> response, std::optional<Error> error)>;

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Starts one exchange and returns at once. `trust` is asked about every TLS server that the
  // exchange connects to; `done` runs exactly once, on a thread of the transport's own, never on
  // the caller's. Failures arrive in "NSURLErrorDomain" with the platform's URL error codes
  // (-999 cancelled by the trust decision, -1001 timed out, -1002 not https, -1004 cannot
  // connect, -1005 connection lost, -1200 secure connection failed, -1202 untrusted certificate,
  // -1011 bad answer) and the transport's own code under "curlCode".
  virtual void send(HttpRequest request, TrustDecision trust, HttpCompletion done) = 0;
};

// The library's own transport (libcurl), which Environment uses unless the host sets another.
// `caFile`: a PEM file of the certificate authorities to trust in place of the system's store,
// for a service whose certificates come from a private authority.
std::shared_ptr<HttpTransport> makeHttpsTransport(std::optional<std::string> caFile = std::nullopt);

}  // namespace zlm::platform
