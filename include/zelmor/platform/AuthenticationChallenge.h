// A connection's request to be authenticated, as plain values: its protection space (the server
// and the kind of authentication, with the evaluated chain for a server-trust challenge) and the
// sender that hears the answer. The library's communication manager answers such challenges with
// the decision that pins its own exchanges; nothing in the library raises one itself.
//
// evaluateServerTrust judges a server's chain as the library's transport does: a transport of the
// host's (Environment::setTransport) may build with it the ServerTrust that it asks the library's
// trust decision about.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelmor/ZelmorExport.h"
#include "zelmor/platform/HttpTransport.h"

namespace zlm::platform {

// The server and the kind of authentication a challenge is about.
struct ZELMOR_EXPORT ProtectionSpace {
  // Authentication methods.
  static constexpr char kAuthenticationMethodServerTrust[] = "NSURLAuthenticationMethodServerTrust";
  static constexpr char kAuthenticationMethodClientCertificate[] =
      "NSURLAuthenticationMethodClientCertificate";

  std::string host;
  int64_t port = 443;
  std::string authenticationMethod = kAuthenticationMethodServerTrust;
  // The evaluated chain of the server, for the server-trust method; a challenge of any other
  // method carries none (and one given with it is not looked at).
  std::optional<ServerTrust> serverTrust;
};

class AuthenticationChallenge;

// How a connection hears the answer to its challenge. The library calls exactly one of the two,
// once per challenge it answers, on the thread that asked for the answer, holding no lock.
class ZELMOR_EXPORT AuthenticationChallengeSender {
 public:
  virtual ~AuthenticationChallengeSender() = default;
  // The server is not trusted: end the connection without sending anything on it.
  virtual void cancelAuthenticationChallenge(const AuthenticationChallenge& challenge) = 0;
  // The server is trusted: its chain and host name passed the evaluation and its key is pinned.
  // Go on, offering no credential.
  virtual void continueWithoutCredentialForAuthenticationChallenge(
      const AuthenticationChallenge& challenge) = 0;
};

class ZELMOR_EXPORT AuthenticationChallenge {
 public:
  AuthenticationChallenge(ProtectionSpace protectionSpace,
                          std::shared_ptr<AuthenticationChallengeSender> sender)
      : protectionSpace_(std::move(protectionSpace)), sender_(std::move(sender)) {}

  const ProtectionSpace& protectionSpace() const { return protectionSpace_; }
  // None: nobody to answer, and the challenge is not answered.
  const std::shared_ptr<AuthenticationChallengeSender>& sender() const { return sender_; }

 private:
  ProtectionSpace protectionSpace_;
  std::shared_ptr<AuthenticationChallengeSender> sender_;
};

// The platform's evaluation of a server's chain as a TLS client makes it: `chain` holds the DER
// certificates the server presented, its own first; `host` is the name (or IP address) the
// connection was made to, which the leaf must name; `caFile` is a PEM file of the authorities to
// trust in place of the system's store. The result is kProceed when the chain leads to a trusted
// authority, is valid now and names the host; kFatalTrustFailure when a certificate is broken
// (a signature that does not verify, a validity that does not read); kRecoverableTrustFailure for
// the other failures (an unknown authority, an expired certificate, another host, an empty host);
// kInvalid when there is no certificate or one does not parse; kOtherError when the authorities
// cannot be loaded. Once the chain parses, the leaf's key is given whenever it is an RSA key,
// whatever the result. Any thread.
ZELMOR_EXPORT ServerTrust
evaluateServerTrust(const std::vector<std::vector<uint8_t>>& chain, const std::string& host,
                    const std::optional<std::string>& caFile = std::nullopt);

}  // namespace zlm::platform
