// The real HTTPS transport, over libcurl with OpenSSL.
//
// Every exchange gets an easy handle and a thread of its own (named "URLSession" for log
// records), so a slow server holds up nobody else. Each exchange opens one fresh connection and
// runs the full TLS handshake: no connection reuse, no TLS session cache, no redirects (a 3xx
// answer is handed back as it is), https only, TLS 1.2 or later, and libcurl's chain and
// host-name checks always on. During the handshake the caller's TrustDecision is asked once about
// the server; the connection goes on only when it says yes and the chain and host name check out.
//
// Answers that the server gzip-encodes arrive decoded. When the request carries no
// Accept-Encoding header of its own, libcurl offers the encodings it can decode. The caller's
// Accept-Encoding is sent as given.
//
// Failures, on the exchange's thread: -1002 for a URL that is not https (nothing is sent);
// -999 when the trust decision refused the server; -1202 when the chain or the host name failed
// while the decision was never asked or said yes; the other codes as errorForCurlCode() gives
// them. Answer bodies larger than kMaxBodyBytes (after decoding) end the exchange with -1103.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "zelmor/ZLMError.h"
#include "zelmor/platform/HttpTransport.h"

namespace zlm::platform {

class CurlTransport final : public HttpTransport {
 public:
  struct Options {
    // A PEM file of the certificate authorities to trust, in place of the system's store.
    std::optional<std::filesystem::path> caFile;
  };

  static constexpr size_t kMaxBodyBytes = 64u * 1024 * 1024;

  CurlTransport() : CurlTransport(Options{}) {}
  explicit CurlTransport(Options options);
  // Cancels the exchanges still running (each completes with -999 on its own thread) and joins
  // their threads. When the last owner lets go of the transport inside a completion, that one
  // exchange's thread cannot join itself: it is left to end on its own, which it does as soon as
  // the completion returns, touching nothing of the transport.
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  // See HttpTransport. Safe from any thread, completions included.
  void send(HttpRequest request, TrustDecision trust, HttpCompletion done) override;

  // The one translation of libcurl's result codes into the platform's URL errors, in domain
  // "NSURLErrorDomain" with "NSLocalizedDescription" and the curl code under "curlCode".
  // `refusedByTrust` (the trust decision said no) gives -999 whatever the code; `osErrno` (the
  // connect's errno) tells an unreachable network (-1009) from a refused connection (-1004).
  // `detail`, when not empty, goes under "curlMessage".
  static Error errorForCurlCode(CURLcode code, bool refusedByTrust = false, long osErrno = 0,
                                const std::string& detail = "");

 private:
  // What the exchange threads share with the transport; they keep it alive past the transport.
  struct Registry {
    std::mutex mutex;
    std::map<uint64_t, std::thread> running;  // guarded by mutex
    std::vector<std::thread> finished;        // guarded by mutex: done, waiting to be joined
    uint64_t nextId = 0;                      // guarded by mutex
    std::atomic<bool> stopping{false};
  };

  const Options options_;
  const std::shared_ptr<Registry> registry_;
};

}  // namespace zlm::platform
