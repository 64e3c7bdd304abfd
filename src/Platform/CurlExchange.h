// One exchange of CurlTransport: its easy handle with every option set, what its callbacks
// collect, and its part in checking the TLS server that carries it.
//
// Trust is kept per TLS connection: the handshake of a new connection asks the decision of the
// exchange that opened it and records what the decision saw on that connection; an exchange that
// is handed a connection kept from an earlier exchange asks its own decision with that record
// before its request goes out. A connection without such a record never carries a request. Each
// exchange's decision is thus asked once, about the connection its request actually travels on.
//
// Not thread-safe: from make() on, an exchange belongs to the transport's worker thread, which
// runs the transfer and every callback below.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "Platform/CurlPtr.h"
#include "Platform/CurlTransport.h"
#include "zelmor/ZLMError.h"
#include "zelmor/platform/HttpTransport.h"

namespace zlm::platform {

class CurlExchange {
 public:
  using Outcome = std::pair<std::optional<HttpResponse>, std::optional<Error>>;
  struct Callbacks {
    TrustDecision trust;
    HttpCompletion done;
  };

  // An exchange ready to be added to a multi handle, or the failure that ends it before anything
  // is sent (-1002 for a URL that is not https, a malformed method or header, an option that
  // libcurl refuses). `trust` is taken only into an exchange made: after a failure it is still
  // the caller's, to be released where the completion runs. `id` must be unique for the
  // transport's lifetime.
  static std::variant<std::unique_ptr<CurlExchange>, Outcome> make(
      uint64_t id, const CurlTransport::Options& options, HttpRequest request,
      TrustDecision&& trust);
  ~CurlExchange();
  CurlExchange(const CurlExchange&) = delete;
  CurlExchange& operator=(const CurlExchange&) = delete;

  uint64_t id() const { return id_; }
  CURL* handle() const { return handle_.get(); }
  // How the caller cancelled the exchange (true: as timed out); none while it did not.
  std::optional<bool> cancelledAs() const;

  // The outcome of the transfer that libcurl ended with `result`.
  Outcome finish(CURLcode result);
  // The outcome of an exchange taken out of its transfer: cancelled, or timed out.
  static Outcome cancelled(bool timedOut);
  // The caller's trust decision, for release on the thread that runs the completion.
  TrustDecision takeTrustDecision() { return std::move(trust_); }

  // --- For the TLS callbacks ---
  // A new connection is being set up for this exchange: false when the caller cancelled it, and
  // when this exchange was already handed a connection once, since its request may then have
  // reached the server (libcurl would send it again on the new connection; we never send a
  // request twice).
  bool mayOpenConnection();
  // The handshake of this exchange's own connection asked its decision.
  void noteHandshakeDecision(bool refused);
  // Right before the request goes out on the connection libcurl chose: whether it may go, that
  // is whether the caller has not cancelled the exchange by now, and whether that connection's
  // server may have it. A cancel that came before this call keeps the request from ever being
  // sent; one that comes later ends the exchange as cancelled all the same.
  bool approveConnection();
  const TrustDecision& trustDecision() const { return trust_; }

 private:
  CurlExchange(uint64_t id, HttpRequest request, TrustDecision trust);
  CURLcode setOptions(const CurlTransport::Options& options);

  const uint64_t id_;
  HttpRequest request_;  // its URL, body and method stay where the easy handle points
  TrustDecision trust_;
  CurlSlistPtr headers_;
  HttpResponse response_;
  char errorText_[CURL_ERROR_SIZE] = {};
  int connectionsHanded_ = 0;  // how often libcurl readied a connection for the request
  bool trustAsked_ = false;    // this exchange's decision was asked
  bool refused_ = false;       // ... and said no
  bool unchecked_ = false;     // the connection had no trust record: nothing was sent
  bool resendRefused_ = false;
  std::optional<bool> cancelledBeforeSending_;  // ... by the caller, timed out or not
  CurlPtr handle_;  // last, so that it goes first: it points into the members above
};

}  // namespace zlm::platform
