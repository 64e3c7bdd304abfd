#include "Platform/CurlTransport.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/CurlExchange.h"
#include "Platform/CurlPtr.h"
#include "Platform/ProcessExit.h"
#include "Platform/WorkerPool.h"
#include "zelmor/platform/SerialQueue.h"

namespace zlm::platform {
namespace {

constexpr const char* kUrlErrorDomain = "NSURLErrorDomain";
constexpr const char* kThreadName = "URLSession";
// How long the worker sleeps when nothing is due; new work and cancellations wake it at once.
constexpr int kIdleWaitMs = 1000;

void initCurlOnce() {
  static const CURLcode status = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)status;  // a failed init shows as CURLE_FAILED_INIT from every easy handle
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

// The worker owns the multi handle and every exchange from the moment it takes it; other threads
// only hand work over (under mutex_) and wake it.
class CurlTransport::Engine : public std::enable_shared_from_this<Engine> {
 public:
  explicit Engine(Options options)
      : options_(std::move(options)),
        multi_(curl_multi_init()),
        usable_(multi_ != nullptr),
        completions_(kThreadName, kCompletionThreads) {
    stopped_ = !usable_;
  }

  ~Engine() {
    // Only reached once the worker is gone: shutdown() joined it, or it was the last owner.
    if (worker_.joinable()) worker_.detach();
    completions_.shutdown();
  }

  void start() {
    if (!usable_) return;
    // The worker keeps the engine alive until it ends, also past the transport.
    worker_ = std::thread([self = shared_from_this()] { self->run(); });
  }

  void submit(HttpRequest request, TrustDecision trust, HttpCompletion done) {
    const std::shared_ptr<HttpCancellation> cancellation = request.cancellation;
    uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      id = nextId_++;
    }
    auto made = CurlExchange::make(id, options_, std::move(request), std::move(trust));
    if (auto* outcome = std::get_if<CurlExchange::Outcome>(&made)) {
      deliver(std::move(*outcome), std::move(done), std::move(trust));
      return;
    }
    auto exchange = std::move(std::get<std::unique_ptr<CurlExchange>>(made));
    if (!usable_) {
      deliver(CurlExchange::Outcome{std::nullopt, errorForCurlCode(CURLE_FAILED_INIT)},
              std::move(done), exchange->takeTrustDecision());
      return;
    }
    // Registered before the worker can take the exchange, so that no cancel goes unseen: one
    // made before the worker has it is found when the worker takes it up, and the exchange
    // itself looks again right before its request would go out.
    if (cancellation) {
      cancellation->onCancel([weak = weak_from_this(), id](bool timedOut) {
        if (auto engine = weak.lock()) engine->cancel(id, timedOut);
      });
    }
    {
      std::lock_guard lock(mutex_);
      if (!stopped_) {
        incoming_.push_back({std::move(exchange), std::move(done)});
        curl_multi_wakeup(multi_.get());
      }
    }
    if (exchange) {  // the worker has ended: the transport is going
      deliver(CurlExchange::cancelled(false), std::move(done), exchange->takeTrustDecision());
    }
  }

  // From the transport's destructor: ends every exchange and waits for the threads, unless it runs
  // on one of them or the process is ending.
  void shutdown() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      if (!stopped_) curl_multi_wakeup(multi_.get());
    }
    // While the process ends the threads run nothing more and never end: they are not waited
    // for. On the worker itself, it closes the completion threads when it ends.
    if (ProcessExit::hasBegun() || worker_.get_id() == std::this_thread::get_id()) {
      if (worker_.joinable()) worker_.detach();
      return;
    }
    if (worker_.joinable()) worker_.join();
    completions_.shutdown();
  }

 private:
  struct Running {
    std::unique_ptr<CurlExchange> exchange;
    HttpCompletion done;
  };
  using RunningMap = std::map<uint64_t, Running>;

  void cancel(uint64_t id, bool timedOut) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    cancels_.emplace_back(id, timedOut);
    curl_multi_wakeup(multi_.get());
  }

  // Runs the completion on a completion thread, where the caller's callbacks and the answer are
  // released too: the task is moved there, never copied.
  void deliver(CurlExchange::Outcome outcome, HttpCompletion done, TrustDecision trust) {
    std::function<void()> task = [outcome = std::move(outcome), done = std::move(done),
                                  trust = std::move(trust)]() mutable {
      if (done) done(std::move(outcome.first), std::move(outcome.second));
    };
    if (completions_.post(std::move(task))) return;
    // The completion threads have ended (a send on a transport that is going): one thread of its
    // own, so that the completion still runs exactly once and never on the caller's thread.
    std::thread([task = std::move(task)]() mutable {
      setCurrentThreadName(kThreadName);
      const ProcessExit::Turn turn;
      task();
      task = nullptr;
    }).detach();
  }

  void end(RunningMap& running, RunningMap::iterator entry, CurlExchange::Outcome outcome) {
    curl_multi_remove_handle(multi_.get(), entry->second.exchange->handle());
    TrustDecision trust = entry->second.exchange->takeTrustDecision();
    HttpCompletion done = std::move(entry->second.done);
    running.erase(entry);  // the easy handle goes here, on the worker
    deliver(std::move(outcome), std::move(done), std::move(trust));
  }

  // Starts the transfers handed over, unless they were cancelled already.
  void take(RunningMap& running, std::vector<Running>& added) {
    for (Running& item : added) {
      CurlExchange* exchange = item.exchange.get();
      if (const std::optional<bool> timedOut = exchange->cancelledAs()) {
        TrustDecision trust = exchange->takeTrustDecision();
        deliver(CurlExchange::cancelled(*timedOut), std::move(item.done), std::move(trust));
        continue;  // its easy handle goes with `added`, on the worker
      }
      const auto [entry, inserted] = running.emplace(exchange->id(), std::move(item));
      if (curl_easy_setopt(exchange->handle(), CURLOPT_PRIVATE, exchange) != CURLE_OK ||
          curl_multi_add_handle(multi_.get(), exchange->handle()) != CURLM_OK) {
        TrustDecision trust = exchange->takeTrustDecision();
        HttpCompletion done = std::move(entry->second.done);
        running.erase(entry);
        deliver({std::nullopt, errorForCurlCode(CURLE_OUT_OF_MEMORY)}, std::move(done),
                std::move(trust));
      }
    }
  }

  // Moves every transfer on as far as it goes without waiting, and ends those that are done.
  void perform(RunningMap& running) {
    int active = 0;
    curl_multi_perform(multi_.get(), &active);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      const CURLcode result = message->data.result;
      char* exchange = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &exchange);
      const auto entry = running.find(reinterpret_cast<CurlExchange*>(exchange)->id());
      if (entry == running.end()) continue;
      CurlExchange::Outcome outcome = entry->second.exchange->finish(result);
      end(running, entry, std::move(outcome));
    }
  }

  void run() {
    setCurrentThreadName(kThreadName);
    RunningMap running;
    for (;;) {
      std::vector<Running> added;
      std::vector<std::pair<uint64_t, bool>> cancels;
      bool stop = false;
      {
        std::lock_guard lock(mutex_);
        added.swap(incoming_);
        cancels.swap(cancels_);
        stop = stopping_;
        stopped_ = stop;
      }
      {
        // Once the process ends the worker parks here, before it touches libcurl again: what
        // runs is dropped, and no completion is due any more.
        const ProcessExit::Turn turn;
        take(running, added);
        for (const auto& [id, timedOut] : cancels) {
          if (const auto entry = running.find(id); entry != running.end()) {
            end(running, entry, CurlExchange::cancelled(timedOut));
          }
        }
        if (stop) {
          while (!running.empty()) end(running, running.begin(), CurlExchange::cancelled(false));
          multi_.reset();  // closes the kept connections; nobody wakes it any more (stopped_)
          completions_.close();
          return;
        }
        perform(running);
      }
      curl_multi_poll(multi_.get(), nullptr, 0, kIdleWaitMs, nullptr);
    }
  }

  const Options options_;
  CurlMultiPtr multi_;  // used by the worker; others only wake it, under mutex_, until stopped_
  const bool usable_;   // a multi handle was made: without one every exchange fails at once
  WorkerPool completions_;
  std::mutex mutex_;
  std::vector<Running> incoming_;                   // guarded by mutex_
  std::vector<std::pair<uint64_t, bool>> cancels_;  // guarded by mutex_: (id, timed out)
  uint64_t nextId_ = 1;                             // guarded by mutex_
  bool stopping_ = false;                           // guarded by mutex_
  bool stopped_ = false;  // guarded by mutex_: the worker took its last work
  std::thread worker_;
};

CurlTransport::CurlTransport(Options options)
    : engine_(
          (ProcessExit::prepare(), initCurlOnce(), std::make_shared<Engine>(std::move(options)))) {
  engine_->start();
}

CurlTransport::~CurlTransport() {
  engine_->shutdown();
}

void CurlTransport::send(HttpRequest request, TrustDecision trust, HttpCompletion done) {
  engine_->submit(std::move(request), std::move(trust), std::move(done));
}

std::shared_ptr<HttpTransport> makeHttpsTransport(std::optional<std::string> caFile) {
  CurlTransport::Options options;
  if (caFile) options.caFile = std::filesystem::path(*caFile);
  return std::make_shared<CurlTransport>(std::move(options));
}

}  // namespace zlm::platform
