#include "Platform/CurlTransport.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>
#include <utility>

#include "Platform/CurlPtr.h"
#include "zelmor/platform/SerialQueue.h"

namespace zlm::platform {
namespace {

constexpr const char* kUrlErrorDomain = "NSURLErrorDomain";
constexpr const char* kThreadName = "URLSession";

void initCurlOnce() {
  static const CURLcode status = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)status;  // a failed init shows as CURLE_FAILED_INIT from every easy handle
}

// The SSL_CTX slot that carries an exchange's trust check into the verify callback.
int trustCheckIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// One handshake's view of the server, filled in by the verify callback.
struct TrustCheck {
  const TrustDecision* decision = nullptr;
  bool chainFailed = false;  // some certificate of the chain failed OpenSSL's checks
  bool fatal = false;        // ... in a way that no trust setting could mend
  bool asked = false;
  bool refused = false;
};

// Chain failures that no trust setting could mend: a broken or revoked certificate, as opposed
// to one that merely does not lead to a trusted root (or has expired, or names another host).
bool isFatalVerifyError(int error) {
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

// The PKCS#1 RSAPublicKey DER of the certificate's key; none for a key that is not RSA.
std::optional<KeyRef> rsaPublicKeyOf(X509* certificate) {
  EVP_PKEY* key = certificate ? X509_get0_pubkey(certificate) : nullptr;
  if (key == nullptr || !EVP_PKEY_is_a(key, "RSA")) return std::nullopt;
  const int length = i2d_PublicKey(key, nullptr);
  if (length <= 0) return std::nullopt;
  KeyRef ref;
  ref.keyClass = KeyClass::kPublic;
  ref.der.resize(static_cast<size_t>(length));
  unsigned char* out = ref.der.data();
  if (i2d_PublicKey(key, &out) != length) return std::nullopt;
  return ref;
}

// Called by OpenSSL for every certificate of the chain with its verdict, and once more for each
// error it finds; the last call before the chain is accepted is the leaf's (depth 0) success
// signal. Until then every failure is remembered and verification goes on, so that the decision
// is asked there, once, with the whole evaluation, as the platform's trust challenge would be.
// From then on the handshake goes on only while the decision passed and nothing failed; a
// failure reported late fails it at once.
int verifyCertificate(int preverifyOk, X509_STORE_CTX* store) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* check =
      ssl ? static_cast<TrustCheck*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), trustCheckIndex()))
          : nullptr;
  if (check == nullptr || check->decision == nullptr) return 0;  // never without the decision

  if (!preverifyOk) {
    check->chainFailed = true;
    if (isFatalVerifyError(X509_STORE_CTX_get_error(store))) check->fatal = true;
  }
  if (!check->asked) {
    if (!preverifyOk || X509_STORE_CTX_get_error_depth(store) > 0) return 1;
    check->asked = true;
    ServerTrust trust;
    trust.evaluation = !check->chainFailed ? ServerTrust::kProceed
                       : check->fatal      ? ServerTrust::kFatalTrustFailure
                                           : ServerTrust::kRecoverableTrustFailure;
    trust.leafPublicKey = rsaPublicKeyOf(X509_STORE_CTX_get0_cert(store));
    check->refused = !(*check->decision) || !(*check->decision)(trust);
  }
  if (check->refused) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return check->chainFailed ? 0 : 1;
}

CURLcode installTrustCheck(CURL* /*handle*/, void* sslContext, void* userData) {
  auto* context = static_cast<SSL_CTX*>(sslContext);
  if (trustCheckIndex() < 0 || SSL_CTX_set_ex_data(context, trustCheckIndex(), userData) != 1) {
    return CURLE_SSL_CONNECT_ERROR;
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, verifyCertificate);
  return CURLE_OK;
}

// What the callbacks of one transfer collect.
struct Transfer {
  HttpResponse response;
  const std::atomic<bool>* stopping = nullptr;
};

size_t collectBody(char* data, size_t size, size_t count, void* userData) {
  auto* transfer = static_cast<Transfer*>(userData);
  const size_t bytes = size * count;
  if (transfer->response.body.size() + bytes > CurlTransport::kMaxBodyBytes) return 0;
  transfer->response.body.append(data, bytes);
  return bytes;
}

std::string_view trim(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

size_t collectHeader(char* data, size_t size, size_t count, void* userData) {
  auto* transfer = static_cast<Transfer*>(userData);
  const size_t bytes = size * count;
  const std::string_view line(data, bytes);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim answer (100 Continue) is over, keep only the final one's.
    transfer->response.headers.clear();
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    transfer->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                            std::string(trim(line.substr(colon + 1))));
  }
  return bytes;
}

int watchForStop(void* userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(userData)->stopping->load() ? 1 : 0;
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

// The request headers as libcurl takes them; false when one of them is malformed (a line break
// in a value would let it smuggle headers of its own).
bool buildHeaderList(const HttpHeaders& headers, CurlSlistPtr& list) {
  bool expectGiven = false;
  for (const auto& [name, value] : headers) {
    if (!isToken(name) || !isHeaderValue(value)) return false;
    if (equalsIgnoringCase(name, "Expect")) expectGiven = true;
    // "Name;" is libcurl's way of sending a header with an empty value.
    if (!appendToSlist(list, value.empty() ? name + ";" : name + ": " + value)) return false;
  }
  // libcurl would otherwise hold larger bodies back for a "100 Continue".
  return expectGiven || appendToSlist(list, "Expect:");
}

using Outcome = std::pair<std::optional<HttpResponse>, std::optional<Error>>;

Outcome failure(CURLcode code, bool refusedByTrust = false, long osErrno = 0,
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

Outcome performExchange(const CurlTransport::Options& options, const HttpRequest& request,
                        const TrustDecision& decision, const std::atomic<bool>& stopping) {
  if (!isHttpsUrl(request.url)) return failure(CURLE_UNSUPPORTED_PROTOCOL);
  if (!isToken(request.method)) return failure(CURLE_BAD_FUNCTION_ARGUMENT);
  CurlSlistPtr headers;
  if (!buildHeaderList(request.headers, headers)) return failure(CURLE_BAD_FUNCTION_ARGUMENT);

  CurlPtr handle(curl_easy_init());
  if (!handle) return failure(CURLE_FAILED_INIT);

  Transfer transfer;
  transfer.stopping = &stopping;
  TrustCheck check;
  check.decision = &decision;
  char errorText[CURL_ERROR_SIZE] = {};

  OptionSetter set(handle.get());
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, errorText);
  // A connection of its own, with a full handshake, for every exchange.
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.caFile) {
    set(CURLOPT_CAINFO, options.caFile->c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  // Without this callback there would be no pinning: a libcurl that cannot run it (another TLS
  // backend) fails the exchange here instead of connecting unchecked.
  set(CURLOPT_SSL_CTX_FUNCTION, &installTrustCheck);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&check));

  if (request.timeout.count() > 0) {
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    if (request.method == "POST") {
      set(CURLOPT_POST, 1L);
    } else {
      set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.method == "POST" || !request.body.empty()) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set(CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  set(CURLOPT_WRITEFUNCTION, &collectBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(CURLOPT_HEADERFUNCTION, &collectHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &watchForStop);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
  if (set.status() != CURLE_OK) return failure(set.status());

  const CURLcode result = curl_easy_perform(handle.get());
  if (result != CURLE_OK) {
    long osErrno = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_OS_ERRNO, &osErrno);
    return failure(result, check.refused, osErrno, errorText);
  }
  // A TLS answer can only have come through the verify callback; if it somehow did not, the
  // server was never checked and its answer is not handed on.
  if (!check.asked) {
    return failure(CURLE_PEER_FAILED_VERIFICATION, false, 0, "server trust was never evaluated");
  }
  long status = 0;
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = status;
  return {std::move(transfer.response), std::nullopt};
}

// Joins the given threads, leaving the calling thread (which cannot join itself) to end alone.
void joinAll(std::vector<std::thread>& threads) {
  for (auto& thread : threads) {
    if (!thread.joinable()) continue;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

}  // namespace

Error CurlTransport::errorForCurlCode(CURLcode code, bool refusedByTrust, long osErrno,
                                      const std::string& detail) {
  int64_t urlCode = -1;  // unknown
  if (refusedByTrust) {
    urlCode = -999;
  } else {
    switch (code) {
      case CURLE_ABORTED_BY_CALLBACK:
        urlCode = -999;  // cancelled
        break;
      case CURLE_URL_MALFORMAT:
        urlCode = -1000;  // bad URL
        break;
      case CURLE_OPERATION_TIMEDOUT:
        urlCode = -1001;
        break;
      case CURLE_UNSUPPORTED_PROTOCOL:
        urlCode = -1002;
        break;
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        urlCode = -1003;  // cannot find host
        break;
      case CURLE_COULDNT_CONNECT:
        urlCode = osErrno == ENETUNREACH ? -1009 : -1004;
        break;
      case CURLE_INTERFACE_FAILED:
      case CURLE_NO_CONNECTION_AVAILABLE:
        urlCode = -1004;
        break;
      case CURLE_PARTIAL_FILE:
      case CURLE_GOT_NOTHING:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_HTTP2_STREAM:
        urlCode = -1005;  // connection lost
        break;
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_HTTP2:
      case CURLE_HTTP_RETURNED_ERROR:
        urlCode = -1011;  // bad server response
        break;
      case CURLE_BAD_CONTENT_ENCODING:
        urlCode = -1016;  // cannot decode content data
        break;
      case CURLE_WRITE_ERROR:  // only the body limit refuses a write
      case CURLE_FILESIZE_EXCEEDED:
        urlCode = -1103;  // resource exceeds maximum size
        break;
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_ENGINE_NOTFOUND:
      case CURLE_SSL_ENGINE_SETFAILED:
      case CURLE_SSL_ENGINE_INITFAILED:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_SHUTDOWN_FAILED:
      case CURLE_SSL_CRL_BADFILE:
      case CURLE_SSL_CLIENTCERT:
        urlCode = -1200;  // secure connection failed
        break;
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
        urlCode = -1202;  // untrusted server certificate
        break;
      default:
        break;
    }
  }

  const char* description = "unknown error";
  switch (urlCode) {
    case -999:
      description = "cancelled";
      break;
    case -1000:
      description = "bad URL";
      break;
    case -1001:
      description = "The request timed out.";
      break;
    case -1002:
      description = "unsupported URL";
      break;
    case -1003:
      description = "A server with the specified hostname could not be found.";
      break;
    case -1004:
      description = "Could not connect to the server.";
      break;
    case -1005:
      description = "The network connection was lost.";
      break;
    case -1009:
      description = "The Internet connection appears to be offline.";
      break;
    case -1011:
      description = "The server returned a bad response.";
      break;
    case -1016:
      description = "cannot decode content data";
      break;
    case -1103:
      description = "resource exceeds maximum size";
      break;
    case -1200:
      description =
          "An SSL error has occurred and a secure connection to the server cannot be made.";
      break;
    case -1202:
      description = "The certificate for this server is invalid.";
      break;
    default:
      break;
  }

  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  info["NSLocalizedDescription"] = description;
  info["curlCode"] = static_cast<int64_t>(code);
  if (!detail.empty()) info["curlMessage"] = detail;
  return Error(kUrlErrorDomain, urlCode, std::move(info));
}

CurlTransport::CurlTransport(Options options)
    : options_(std::move(options)), registry_(std::make_shared<Registry>()) {
  initCurlOnce();
}

CurlTransport::~CurlTransport() {
  registry_->stopping.store(true);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(registry_->mutex);
    for (auto& [id, thread] : registry_->running) threads.push_back(std::move(thread));
    registry_->running.clear();
    for (auto& thread : registry_->finished) threads.push_back(std::move(thread));
    registry_->finished.clear();
  }
  joinAll(threads);
}

void CurlTransport::send(HttpRequest request, TrustDecision trust, HttpCompletion done) {
  std::vector<std::thread> reaped;
  {
    std::lock_guard lock(registry_->mutex);
    reaped.swap(registry_->finished);
  }
  joinAll(reaped);

  std::lock_guard lock(registry_->mutex);
  const uint64_t id = registry_->nextId++;
  // The thread registers itself under `id` only after this lock is released, so it always finds
  // its own entry when it ends.
  registry_->running.emplace(
      id, std::thread([registry = registry_, options = options_, id, request = std::move(request),
                       trust = std::move(trust), done = std::move(done)]() mutable {
        setCurrentThreadName(kThreadName);
        auto [response, error] = performExchange(options, request, trust, registry->stopping);
        done(std::move(response), std::move(error));
        // Whatever the callbacks keep alive goes now, while this thread is still registered:
        // should that be the transport itself, its destructor sees this thread as its caller.
        done = nullptr;
        trust = nullptr;
        std::lock_guard lock(registry->mutex);
        const auto entry = registry->running.find(id);
        if (entry != registry->running.end()) {
          registry->finished.push_back(std::move(entry->second));
          registry->running.erase(entry);
        }
      }));
}

std::shared_ptr<HttpTransport> makeHttpsTransport(std::optional<std::string> caFile) {
  CurlTransport::Options options;
  if (caFile) options.caFile = std::filesystem::path(*caFile);
  return std::make_shared<CurlTransport>(std::move(options));
}

}  // namespace zlm::platform
