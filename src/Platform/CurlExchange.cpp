#include "Platform/CurlExchange.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "Platform/ServerTrustEvaluation.h"

namespace zlm::platform {
namespace {

// --- Trust, per TLS connection -------------------------------------------------------------

// What one TLS connection showed at its handshake. It lives exactly as long as the connection's
// SSL object, which frees it.
struct CheckedConnection {
  uint64_t openerId = 0;
  bool chainFailed = false;  // some certificate of the chain failed OpenSSL's checks
  bool fatal = false;        // ... in a way that no trust setting could mend
  bool asked = false;        // the opener's decision was asked
  bool refused = false;      // ... and said no
  ServerTrust trust;         // what it was asked with
};

void freeCheckedConnection(void*, void* record, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<CheckedConnection*>(record);
}

int openerIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int connectionIndex() {
  static const int index =
      SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &freeCheckedConnection);
  return index;
}

// The exchange that opens a connection, which its handshake asks. Set in the new connection's
// SSL_CTX before the handshake, and cleared there once the handshake is over.
CurlExchange* openerOf(SSL* ssl) {
  return static_cast<CurlExchange*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), openerIndex()));
}

// The connection's record, made on the first call of its handshake's verify callback (none when
// it cannot be made: the handshake then fails).
CheckedConnection* checkedConnectionOf(SSL* ssl, bool create) {
  auto* record = static_cast<CheckedConnection*>(SSL_get_ex_data(ssl, connectionIndex()));
  if (record != nullptr || !create) return record;
  const CurlExchange* opener = openerOf(ssl);
  if (opener == nullptr) return nullptr;
  record = new CheckedConnection();
  record->openerId = opener->id();
  if (SSL_set_ex_data(ssl, connectionIndex(), record) != 1) {
    delete record;
    return nullptr;
  }
  return record;
}

// Called by OpenSSL for every certificate of the chain with its verdict, and once more for each
// error it finds; the last call before the chain is accepted is the leaf's (depth 0) success
// signal. Until then every failure is remembered and verification goes on, so that the opener's
// decision is asked there, once, with the whole evaluation, as the platform's trust challenge
// would be. From then on the handshake goes on only while the decision passed and nothing
// failed; a failure reported late fails it at once.
int verifyCertificate(int preverifyOk, X509_STORE_CTX* store) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  CheckedConnection* connection = ssl ? checkedConnectionOf(ssl, /*create=*/true) : nullptr;
  if (connection == nullptr) return 0;  // never without a record of what was checked

  if (!preverifyOk) {
    connection->chainFailed = true;
    if (ServerTrustEvaluation::isFatalVerifyError(X509_STORE_CTX_get_error(store))) {
      connection->fatal = true;
    }
  }
  if (!connection->asked) {
    if (!preverifyOk || X509_STORE_CTX_get_error_depth(store) > 0) return 1;
    // Only the exchange that opened this connection decides its handshake.
    CurlExchange* opener = openerOf(ssl);
    if (opener == nullptr || opener->id() != connection->openerId) return 0;
    connection->asked = true;
    connection->trust.evaluation =
        ServerTrustEvaluation::resultOf(connection->chainFailed, connection->fatal);
    connection->trust.leafPublicKey =
        ServerTrustEvaluation::rsaPublicKeyOf(X509_STORE_CTX_get0_cert(store));
    const TrustDecision& decision = opener->trustDecision();
    connection->refused = !decision || !decision(connection->trust);
    opener->noteHandshakeDecision(connection->refused);
  }
  if (connection->refused) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return connection->chainFailed ? 0 : 1;
}

// libcurl's hook into every new connection's TLS context, before its handshake.
CURLcode prepareTlsContext(CURL* /*handle*/, void* sslContext, void* userData) {
  auto* context = static_cast<SSL_CTX*>(sslContext);
  auto* opener = static_cast<CurlExchange*>(userData);
  if (!opener->mayOpenConnection()) return CURLE_ABORTED_BY_CALLBACK;
  if (openerIndex() < 0 || connectionIndex() < 0 ||
      SSL_CTX_set_ex_data(context, openerIndex(), opener) != 1) {
    return CURLE_SSL_CONNECT_ERROR;
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, verifyCertificate);
  // The process environment never changes TLS: no key log (SSLKEYLOGFILE), whatever libcurl set.
  SSL_CTX_set_keylog_callback(context, nullptr);
  // Every connection runs the full handshake, so that the verify callback sees its server: no
  // session is resumed, and no renegotiation may bring another certificate afterwards.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(context, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  return CURLE_OK;
}

int checkBeforeSending(void* userData, char*, char*, int, int) {
  return static_cast<CurlExchange*>(userData)->approveConnection() ? CURL_PREREQFUNC_OK
                                                                   : CURL_PREREQFUNC_ABORT;
}

// --- The transfer's data ---------------------------------------------------------------------

size_t collectBody(char* data, size_t size, size_t count, void* userData) {
  auto* response = static_cast<HttpResponse*>(userData);
  const size_t bytes = size * count;
  if (response->body.size() + bytes > CurlTransport::kMaxBodyBytes) return 0;
  response->body.append(data, bytes);
  return bytes;
}

std::string_view trim(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

size_t collectHeader(char* data, size_t size, size_t count, void* userData) {
  auto* response = static_cast<HttpResponse*>(userData);
  const size_t bytes = size * count;
  const std::string_view line(data, bytes);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim answer (100 Continue) is over, keep only the final one's.
    response->headers.clear();
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    response->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                   std::string(trim(line.substr(colon + 1))));
  }
  return bytes;
}

bool isHttpsUrl(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  return std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
    return a == std::tolower(static_cast<unsigned char>(b));
  });
}

// RFC 9110 token characters, for methods and header names.
bool isToken(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool isHeaderValue(const std::string& text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The headers that libcurl would add of its own accord, which go out only when the caller gives
// them: "Accept" ("*/*"), "Accept-Encoding" (the encodings it decodes, asked for by
// CURLOPT_ACCEPT_ENCODING), "Content-Type" (a form encoding on every POST) and "Expect" (which
// would hold larger bodies back for a "100 Continue").
constexpr std::string_view kAddedByLibcurl[] = {"Accept", "Accept-Encoding", "Content-Type",
                                                "Expect"};

// The request headers as libcurl takes them; false when one of them is malformed (a line break
// in a value would let it smuggle headers of its own). Beside them only what HTTP/1.1 needs goes
// out: "Host", and "Content-Length" for a body.
bool buildHeaderList(const HttpHeaders& headers, CurlSlistPtr& list) {
  bool given[std::size(kAddedByLibcurl)] = {};
  for (const auto& [name, value] : headers) {
    if (!isToken(name) || !isHeaderValue(value)) return false;
    for (size_t i = 0; i < std::size(kAddedByLibcurl); ++i) {
      if (equalsIgnoringCase(name, kAddedByLibcurl[i])) given[i] = true;
    }
    // "Name;" is libcurl's way of sending a header with an empty value.
    if (!appendToSlist(list, value.empty() ? name + ";" : name + ": " + value)) return false;
  }
  for (size_t i = 0; i < std::size(kAddedByLibcurl); ++i) {
    // "Name:" is libcurl's way of leaving out a header it would send.
    if (!given[i] && !appendToSlist(list, std::string(kAddedByLibcurl[i]) + ":")) return false;
  }
  return true;
}

CurlExchange::Outcome failure(CURLcode code, bool refusedByTrust = false, long osErrno = 0,
                              const std::string& detail = "") {
  return {std::nullopt, CurlTransport::errorForCurlCode(code, refusedByTrust, osErrno, detail)};
}

// Sets options until the first one that libcurl refuses.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* handle) : handle_(handle) {}
  template <class T>
  void operator()(CURLoption option, T value) {
    if (status_ == CURLE_OK) status_ = curl_easy_setopt(handle_, option, value);
  }
  CURLcode status() const { return status_; }

 private:
  CURL* handle_;
  CURLcode status_ = CURLE_OK;
};

}  // namespace

CurlExchange::CurlExchange(uint64_t id, HttpRequest request, TrustDecision trust)
    : id_(id), request_(std::move(request)), trust_(std::move(trust)) {}

CurlExchange::~CurlExchange() = default;

std::variant<std::unique_ptr<CurlExchange>, CurlExchange::Outcome> CurlExchange::make(
    uint64_t id, const CurlTransport::Options& options, HttpRequest request,
    TrustDecision&& trust) {
  if (!isHttpsUrl(request.url)) return failure(CURLE_UNSUPPORTED_PROTOCOL);
  if (!isToken(request.method)) return failure(CURLE_BAD_FUNCTION_ARGUMENT);
  std::unique_ptr<CurlExchange> exchange(new CurlExchange(id, std::move(request), nullptr));
  if (!buildHeaderList(exchange->request_.headers, exchange->headers_)) {
    return failure(CURLE_BAD_FUNCTION_ARGUMENT);
  }
  exchange->handle_.reset(curl_easy_init());
  if (!exchange->handle_) return failure(CURLE_FAILED_INIT);
  if (const CURLcode status = exchange->setOptions(options); status != CURLE_OK) {
    return failure(status);
  }
  exchange->trust_ = std::move(trust);
  return exchange;
}

CURLcode CurlExchange::setOptions(const CurlTransport::Options& options) {
  OptionSetter set(handle_.get());
  set(CURLOPT_URL, request_.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  // Ending a transfer whose name lookup still runs must not wait for the lookup: the resolver's
  // thread is left to finish it alone. Otherwise the worker, and every other exchange with it,
  // would wait as long as a resolver that never answers keeps the lookup (10 s and more).
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_ERRORBUFFER, errorText_);
  // The process environment never changes the route: no proxy, whatever https_proxy, all_proxy
  // and the like say.
  set(CURLOPT_PROXY, "");
  // No TLS session is resumed: each new connection runs the full handshake and its check.
  set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.caFile) {
    set(CURLOPT_CAINFO, options.caFile->c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  // Without these callbacks there would be no pinning: a libcurl that cannot run them (another
  // TLS backend) fails the exchange here instead of connecting unchecked.
  set(CURLOPT_SSL_CTX_FUNCTION, &prepareTlsContext);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
  set(CURLOPT_PREREQFUNCTION, &checkBeforeSending);
  set(CURLOPT_PREREQDATA, static_cast<void*>(this));

  if (request_.timeout.count() > 0) {
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(request_.timeout.count()));
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request_.timeout.count()));
  }
  // Decodes what the server compressed (the header that would offer the encodings is left out
  // unless the caller sends one: see buildHeaderList).
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_HTTPHEADER, headers_.get());
  if (request_.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (request_.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    if (request_.method == "POST") {
      set(CURLOPT_POST, 1L);
    } else {
      set(CURLOPT_CUSTOMREQUEST, request_.method.c_str());
    }
    if (request_.method == "POST" || !request_.body.empty()) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
      set(CURLOPT_POSTFIELDS, request_.body.data());
    }
  }
  set(CURLOPT_WRITEFUNCTION, &collectBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&response_));
  set(CURLOPT_HEADERFUNCTION, &collectHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&response_));
  return set.status();
}

std::optional<bool> CurlExchange::cancelledAs() const {
  const auto& cancellation = request_.cancellation;
  if (!cancellation || !cancellation->isCancelled()) return std::nullopt;
  return cancellation->isTimedOut();
}

bool CurlExchange::mayOpenConnection() {
  if ((cancelledBeforeSending_ = cancelledAs())) return false;
  if (connectionsHanded_ == 0) return true;
  resendRefused_ = true;
  return false;
}

void CurlExchange::noteHandshakeDecision(bool refused) {
  trustAsked_ = true;
  refused_ = refused;
}

bool CurlExchange::approveConnection() {
  if (++connectionsHanded_ > 1) {
    resendRefused_ = true;
    return false;
  }
  const curl_tlssessioninfo* info = nullptr;
  SSL* ssl = nullptr;
  if (curl_easy_getinfo(handle_.get(), CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK &&
      info != nullptr && info->backend == CURLSSLBACKEND_OPENSSL) {
    ssl = static_cast<SSL*>(info->internals);
  }
  const CheckedConnection* connection = ssl ? checkedConnectionOf(ssl, /*create=*/false) : nullptr;
  if (connection == nullptr || !connection->asked || connection->refused) {
    unchecked_ = true;
    return false;
  }
  // The handshake is over: nothing of the opener may be reached from this connection any more.
  SSL_CTX_set_ex_data(SSL_get_SSL_CTX(ssl), openerIndex(), nullptr);
  // On its own connection, its handshake asked this exchange's decision. On a connection kept
  // from an earlier exchange: this exchange's decision, on what that handshake showed.
  if (connection->openerId != id_) {
    trustAsked_ = true;
    refused_ = !trust_ || !trust_(connection->trust);
    if (refused_) return false;
  }
  // The last look before the request goes out: a cancel made by now, on any thread (inside the
  // decision above too), keeps it from being sent.
  cancelledBeforeSending_ = cancelledAs();
  return !cancelledBeforeSending_;
}

CurlExchange::Outcome CurlExchange::finish(CURLcode result) {
  if (cancelledBeforeSending_) return cancelled(*cancelledBeforeSending_);
  if (resendRefused_) {
    return failure(CURLE_GOT_NOTHING, false, 0,
                   "the connection closed before the answer; the request is not sent again");
  }
  if (unchecked_) {
    return failure(CURLE_PEER_FAILED_VERIFICATION, false, 0, "server trust was never evaluated");
  }
  if (result != CURLE_OK) {
    long osErrno = 0;
    curl_easy_getinfo(handle_.get(), CURLINFO_OS_ERRNO, &osErrno);
    return failure(result, refused_, osErrno, errorText_);
  }
  // A TLS answer can only have come through the checks above; if it somehow did not, the
  // server was never checked and its answer is not handed on.
  if (!trustAsked_) {
    return failure(CURLE_PEER_FAILED_VERIFICATION, false, 0, "server trust was never evaluated");
  }
  long status = 0;
  curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &status);
  response_.status = status;
  return {std::move(response_), std::nullopt};
}

CurlExchange::Outcome CurlExchange::cancelled(bool timedOut) {
  return failure(timedOut ? CURLE_OPERATION_TIMEDOUT : CURLE_ABORTED_BY_CALLBACK);
}

}  // namespace zlm::platform
