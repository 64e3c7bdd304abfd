// The real HTTPS transport, over libcurl with OpenSSL.
//
// Threads: a fixed number, whatever the number of exchanges. One worker thread runs every
// transfer over one curl multi handle (and the trust decisions, during handshakes and before a
// request goes out); kCompletionThreads threads run the completions, so that a slow completion
// holds up no transfer. Every one of them is named "URLSession" for log records. Each completion
// task (the caller's completion, its trust decision and the answer, up to kMaxBodyBytes) is moved
// to its completion thread, never copied, and released there once the completion returned.
//
// Name lookups run on libcurl's resolver threads, one per lookup. The worker never waits for one:
// an exchange that ends while its lookup still runs (its time-out, a cancel, the transport going)
// leaves the lookup to finish on its own, so that a resolver that never answers holds up nothing
// but that exchange, and not even its end.
//
// Cancellation: a cancel is seen when the worker takes the exchange up, and once more right
// before its request goes out on the connection (after the trust decision about it), so that an
// exchange cancelled before its request went out is never sent. A cancel after that ends the
// exchange as cancelled while the server may have its request.
//
// Exit (see ProcessExit.h): while the process ends, the worker and the completion threads finish
// the turn they are in and take no other; the exchanges still running and the completions still
// due are dropped, and the destructor no longer waits for the threads.
//
// Connections: exchanges to the same origin share connections kept open between them (libcurl's
// connection cache); several at once open several connections. No TLS session is ever resumed
// and no renegotiation is allowed, so every new connection runs the full handshake, in which the
// exchange that opened it has its TrustDecision asked about the server. An exchange that goes out
// on a kept connection has its own decision asked, with what that connection's handshake showed
// (chain evaluation and leaf key), before its request is sent; its "no" ends the exchange with
// -999 and closes that connection. A request is never sent twice: when a kept connection turns
// out to be closed under an exchange, libcurl would send the request again on a new one, since
// the server may not have seen it; the server may have acted on it, so the exchange fails with
// -1005 instead.
//
// No redirects (a 3xx answer is handed back as it is), https only, TLS 1.2 or later, libcurl's
// chain and host-name checks always on. The process environment never changes a transfer: no
// proxy variable (https_proxy, all_proxy, ...) is followed and no TLS key log is written
// (SSLKEYLOGFILE); libcurl may still create that file, empty, when it starts.
//
// Headers: exactly the request's own, in its order, and what HTTP/1.1 needs beside them ("Host",
// and "Content-Length" for a body). None of libcurl's own goes out unless the request carries
// it: no "Accept", "Accept-Encoding", "Content-Type" or "Expect". Answers that the server
// gzip-encodes arrive decoded, whether the request asked for them so or not.
//
// Failures, on a completion thread: -1002 for a URL that is not https (nothing is sent);
// -999 when the trust decision refused the server or the request's cancellation cancelled it;
// -1001 when its time-out ran out or its cancellation said so; -1202 when the chain or the host
// name failed while the decision was never asked or said yes; the other codes as
// errorForCurlCode() gives them. Answer bodies larger than kMaxBodyBytes (after decoding) end the
// exchange with -1103.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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
  static constexpr size_t kCompletionThreads = 4;

  CurlTransport() : CurlTransport(Options{}) {}
  explicit CurlTransport(Options options);
  // Cancels the exchanges still running (each completes with -999), runs every completion still
  // due and joins the threads; the kept connections close. When the last owner lets go of the
  // transport on one of its own threads (inside a completion), that thread cannot be joined: the
  // threads are then left to finish the same work and end on their own, touching nothing of the
  // transport object. While the process ends it returns at once (see above).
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
  class Engine;  // the multi handle, its worker and the completion threads
  const std::shared_ptr<Engine> engine_;
};

}  // namespace zlm::platform
