#include "Platform/CurlTransport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Security/ZLMOpenSSL.h"
#include "support/HeldLookups.h"
#include "support/TestEnvironment.h"
#include "zelmor/platform/SerialQueue.h"

namespace zlm::platform {
namespace {

using namespace std::chrono_literals;

// --- A loopback listener, and a tiny TLS server over it -------------------------------------

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Listens on 127.0.0.1 at a free port.
Socket listenOnLoopback(uint16_t* port) {
  Socket socket(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.fd(), 16) != 0 ||
      ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "cannot listen: " << errno;
  }
  *port = ntohs(address.sin_port);
  return socket;
}

// A connection waiting in the backlog, or an invalid socket after `wait`.
Socket acceptWithin(const Socket& listener, std::chrono::milliseconds wait) {
  pollfd fds{listener.fd(), POLLIN, 0};
  if (::poll(&fds, 1, static_cast<int>(wait.count())) <= 0) return Socket();
  return Socket(::accept(listener.fd(), nullptr, nullptr));
}

using SslCtxPtr = std::unique_ptr<SSL_CTX, zlm::openssl::Deleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, zlm::openssl::Deleter<SSL_free>>;

// A self-signed certificate for "localhost" only, made by the openssl command.
struct Certificate {
  explicit Certificate(const std::filesystem::path& dir)
      : certFile(dir / "cert.pem"), keyFile(dir / "key.pem") {
    int status = -1;
    test::runCommand(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost -keyout '" +
            keyFile.string() + "' -out '" + certFile.string() + "' 2>/dev/null",
        "", &status);
    EXPECT_EQ(status, 0);
    const std::string der = test::runCommand("openssl rsa -in '" + keyFile.string() +
                                             "' -RSAPublicKey_out -outform DER 2>/dev/null");
    publicKeyPkcs1.assign(der.begin(), der.end());
  }
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
  std::vector<uint8_t> publicKeyPkcs1;  // as the openssl command writes it
};

// An answer that never comes: the connection stays open, unanswered, until the server stops.
constexpr char kNeverAnswer[] = "(never)";

// A TLS server on loopback that keeps connections open between requests (HTTP/1.1), each on a
// thread of its own. Every request gets the next scripted answer, else the standing one; an
// empty answer drops the connection unanswered, kNeverAnswer keeps it waiting, and an answer
// carrying "Connection: close" closes it once written. New connections present the current
// certificate.
class TlsServer {
 public:
  TlsServer(const Certificate& certificate, std::string response)
      : response_(std::move(response)), listener_(listenOnLoopback(&port_)) {
    // A client that refuses our certificate hangs up while we still write.
    ::signal(SIGPIPE, SIG_IGN);
    useCertificate(certificate);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    stop_ = true;
    thread_.join();
    std::vector<std::thread> connections;
    {
      std::lock_guard lock(mutex_);
      connections.swap(connections_);
    }
    for (auto& connection : connections) connection.join();
  }

  // The certificate of every connection from now on; connections already open keep theirs.
  void useCertificate(const Certificate& certificate) {
    SslCtxPtr context(SSL_CTX_new(TLS_server_method()));
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(context.get(), certificate.certFile.c_str()), 1);
    EXPECT_EQ(
        SSL_CTX_use_PrivateKey_file(context.get(), certificate.keyFile.c_str(), SSL_FILETYPE_PEM),
        1);
    std::lock_guard lock(mutex_);
    contexts_.push_back(std::move(context));
  }
  // The answer of the next request; several queue up in order.
  void script(std::string answer) {
    std::lock_guard lock(mutex_);
    scripted_.push_back(std::move(answer));
  }

  uint16_t port() const { return port_; }
  std::string url(const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(port_) + "/zelmor/apiHeartbeat";
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits until `count` requests have arrived in all; false when `timeout` passed first.
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  }
  int handshakes() const { return handshakes_.load(); }
  int resumedHandshakes() const { return resumed_.load(); }

 private:
  void serve() {
    while (!stop_) {
      Socket connection = acceptWithin(listener_, 20ms);
      if (connection.fd() < 0) continue;
      std::lock_guard lock(mutex_);
      connections_.emplace_back(
          [this, c = std::move(connection)]() mutable { talk(std::move(c)); });
    }
  }

  // Reads on `ssl` into `buffer` until `complete` holds; false when the client hung up or the
  // server stops.
  bool readUntil(SSL* ssl, int fd, std::string& buffer, const std::function<bool()>& complete) {
    char chunk[4096];
    while (!complete()) {
      if (SSL_pending(ssl) == 0) {
        pollfd fds{fd, POLLIN, 0};
        const int ready = ::poll(&fds, 1, 20);
        if (stop_) return false;
        if (ready <= 0) continue;
      }
      const int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }

  void talk(Socket connection) {
    SslPtr ssl;
    {
      std::lock_guard lock(mutex_);
      ssl.reset(SSL_new(contexts_.back().get()));
    }
    SSL_set_fd(ssl.get(), connection.fd());
    if (SSL_accept(ssl.get()) != 1) return;  // the client refused us
    ++handshakes_;
    if (SSL_session_reused(ssl.get())) ++resumed_;
    std::string buffer;
    while (!stop_) {
      size_t end = std::string::npos;
      if (!readUntil(ssl.get(), connection.fd(), buffer,
                     [&] { return (end = buffer.find("\r\n\r\n")) != std::string::npos; })) {
        return;
      }
      const size_t length = contentLength(buffer.substr(0, end));
      if (!readUntil(ssl.get(), connection.fd(), buffer,
                     [&] { return buffer.size() >= end + 4 + length; })) {
        return;
      }
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(buffer.substr(0, end + 4 + length));
        if (scripted_.empty()) {
          answer = response_;
        } else {
          answer = std::move(scripted_.front());
          scripted_.pop_front();
        }
      }
      arrived_.notify_all();
      buffer.erase(0, end + 4 + length);
      if (answer.empty()) return;  // dropped unanswered
      if (answer == kNeverAnswer) {
        std::string ignored;
        readUntil(ssl.get(), connection.fd(), ignored, [] { return false; });
        return;
      }
      SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size()));
      if (answer.find("Connection: close\r\n") != std::string::npos) {
        SSL_shutdown(ssl.get());
        return;
      }
    }
  }

  static size_t contentLength(const std::string& head) {
    static const std::string kName = "\r\ncontent-length:";
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find(kName);
    return at == std::string::npos ? 0 : std::stoul(lower.substr(at + kName.size()));
  }

  const std::string response_;
  uint16_t port_ = 0;
  Socket listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::atomic<int> resumed_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;  // told of every request
  std::vector<SslCtxPtr> contexts_;          // guarded by mutex_: the last one is current
  std::deque<std::string> scripted_;         // guarded by mutex_
  std::vector<std::string> requests_;        // guarded by mutex_
  std::vector<std::thread> connections_;     // guarded by mutex_
  std::thread thread_;
};

// --- Running one exchange -------------------------------------------------------------------

struct Outcome {
  std::optional<HttpResponse> response;
  std::optional<Error> error;
  std::string threadName;
  std::thread::id threadId;
  std::vector<ServerTrust> trustAsked;
};

using Decide = std::function<bool(const ServerTrust&)>;

Outcome exchange(HttpTransport& transport, HttpRequest request, Decide decide) {
  auto asked = std::make_shared<std::vector<ServerTrust>>();
  // Shared with the completion, which may come after this returns.
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto result = promise->get_future();
  transport.send(
      std::move(request),
      [asked, decide = std::move(decide)](const ServerTrust& trust) {
        asked->push_back(trust);
        return decide(trust);
      },
      [promise](std::optional<HttpResponse> response, std::optional<Error> error) {
        promise->set_value({std::move(response),
                            std::move(error),
                            currentThreadName(),
                            std::this_thread::get_id(),
                            {}});
      });
  if (result.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the exchange never completed";
    return Outcome{};
  }
  Outcome outcome = result.get();
  outcome.trustAsked = *asked;
  return outcome;
}

Outcome exchange(HttpTransport& transport, HttpRequest request, bool trustAnswer = true) {
  return exchange(transport, std::move(request),
                  [trustAnswer](const ServerTrust&) { return trustAnswer; });
}

HttpRequest get(const std::string& url, std::chrono::milliseconds timeout = 10s) {
  HttpRequest request;
  request.url = url;
  request.timeout = timeout;
  return request;
}

int64_t errorCode(const Outcome& outcome) {
  EXPECT_FALSE(outcome.response.has_value());
  EXPECT_TRUE(outcome.error.has_value());
  if (!outcome.error) return 0;
  EXPECT_EQ(outcome.error->domain, "NSURLErrorDomain");
  return outcome.error->code;
}

std::string gzipped(const std::string& text) {
  z_stream stream{};
  EXPECT_EQ(
      deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  std::string out(compressBound(static_cast<uLong>(text.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// --- The one translation of curl codes ------------------------------------------------------

TEST(CurlTransportErrors, EveryCurlCodeMapsToOneUrlError) {
  struct Case {
    CURLcode code;
    bool refusedByTrust;
    long osErrno;
    int64_t expected;
  };
  const Case cases[] = {
      {CURLE_UNSUPPORTED_PROTOCOL, false, 0, -1002},
      {CURLE_URL_MALFORMAT, false, 0, -1000},
      {CURLE_OPERATION_TIMEDOUT, false, 0, -1001},
      {CURLE_COULDNT_RESOLVE_HOST, false, 0, -1003},
      {CURLE_COULDNT_CONNECT, false, ECONNREFUSED, -1004},
      {CURLE_COULDNT_CONNECT, false, ENETUNREACH, -1009},
      {CURLE_GOT_NOTHING, false, 0, -1005},
      {CURLE_RECV_ERROR, false, 0, -1005},
      {CURLE_SEND_ERROR, false, 0, -1005},
      {CURLE_PARTIAL_FILE, false, 0, -1005},
      {CURLE_WEIRD_SERVER_REPLY, false, 0, -1011},
      {CURLE_BAD_CONTENT_ENCODING, false, 0, -1016},
      {CURLE_WRITE_ERROR, false, 0, -1103},
      {CURLE_SSL_CONNECT_ERROR, false, 0, -1200},
      {CURLE_SSL_CACERT_BADFILE, false, 0, -1200},
      {CURLE_PEER_FAILED_VERIFICATION, false, 0, -1202},
      {CURLE_ABORTED_BY_CALLBACK, false, 0, -999},
      // A refusal by the trust decision is a cancellation, whatever curl made of it.
      {CURLE_PEER_FAILED_VERIFICATION, true, 0, -999},
      {CURLE_SSL_CONNECT_ERROR, true, 0, -999},
      // Codes without a counterpart.
      {CURLE_LOGIN_DENIED, false, 0, -1},
      {CURLE_OUT_OF_MEMORY, false, 0, -1},
      {CURLE_NOT_BUILT_IN, false, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(curl_easy_strerror(c.code));
    const Error error =
        CurlTransport::errorForCurlCode(c.code, c.refusedByTrust, c.osErrno, "detail text");
    EXPECT_EQ(error.domain, "NSURLErrorDomain");
    EXPECT_EQ(error.code, c.expected);
    EXPECT_EQ(error.userInfo.value("curlCode", -12345), static_cast<int>(c.code));
    EXPECT_FALSE(error.localizedDescription().empty());
    EXPECT_EQ(error.userInfo.value("curlMessage", ""), "detail text");
  }
  EXPECT_EQ(CurlTransport::errorForCurlCode(CURLE_OPERATION_TIMEDOUT).localizedDescription(),
            "The request timed out.");
  EXPECT_FALSE(CurlTransport::errorForCurlCode(CURLE_GOT_NOTHING).userInfo.contains("curlMessage"));
}

// --- Exchanges ------------------------------------------------------------------------------

TEST(CurlTransport, RefusesAnythingButHttpsWithoutConnecting) {
  uint16_t port = 0;
  const Socket listener = listenOnLoopback(&port);
  CurlTransport transport;
  for (const std::string scheme : {"http", "ftp", "httpsx", "file"}) {
    SCOPED_TRACE(scheme);
    const Outcome outcome =
        exchange(transport, get(scheme + "://127.0.0.1:" + std::to_string(port) + "/zelmor/x"));
    EXPECT_EQ(errorCode(outcome), -1002);
    EXPECT_EQ(outcome.threadName, "URLSession");
    EXPECT_NE(outcome.threadId, std::this_thread::get_id());
    EXPECT_TRUE(outcome.trustAsked.empty());
  }
  EXPECT_LT(acceptWithin(listener, 100ms).fd(), 0) << "something connected";
}

TEST(CurlTransport, TimesOutOnAServerThatNeverAnswers) {
  uint16_t port = 0;
  const Socket listener = listenOnLoopback(&port);  // the kernel accepts; nobody ever reads
  CurlTransport transport;
  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome =
      exchange(transport, get("https://127.0.0.1:" + std::to_string(port) + "/", 400ms));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(errorCode(outcome), -1001);
  EXPECT_EQ(outcome.error->userInfo.value("curlCode", 0), CURLE_OPERATION_TIMEDOUT);
  EXPECT_GE(elapsed, 350ms);
  EXPECT_LT(elapsed, 10s);
}

TEST(CurlTransport, HandsBackARedirectWithoutFollowingIt) {
  test::TempDir dir;
  const Certificate certificate(dir.path());
  TlsServer server(certificate, "");  // replaced below once the port is known
  // A second server whose redirect points at the first one.
  const std::string redirect = "HTTP/1.1 302 Found\r\nLocation: " + server.url() +
                               "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved";
  TlsServer redirecting(certificate, redirect);
  CurlTransport transport({certificate.certFile});

  const Outcome outcome = exchange(transport, get(redirecting.url()));
  ASSERT_TRUE(outcome.response) << outcome.error->description();
  EXPECT_EQ(outcome.response->status, 302);
  EXPECT_EQ(outcome.response->body, "moved");
  bool sawLocation = false;
  for (const auto& [name, value] : outcome.response->headers) {
    if (name == "Location") sawLocation = value == server.url();
  }
  EXPECT_TRUE(sawLocation);
  EXPECT_EQ(redirecting.requests().size(), 1u);
  EXPECT_EQ(server.handshakes(), 0);
  EXPECT_EQ(outcome.threadName, "URLSession");

  // The decision was asked once, with a sound chain and the leaf's RSA key in PKCS#1 form.
  ASSERT_EQ(outcome.trustAsked.size(), 1u);
  EXPECT_EQ(outcome.trustAsked[0].evaluation, ServerTrust::kProceed);
  ASSERT_TRUE(outcome.trustAsked[0].leafPublicKey);
  EXPECT_EQ(outcome.trustAsked[0].leafPublicKey->der, certificate.publicKeyPkcs1);
}

TEST(CurlTransport, SendsTheRequestAsGivenAndDecodesAGzipAnswer) {
  test::TempDir dir;
  const Certificate certificate(dir.path());
  const std::string body = std::string(2000, 'z') + "{\"body\":{\"timestamp\":1}}";
  const std::string wire = gzipped(body);
  TlsServer server(certificate,
                   "HTTP/1.1 503 Service Unavailable\r\nContent-Encoding: gzip\r\n"
                   "Content-Length: " +
                       std::to_string(wire.size()) + "\r\n\r\n" + wire);
  CurlTransport transport({certificate.certFile});

  HttpRequest request = get(server.url());
  request.method = "POST";
  request.body = "{\"a\":1}";
  request.headers = {{"Accept-Encoding", "gzip"}, {"JWT", "true"}};
  const Outcome outcome = exchange(transport, request);
  ASSERT_TRUE(outcome.response) << outcome.error->description();
  EXPECT_EQ(outcome.response->status, 503);
  EXPECT_EQ(outcome.response->body, body);

  ASSERT_EQ(server.requests().size(), 1u);
  const std::string sent = server.requests()[0];
  EXPECT_EQ(sent.rfind("POST /zelmor/apiHeartbeat HTTP/1.1\r\n", 0), 0u) << sent;
  EXPECT_NE(sent.find("\r\nAccept-Encoding: gzip\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\r\nJWT: true\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\r\nContent-Length: 7\r\n"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("Expect:"), std::string::npos) << sent;
  // No content type of libcurl's own (its default would be a form encoding).
  EXPECT_EQ(sent.find("Content-Type"), std::string::npos) << sent;

  // A content type given goes out as given, once.
  request.headers = {{"Content-Type", "application/json"}};
  ASSERT_TRUE(exchange(transport, request).response);
  ASSERT_EQ(server.requests().size(), 2u);
  const std::string typed = server.requests()[1];
  const size_t type = typed.find("\r\nContent-Type: application/json\r\n");
  EXPECT_NE(type, std::string::npos) << typed;
  EXPECT_EQ(typed.find("Content-Type", type + 3), std::string::npos) << typed;

  // A header that would smuggle another one in is refused before anything is sent.
  request.headers = {{"X-Note", "a\r\nX-Injected: 1"}};
  EXPECT_NE(errorCode(exchange(transport, request)), 0);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(CurlTransport, TrustRefusalCancelsAndABadChainOrHostFailsEvenWhenTrusted) {
  test::TempDir dir;
  const Certificate certificate(dir.path());
  TlsServer server(certificate, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");

  {
    CurlTransport transport({certificate.certFile});
    const Outcome refused = exchange(transport, get(server.url()), /*trustAnswer=*/false);
    EXPECT_EQ(errorCode(refused), -999);
    ASSERT_EQ(refused.trustAsked.size(), 1u);
    EXPECT_EQ(refused.trustAsked[0].evaluation, ServerTrust::kProceed);

    // The certificate names "localhost" only: the address itself does not match it.
    const Outcome wrongHost = exchange(transport, get(server.url("127.0.0.1")));
    EXPECT_EQ(errorCode(wrongHost), -1202);
    EXPECT_EQ(wrongHost.trustAsked.size(), 1u);
  }
  {
    // The system's store does not know the self-signed certificate: the decision still sees the
    // server, as a recoverable failure, and its yes does not make the chain good.
    CurlTransport transport;
    const Outcome untrusted = exchange(transport, get(server.url()));
    EXPECT_EQ(errorCode(untrusted), -1202);
    ASSERT_EQ(untrusted.trustAsked.size(), 1u);
    EXPECT_EQ(untrusted.trustAsked[0].evaluation, ServerTrust::kRecoverableTrustFailure);
    ASSERT_TRUE(untrusted.trustAsked[0].leafPublicKey);
    EXPECT_EQ(untrusted.trustAsked[0].leafPublicKey->der, certificate.publicKeyPkcs1);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(CurlTransport, DestructionCancelsRunningExchangesAndJoinsTheirThreads) {
  uint16_t port = 0;
  const Socket listener = listenOnLoopback(&port);
  auto transport = std::make_shared<CurlTransport>();
  std::atomic<int> calls{0};
  std::promise<std::optional<Error>> finished;
  transport->send(get("https://127.0.0.1:" + std::to_string(port) + "/", 30s), nullptr,
                  [&](std::optional<HttpResponse>, std::optional<Error> error) {
                    if (++calls == 1) finished.set_value(std::move(error));
                  });
  // The exchange has connected (and waits for a handshake that never comes).
  const Socket connected = acceptWithin(listener, 10s);
  ASSERT_GE(connected.fd(), 0);
  const auto start = std::chrono::steady_clock::now();
  transport.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The completion ran before the destructor returned, exactly once, as a cancellation.
  EXPECT_EQ(calls.load(), 1);
  auto error = finished.get_future().get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, -999);
}

TEST(CurlTransport, MayBeReleasedFromItsOwnCompletion) {
  auto transport = std::make_shared<CurlTransport>();
  auto released = std::make_shared<std::promise<void>>();
  auto* raw = transport.get();
  // The completion holds the last reference and drops it on the exchange's own thread.
  raw->send(get("http://127.0.0.1/"), nullptr,
            [keep = std::move(transport), released](std::optional<HttpResponse>,
                                                    std::optional<Error>) mutable {
              keep.reset();
              released->set_value();
            });
  EXPECT_EQ(released->get_future().wait_for(10s), std::future_status::ready);
}

// --- Kept connections, and the checks every exchange still gets ------------------------------

constexpr char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
constexpr char kOkAndClose[] =
    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// Trusts the leaf key of `certificate` only, as a pin does.
Decide pinnedTo(const Certificate& certificate) {
  return [key = certificate.publicKeyPkcs1](const ServerTrust& trust) {
    return trust.leafPublicKey && trust.leafPublicKey->der == key;
  };
}

TEST(CurlTransport, ExchangesToOneOriginShareAConnectionAndEachAsksItsDecision) {
  test::TempDir dir;
  const Certificate certificate(dir.path());
  TlsServer server(certificate, kOk);
  CurlTransport transport({certificate.certFile});
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    const Outcome outcome = exchange(transport, get(server.url()));
    ASSERT_TRUE(outcome.response) << outcome.error->description();
    // Each exchange's own decision, once, with what the connection's handshake showed.
    ASSERT_EQ(outcome.trustAsked.size(), 1u);
    EXPECT_EQ(outcome.trustAsked[0].evaluation, ServerTrust::kProceed);
    ASSERT_TRUE(outcome.trustAsked[0].leafPublicKey);
    EXPECT_EQ(outcome.trustAsked[0].leafPublicKey->der, certificate.publicKeyPkcs1);
  }
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.handshakes(), 1);
}

TEST(CurlTransport, AKeptConnectionNeverSkipsTheDecision) {
  test::TempDir dir;
  const Certificate certificate(dir.path());
  TlsServer server(certificate, kOk);
  CurlTransport transport({certificate.certFile});
  // The decision changes between exchanges to the same origin.
  struct Step {
    const char* name;
    bool trusted;
    size_t requests;  // what the server has seen afterwards
    int handshakes;
  };
  const Step steps[] = {
      {"trusted: a new connection", true, 1, 1},
      {"refused on the kept connection: nothing is sent", false, 1, 1},
      {"trusted: the refused connection is gone", true, 2, 2},
      {"trusted: kept again", true, 3, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const Outcome outcome = exchange(transport, get(server.url()), step.trusted);
    EXPECT_EQ(outcome.trustAsked.size(), 1u);
    if (step.trusted) {
      EXPECT_TRUE(outcome.response) << outcome.error->description();
    } else {
      EXPECT_EQ(errorCode(outcome), -999);
    }
    EXPECT_EQ(server.requests().size(), step.requests);
    EXPECT_EQ(server.handshakes(), step.handshakes);
  }
}

TEST(CurlTransport, ANewServerKeyIsDecidedOnTheConnectionThatBringsIt) {
  test::TempDir dir;
  test::TempDir otherDir;
  const Certificate pinned(dir.path());
  const Certificate other(otherDir.path());
  const auto authorities = test::writeFile(
      dir.path(), "both.pem",
      test::runCommand("cat '" + pinned.certFile.string() + "' '" + other.certFile.string() + "'"));
  TlsServer server(pinned, kOk);
  CurlTransport transport({authorities});

  ASSERT_TRUE(exchange(transport, get(server.url()), pinnedTo(pinned)).response);
  // From now on the server presents another key on new connections; the kept one keeps its
  // own, and this answer closes it.
  server.useCertificate(other);
  server.script(kOkAndClose);
  const Outcome kept = exchange(transport, get(server.url()), pinnedTo(pinned));
  ASSERT_TRUE(kept.response) << kept.error->description();
  ASSERT_EQ(kept.trustAsked.size(), 1u);
  EXPECT_EQ(kept.trustAsked[0].leafPublicKey->der, pinned.publicKeyPkcs1);
  EXPECT_EQ(server.handshakes(), 1);

  const Outcome changed = exchange(transport, get(server.url()), pinnedTo(pinned));
  EXPECT_EQ(errorCode(changed), -999);
  ASSERT_EQ(changed.trustAsked.size(), 1u);
  ASSERT_TRUE(changed.trustAsked[0].leafPublicKey);
  EXPECT_EQ(changed.trustAsked[0].leafPublicKey->der, other.publicKeyPkcs1);
  // That handshake was refused, so the server counts none, and saw no request.
  EXPECT_EQ(server.handshakes(), 1);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(CurlTransport, NoSessionIsResumedAndNoRequestIsSentTwice) {
  test::TempDir dir;
  const Certificate certificate(dir.path());
  // Every answer closes its connection: each exchange opens a new one.
  TlsServer server(certificate, kOkAndClose);
  CurlTransport transport({certificate.certFile});
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    const Outcome outcome = exchange(transport, get(server.url()));
    ASSERT_TRUE(outcome.response) << outcome.error->description();
    EXPECT_EQ(outcome.trustAsked.size(), 1u);
    EXPECT_EQ(server.handshakes(), i);
  }
  // Each was a full handshake, which the server would have let resume the one before.
  EXPECT_EQ(server.resumedHandshakes(), 0);

  // A kept connection that is lost under a request: libcurl would send it again on a new
  // connection, though the server may have acted on it. The exchange fails instead.
  server.script(kOk);
  server.script("");
  ASSERT_TRUE(exchange(transport, get(server.url())).response);
  const Outcome lost = exchange(transport, get(server.url()));
  EXPECT_EQ(errorCode(lost), -1005);
  EXPECT_EQ(server.requests().size(), 5u);
  EXPECT_EQ(server.handshakes(), 4);
  // The next exchange goes out on a new connection.
  ASSERT_TRUE(exchange(transport, get(server.url())).response);
  EXPECT_EQ(server.requests().size(), 6u);
  EXPECT_EQ(server.handshakes(), 5);
}

// The header lines of a raw request, in order, without the request line.
std::vector<std::string> headerLinesOf(const std::string& request) {
  std::vector<std::string> lines;
  size_t at = request.find("\r\n");
  while (at != std::string::npos) {
    const size_t next = request.find("\r\n", at + 2);
    if (next == std::string::npos || next == at + 2) break;  // the blank line ends the head
    lines.push_back(request.substr(at + 2, next - at - 2));
    at = next;
  }
  return lines;
}

TEST(CurlTransport, SendsExactlyTheCallersHeadersAndWhatHttpNeeds) {
  test::TempDir dir;
  const Certificate certificate(dir.path());
  TlsServer server(certificate, kOk);
  CurlTransport transport({certificate.certFile});
  const std::string host = "Host: localhost:" + std::to_string(server.port());
  struct Case {
    const char* name;
    const char* method;
    HttpHeaders headers;
    std::string body;
  };
  // The kinds of request the library sends.
  const Case cases[] = {
      {"a heartbeat",
       "GET",
       {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
       ""},
      {"a signed request", "POST", {{"JWT", "true"}, {"Accept-Encoding", "gzip"}}, "a.b.c"},
      {"an unsigned request",
       "POST",
       {{"Content-Type", "application/json"},
        {"Accept", "application/json"},
        {"Accept-Encoding", "gzip"}},
       "{\"body\":{}}"},
      {"a log upload",
       "POST",
       {{"Connection", "Keep-Alive"},
        {"Content-Type", "multipart/form-data;  boundary=0xHmIjOzRiGtRxH"},
        {"sheader", "{\"otp\":\"1\"}"},
        {"mheader", "{\"app_id\":\"a\"}"},
        {"X-File-Name", "logs_123456789.zip"},
        {"signature", "invalid_signature"}},
       std::string("PK\x03\x04", 4) + std::string(3000, 'z')},
      {"no header at all", "GET", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request = get(server.url());
    request.method = c.method;
    request.headers = c.headers;
    request.body = c.body;
    const size_t before = server.requests().size();
    ASSERT_TRUE(exchange(transport, request).response);
    ASSERT_EQ(server.requests().size(), before + 1);
    // Host first, the caller's headers in the caller's order, a body's length: nothing else
    // (no "Accept: */*", no "Accept-Encoding" of libcurl's own, no "Expect").
    std::vector<std::string> expected = {host};
    for (const auto& [name, value] : c.headers) expected.push_back(name + ": " + value);
    if (std::string(c.method) == "POST") {
      expected.push_back("Content-Length: " + std::to_string(c.body.size()));
    }
    EXPECT_EQ(headerLinesOf(server.requests().back()), expected) << server.requests().back();
  }
}

// --- Threads, cancellation, the process environment ------------------------------------------

size_t threadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

TEST(CurlTransport, ManyExchangesRunOnAFixedNumberOfThreads) {
  uint16_t port = 0;
  const Socket listener = listenOnLoopback(&port);  // the kernel accepts; nobody ever answers
  auto transport = std::make_shared<CurlTransport>();
  // Its worker and completion threads (a sanitizer may start one of its own beside the first).
  const size_t idle = threadCount();
  constexpr size_t kExchanges = 300;
  std::vector<std::atomic<int>> calls(kExchanges);
  std::vector<std::atomic<int64_t>> codes(kExchanges);
  for (size_t i = 0; i < kExchanges; ++i) {
    transport->send(get("https://127.0.0.1:" + std::to_string(port) + "/", 60s), nullptr,
                    [&calls, &codes, i](std::optional<HttpResponse>, std::optional<Error> error) {
                      ++calls[i];
                      codes[i] = error ? error->code : 0;
                    });
  }
  // Transfers are under way: one has connected and waits for its handshake.
  const Socket connected = acceptWithin(listener, 10s);
  ASSERT_GE(connected.fd(), 0);
  EXPECT_LE(threadCount(), idle);

  transport.reset();
  for (size_t i = 0; i < kExchanges; ++i) {
    EXPECT_EQ(calls[i].load(), 1) << i;
    EXPECT_EQ(codes[i].load(), -999) << i;
  }
}

TEST(CurlTransport, ACancellationEndsItsExchangeOnce) {
  uint16_t port = 0;
  const Socket listener = listenOnLoopback(&port);  // the kernel accepts; nobody ever answers
  auto transport = std::make_shared<CurlTransport>();
  struct Case {
    const char* name;
    bool beforeSending;
    bool timedOut;
    int64_t code;
  };
  const Case cases[] = {
      {"before it starts", true, false, -999},
      {"before it starts, as a time-out", true, true, -1001},
      {"while it waits", false, false, -999},
      {"while it waits, as a time-out", false, true, -1001},
  };
  // One per case: how often its completion ran, and the first error it got.
  struct Completion {
    std::atomic<int> calls{0};
    std::promise<std::optional<Error>> first;
  };
  std::vector<std::shared_ptr<Completion>> completions;
  std::vector<Socket> connections;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request = get("https://127.0.0.1:" + std::to_string(port) + "/", 60s);
    request.cancellation = std::make_shared<HttpCancellation>();
    if (c.beforeSending) request.cancellation->cancel(c.timedOut);
    auto completion = completions.emplace_back(std::make_shared<Completion>());
    auto first = completion->first.get_future();
    transport->send(request, nullptr,
                    [completion](std::optional<HttpResponse>, std::optional<Error> error) {
                      if (++completion->calls == 1) completion->first.set_value(std::move(error));
                    });
    if (!c.beforeSending) {
      connections.push_back(acceptWithin(listener, 10s));
      ASSERT_GE(connections.back().fd(), 0);
      request.cancellation->cancel(c.timedOut);
      request.cancellation->cancel(!c.timedOut);  // only the first counts
    }
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    const auto error = first.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, c.code);
  }
  transport.reset();
  for (const auto& completion : completions) EXPECT_EQ(completion->calls.load(), 1);
  // The two cancelled before they started never connected.
  EXPECT_EQ(connections.size(), 2u);
  EXPECT_LT(acceptWithin(listener, 0ms).fd(), 0);
}

TEST(CurlTransport, TheProcessEnvironmentChangesNoTransfer) {
  test::TempDir dir;
  const Certificate certificate(dir.path());
  TlsServer server(certificate, kOkAndClose);  // a new connection for every exchange
  uint16_t proxyPort = 0;
  const Socket proxy = listenOnLoopback(&proxyPort);
  const auto keyLog = dir.path() / "tls-keys.log";
  // Set before this process's first transport starts libcurl, which reads it then.
  ::setenv("SSLKEYLOGFILE", keyLog.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  auto transport = std::make_shared<CurlTransport>(CurlTransport::Options{certificate.certFile});
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxyPort);
  for (const char* variable : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    SCOPED_TRACE(variable);
    ::setenv(variable, proxyUrl.c_str(), 1);
    const Outcome outcome = exchange(*transport, get(server.url(), 5s));
    ::unsetenv(variable);
    EXPECT_TRUE(outcome.response) << outcome.error->description();
  }
  EXPECT_EQ(server.requests().size(), 4u);
  transport.reset();
  // Every transfer has ended: a connection to the proxy would be waiting in its backlog.
  EXPECT_LT(acceptWithin(proxy, 0ms).fd(), 0);
  // libcurl may have created the file; no TLS secret went into it.
  std::error_code error;
  const auto size = std::filesystem::file_size(keyLog, error);
  EXPECT_TRUE(error || size == 0) << size << " bytes of TLS secrets";
}

// --- Cancelling an exchange before or after its request went out ---------------------------

TEST(CurlTransport, AnExchangeCancelledBeforeItsRequestWentOutNeverReachesTheServer) {
  test::TempDir dir;
  const Certificate certificate(dir.path());
  struct Way {
    const char* name;
    bool timedOut;
    bool byTrustDecision;  // else before send()
  };
  const Way ways[] = {
      {"cancelled before it was handed over", false, false},
      {"timed out before it was handed over", true, false},
      // The decision about a kept connection is the last step before the request goes out.
      {"cancelled by its own trust decision", false, true},
  };
  constexpr size_t kTrials = 150;
  CurlTransport transport({certificate.certFile});
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    TlsServer server(certificate, kOk);
    // A kept connection: the worker sends on it in the very turn in which it takes an exchange
    // up.
    ASSERT_TRUE(exchange(transport, get(server.url())).response);
    std::vector<std::future<std::optional<Error>>> outcomes;
    for (size_t i = 0; i < kTrials; ++i) {
      HttpRequest request = get(server.url());
      request.cancellation = std::make_shared<HttpCancellation>();
      if (!way.byTrustDecision) request.cancellation->cancel(way.timedOut);
      auto done = std::make_shared<std::promise<std::optional<Error>>>();
      outcomes.push_back(done->get_future());
      transport.send(
          request,
          [cancellation = request.cancellation, way](const ServerTrust&) {
            if (way.byTrustDecision) cancellation->cancel(way.timedOut);
            return true;
          },
          [done](std::optional<HttpResponse>, std::optional<Error> error) {
            done->set_value(std::move(error));
          });
    }
    for (auto& outcome : outcomes) {
      ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
      const std::optional<Error> error = outcome.get();
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, way.timedOut ? -1001 : -999) << error->description();
    }
    const size_t arrived = server.requests().size() - 1;
    std::printf("%s: %zu of %zu reached the server\n", way.name, arrived, kTrials);
    EXPECT_EQ(arrived, 0u);
    // The transport goes on: the next exchange is sent and answered.
    ASSERT_TRUE(exchange(transport, get(server.url())).response);
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

TEST(CurlTransport, AnExchangeCancelledAfterItsRequestWentOutEndsAsCancelled) {
  test::TempDir dir;
  const Certificate certificate(dir.path());
  TlsServer server(certificate, kNeverAnswer);
  CurlTransport transport({certificate.certFile});
  for (const bool timedOut : {false, true}) {
    SCOPED_TRACE(timedOut ? "as timed out" : "as cancelled");
    const size_t before = server.requests().size();
    HttpRequest request = get(server.url(), 60s);
    request.cancellation = std::make_shared<HttpCancellation>();
    // Shared with the completion, which outlives this iteration should it come late.
    auto done = std::make_shared<std::promise<std::optional<Error>>>();
    auto outcome = done->get_future();
    transport.send(
        request, [](const ServerTrust&) { return true; },
        [done](std::optional<HttpResponse>, std::optional<Error> e) {
          done->set_value(std::move(e));
        });
    // The server has it, and will never answer.
    ASSERT_TRUE(server.waitForRequests(before + 1, 20s));
    request.cancellation->cancel(timedOut);
    ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
    const std::optional<Error> error = outcome.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, timedOut ? -1001 : -999);
  }
}

// --- The completion task: moved to its thread, released there ------------------------------

// Counts the copies made of it, and tells on which thread the last of its instances went.
class Tracked {
 public:
  struct Record {
    std::atomic<int> copies{0};
    std::atomic<int> live{0};
    std::promise<std::thread::id> released;
  };
  explicit Tracked(std::shared_ptr<Record> record) : record_(std::move(record)) { ++record_->live; }
  Tracked(const Tracked& other) : record_(other.record_) {
    ++record_->copies;
    ++record_->live;
  }
  Tracked(Tracked&& other) noexcept : record_(std::move(other.record_)) {}
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() {
    if (record_ && --record_->live == 0) record_->released.set_value(std::this_thread::get_id());
  }

 private:
  std::shared_ptr<Record> record_;
};

TEST(CurlTransport, HandsItsCompletionTaskOverWithoutCopyingAndReleasesItThere) {
  test::TempDir dir;
  const Certificate certificate(dir.path());
  // An answer of 8 MiB: the task carries it to the completion thread.
  const std::string big(8u << 20, 'b');
  TlsServer server(certificate, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) +
                                    "\r\n\r\n" + big);
  uint16_t port = 0;
  const Socket silent = listenOnLoopback(&port);  // the kernel accepts; nobody ever answers
  CurlTransport transport({certificate.certFile});
  struct Case {
    const char* name;
    std::string url;
    bool cancel;
    int64_t code;  // 0: answered
  };
  const Case cases[] = {
      {"refused before anything is sent", "http://127.0.0.1/", false, -1002},
      {"answered", server.url(), false, 0},
      {"cancelled", "https://127.0.0.1:" + std::to_string(port) + "/", true, -999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto trustRecord = std::make_shared<Tracked::Record>();
    auto doneRecord = std::make_shared<Tracked::Record>();
    HttpRequest request = get(c.url, 30s);
    request.cancellation = std::make_shared<HttpCancellation>();
    std::promise<std::pair<std::thread::id, int64_t>> ran;
    transport.send(
        request, [tracked = Tracked(trustRecord)](const ServerTrust&) { return true; },
        [tracked = Tracked(doneRecord), &ran, &big](std::optional<HttpResponse> response,
                                                    std::optional<Error> error) {
          const int64_t code = error ? error->code : (response->body == big ? 0 : 1);
          ran.set_value({std::this_thread::get_id(), code});
        });
    const Socket connected = c.cancel ? acceptWithin(silent, 10s) : Socket();
    if (c.cancel) {
      ASSERT_GE(connected.fd(), 0);
      request.cancellation->cancel();
    }
    auto completed = ran.get_future();
    ASSERT_EQ(completed.wait_for(20s), std::future_status::ready);
    const auto [completionThread, code] = completed.get();
    EXPECT_EQ(code, c.code);
    for (const auto& [what, record] :
         {std::pair{"trust decision", trustRecord}, std::pair{"completion", doneRecord}}) {
      SCOPED_TRACE(what);
      auto released = record->released.get_future();
      ASSERT_EQ(released.wait_for(20s), std::future_status::ready);
      EXPECT_EQ(released.get(), completionThread) << "released on another thread";
      EXPECT_EQ(record->copies.load(), 0);
    }
  }
}

// --- A name lookup that never answers ------------------------------------------------------

// What one exchange came to, and when.
struct Timed {
  std::shared_ptr<std::promise<Outcome>> promise = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> future = promise->get_future();
  std::chrono::steady_clock::time_point sent = std::chrono::steady_clock::now();

  // Waits for the outcome and prints how long the exchange took.
  std::optional<Outcome> await(const char* what) {
    if (future.wait_for(20s) != std::future_status::ready) {
      std::printf("%s: no outcome after 20 s\n", what);
      return std::nullopt;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - sent);
    std::printf("%s: ended after %lld ms\n", what, static_cast<long long>(took.count()));
    return future.get();
  }
};

Timed sendTimed(HttpTransport& transport, HttpRequest request) {
  Timed timed;
  transport.send(
      std::move(request), [](const ServerTrust&) { return true; },
      [promise = timed.promise](std::optional<HttpResponse> response, std::optional<Error> error) {
        promise->set_value({std::move(response), std::move(error), "", {}, {}});
      });
  return timed;
}

TEST(CurlTransport, ALookupThatNeverAnswersBoundsNoOtherExchangeAndNotItsOwnEnd) {
  test::TempDir dir;
  const Certificate certificate(dir.path());
  TlsServer server(certificate, kOk);
  CurlTransport transport({certificate.certFile});
  // Let go before the transport, which may otherwise wait for the lookups as it goes.
  const test::HeldLookups lookups("stalled.invalid");
  const std::string stalled = "https://stalled.invalid:443/zelmor/apiHeartbeat";

  // Two exchanges whose lookups never answer: one ends by its own time-out, one by a cancel.
  Timed timingOut = sendTimed(transport, get(stalled, 300ms));
  HttpRequest cancelled = get(stalled, 60s);
  cancelled.cancellation = std::make_shared<HttpCancellation>();
  Timed cancelling = sendTimed(transport, cancelled);
  ASSERT_TRUE(lookups.waitUntilHeld(2, 20s));
  const auto timedOut = timingOut.await("time-out of 300 ms, lookup held");
  ASSERT_TRUE(timedOut);
  EXPECT_EQ(errorCode(*timedOut), -1001);
  cancelled.cancellation->cancel();
  const auto cancelledOutcome = cancelling.await("cancelled, lookup held");
  ASSERT_TRUE(cancelledOutcome);
  EXPECT_EQ(errorCode(*cancelledOutcome), -999);

  // An exchange with a healthy server, sent while a third lookup is held, is answered.
  HttpRequest waiting = get(stalled, 60s);
  waiting.cancellation = std::make_shared<HttpCancellation>();
  Timed pending = sendTimed(transport, waiting);
  ASSERT_TRUE(lookups.waitUntilHeld(3, 20s));
  const auto healthy = sendTimed(transport, get(server.url(), 10s)).await("healthy server");
  ASSERT_TRUE(healthy);
  EXPECT_TRUE(healthy->response) << healthy->error->description();
  // None of the lookups has answered to this moment.
  EXPECT_EQ(lookups.held(), 3);
  waiting.cancellation->cancel();
  const auto last = pending.await("cancelled after the healthy exchange");
  ASSERT_TRUE(last);
  EXPECT_EQ(errorCode(*last), -999);
}

}  // namespace
}  // namespace zlm::platform
