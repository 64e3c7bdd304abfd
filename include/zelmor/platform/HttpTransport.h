// The HTTPS transport: one exchange per call, answered on a thread of the transport's own. The
// library decides trust itself: the transport reports each server it meets and goes on only when
// the library's decision passes; the platform's chain and host-name validation always apply too.
//
// What the library's own transport (makeHttpsTransport) promises a host:
// - Time-out and cancel: each exchange ends by its own time-out or cancel, whatever other
//   exchanges do: a name lookup that never answers (a DNS server that drops every query) holds
//   only its own exchange, which still ends at its time-out or cancel.
// - Cancel: an exchange cancelled before its request went out is never sent; one cancelled after
//   it went out ends as cancelled all the same, and the server may have it.
// - Exit: the host may return from main or call exit at any moment, with exchanges in flight.
//   The process ends without a crash or a hang: no thread of the library touches libcurl or
//   OpenSSL after their clean-up (the library initialises OpenSSL, when it is loaded, so that
//   OpenSSL never cleans up at exit). Exchanges go on, and their completions run, while the
//   host's own exit-time destructors run; then the library's exit step ends it all: from there
//   on no completion starts (those still due are dropped, never run half), and a transport
//   destroyed afterwards returns at once without waiting for its threads. A host's exit-time
//   code must therefore not wait for a completion that the exit step may drop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelmor/ZLMError.h"
#include "zelmor/ZelmorExport.h"
#include "zelmor/platform/Keychain.h"

namespace zlm::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Lets the sender end one exchange early, from any thread, for example when a time-out measured
// on the library's clock runs out. One cancellation serves one exchange.
class ZELMOR_EXPORT HttpCancellation {
 public:
  // Ends the exchange as cancelled (-999), or with `timedOut` as timed out (-1001), unless its
  // completion is already under way; the completion still runs exactly once, on the transport's
  // thread. When the call comes before the exchange's request went out (also before send(), or
  // from inside its trust decision), the request is never sent; later, the server may have it.
  // Only the first call counts.
  void cancel(bool timedOut = false);
  bool isCancelled() const;
  // The first cancel()'s `timedOut`; false before any.
  bool isTimedOut() const;

  // For transports: `handler` runs once, with the first cancel()'s `timedOut`: at once on the
  // calling thread when the exchange was cancelled already, otherwise on the thread that cancels
  // it. It must not block; no lock of the cancellation is held while it runs.
  void onCancel(std::function<void(bool timedOut)> handler);

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;                      // guarded by mutex_
  bool timedOut_ = false;                       // guarded by mutex_
  std::function<void(bool timedOut)> handler_;  // guarded by mutex_
};

struct ZELMOR_EXPORT HttpRequest {
  std::string method = "GET";
  std::string url;  // https only
  HttpHeaders headers;
  std::string body;
  // Measured by the transport in real time; it bounds the exchange whatever else happens, its
  // own name lookup and every other exchange included.
  std::chrono::milliseconds timeout{30'000};
  // None: the exchange runs until it answers, fails or times out.
  std::shared_ptr<HttpCancellation> cancellation;
};

struct ZELMOR_EXPORT HttpResponse {
  long status = 0;
  HttpHeaders headers;
  std::string body;  // decoded when the server sent it gzip-encoded
};

// What the library's trust decision sees of a server: the platform's evaluation of its chain
// and the public key of its leaf certificate.
struct ZELMOR_EXPORT ServerTrust {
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

class ZELMOR_EXPORT HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Starts one exchange and returns at once. `trust` is asked, once per exchange, about the TLS
  // server that carries it: during the handshake of a new connection, or before the request goes
  // out on a connection kept from an earlier exchange (with what that connection's handshake
  // showed); a "no" ends the exchange before its request is sent. `done` runs exactly once, on a
  // thread of the transport's own, never on the caller's (unless the process ends first: see
  // above); `trust` and `done` are released on that thread too. Failures arrive in
  // "NSURLErrorDomain" with the platform's URL error codes (-999 cancelled, by the trust decision
  // among others, -1001 timed out, -1002 not https, -1004 cannot connect, -1005 connection lost,
  // -1200 secure connection failed, -1202 untrusted certificate, -1011 bad answer) and the
  // transport's own code under "curlCode".
  virtual void send(HttpRequest request, TrustDecision trust, HttpCompletion done) = 0;
};

// The library's own transport (libcurl), which Environment uses unless the host sets another.
// `caFile`: a PEM file of the certificate authorities to trust in place of the system's store,
// for a service whose certificates come from a private authority.
ZELMOR_EXPORT std::shared_ptr<HttpTransport> makeHttpsTransport(
    std::optional<std::string> caFile = std::nullopt);

}  // namespace zlm::platform
