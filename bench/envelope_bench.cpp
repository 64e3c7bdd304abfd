// The cost of the request envelope:
// - building one signed request (next passcode, security header, meta header, token and its
//   signature) beside the bare RSA-2048 PKCS#1 SHA-256 signature of a real signed request's
//   signing input, alone and with what the request makes durable (its counter write);
// - one whole exchange with the local service over loopback (queue, envelope, TLS with the pin
//   check, answer decoding and its signature check) beside a plain libcurl POST of a signed body
//   of the same size to the same service, both over a connection kept between exchanges, in wall
//   time and in the CPU time of this whole process (every thread; the service is another); alone
//   and with a bare sign and every log record and keychain write that the exchange makes durable.
// What each path makes durable is counted before the rows run (DurableCalls.h): the durable
// calls and the bytes written under the keychain folder and the log folder, and each counted
// write is replayed bare, the way the library made it, in a row of its own. Before the rows run
// too, the plain POST must be answered as the exchange is: HTTP 200, and a token that our check
// passes with the exchange's response status.
// The bench starts the local service itself (/usr/bin/python3 tests/service/zelmor_service.py) and
// stops it at exit.
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Communication/ZLMCommunicationManager.h"
#include "DurableCalls.h"
#include "Other/ZLMLogFiles.h"
#include "Platform/CurlTransport.h"
#include "Security/ZLMOpenSSL.h"
#include "Security/ZLMSecurity.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "Utilities/ZLMDefaults.h"
#include "ZelmorBench.h"

extern char** environ;

namespace {

using Json = nlohmann::ordered_json;

// --- the local service ---

struct Service {
  pid_t pid = -1;
  Json document;
  std::filesystem::path folder;
};

Service& service() {
  static Service s;
  return s;
}

std::filesystem::path sourceDir() {
  if (const char* dir = std::getenv("ZELMOR_SOURCE_DIR")) return dir;
  return std::filesystem::path(__FILE__).parent_path().parent_path();
}

void stopService() {
  Service& s = service();
  if (s.pid > 0) {
    ::kill(s.pid, SIGTERM);
    int status = 0;
    ::waitpid(s.pid, &status, 0);
    s.pid = -1;
  }
  std::error_code ec;
  if (!s.folder.empty()) std::filesystem::remove_all(s.folder, ec);
}

// Starts the service as our child, watching us, and waits for its deployment file.
bool startService() {
  Service& s = service();
  std::string pattern =
      (std::filesystem::temp_directory_path() / "zelmor-bench-service-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return false;
  s.folder = pattern;
  const std::string deployment = (s.folder / "deployment.json").string();
  const std::string script = (sourceDir() / "tests" / "service" / "zelmor_service.py").string();
  const std::string pid = std::to_string(::getpid());
  std::vector<std::string> args = {
      "/usr/bin/python3", "-B", script,         "--deployment", deployment,
      "--watch-pid",      pid,  "--idle-limit", "600"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = (s.folder / "service.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = ::posix_spawn(&s.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  std::atexit(stopService);
  for (int i = 0; i < 300; ++i) {
    if (std::filesystem::exists(deployment)) {
      std::ifstream in(deployment);
      std::stringstream text;
      text << in.rdbuf();
      s.document = Json::parse(text.str(), nullptr, false);
      return s.document.is_object();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// --- the device ---

void pairDevice() {
  using Store = zlm::ZLMSecurityHeaderManagement;
  Store::getSignaturePublicKey();  // the device key pair
  Store::setPsid("bench-psid-0123456789abcdef");
  Store::setDeviceID("bench-device");
  Store::setDataCenterIdentifier("US");  // stored when pairing finished
  zlm::ZLMDefaults::setUDActivated("ZLMactivated");
  zlm::ZLMCommunicationManager::sharedInstance().setAppId("bench-app-id");
}

const Json kRequest = {{"request_type", "get_device_info"},
                       {"registration_id", std::string(64, 'a')},
                       {"device_name", "bench"}};

// --- building one signed request ---

// The signed request as the envelope builds it: next passcode, security header, meta header,
// token.
std::optional<std::string> signedRequest() {
  auto& manager = zlm::ZLMCommunicationManager::sharedInstance();
  Json request = kRequest;
  const auto otp = zlm::ZLMSecurityHeaderManagement::getNextOTP();
  if (auto header = manager.security().asyncSecurityHeaderWithOtp(otp, false)) {
    request["security_header"] = std::move(*header);
  }
  request["meta_header"] = manager.metaHeader();
  return zlm::ZLMCommunicationManager::jwtEncode(request);
}

void BM_BuildSignedRequest(benchmark::State& state) {
  size_t tokenSize = 0;
  for (auto _ : state) {
    auto token = signedRequest();
    if (!token) state.SkipWithError("no token");
    tokenSize = token ? token->size() : 0;
    benchmark::DoNotOptimize(token);
  }
  state.counters["token_bytes"] = static_cast<double>(tokenSize);
}
BENCHMARK(BM_BuildSignedRequest)->Unit(benchmark::kMicrosecond);

// The parts of a signed request, to tell where its time goes.
void BM_MetaHeader(benchmark::State& state) {
  auto& manager = zlm::ZLMCommunicationManager::sharedInstance();
  for (auto _ : state) benchmark::DoNotOptimize(manager.metaHeader());
}
BENCHMARK(BM_MetaHeader)->Unit(benchmark::kMicrosecond);

void BM_PasscodeAndSecurityHeader(benchmark::State& state) {
  auto& manager = zlm::ZLMCommunicationManager::sharedInstance();
  for (auto _ : state) {
    benchmark::DoNotOptimize(manager.security().asyncSecurityHeaderWithOtp(
        zlm::ZLMSecurityHeaderManagement::getNextOTP(), false));
  }
}
BENCHMARK(BM_PasscodeAndSecurityHeader)->Unit(benchmark::kMicrosecond);

// The signing input of a real signed request, made at start-up: what the bare sign signs.
std::string& signingInput() {
  static std::string input;
  return input;
}

void BM_BareRsaSignature(benchmark::State& state) {
  const auto ref = zlm::ZLMSecurity::getPrivateKeyRef();
  if (!ref) {
    state.SkipWithError("no device key");
    return;
  }
  const unsigned char* cursor = ref->der.data();
  const zlm::openssl::EvpPkeyPtr key(
      d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(ref->der.size())));
  const std::string& input = signingInput();
  std::vector<unsigned char> signature(static_cast<size_t>(EVP_PKEY_get_size(key.get())));
  for (auto _ : state) {
    const zlm::openssl::EvpMdCtxPtr context(EVP_MD_CTX_new());
    EVP_PKEY_CTX* keyContext = nullptr;
    size_t length = signature.size();
    EVP_DigestSignInit(context.get(), &keyContext, EVP_sha256(), nullptr, key.get());
    EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING);
    EVP_DigestSign(context.get(), signature.data(), &length,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    benchmark::DoNotOptimize(signature.data());
  }
}
BENCHMARK(BM_BareRsaSignature)->Unit(benchmark::kMicrosecond);

// --- what the paths make durable ---

bool exchangeOnce();  // below

struct DurableCounts {
  double counterWrites = 0;   // keychain writes per signed request
  double requestRecords = 0;  // log records per signed request
  double exchangeKeychainWrites = 0;
  double exchangeRecords = 0;
  // How the keychain made its writes, and of what size: alike in a signed request and in an
  // exchange, or there is no one bare keychain write to replay.
  zlm::bench::DurableTally keychainWrite;
  size_t recordBytes = 0;  // a log record's line
};

DurableCounts& durableCounts() {
  static DurableCounts counts;
  return counts;
}

std::vector<std::filesystem::path> durableFolders() {
  return {zlm::platform::Environment::shared().storageRoots().keychainFolder,
          zlm::ZLMLogFiles::logFolder()};
}

// Counts what a signed request and a whole exchange make durable, each over several runs
// after one that warms up (first reads, the connection).
bool countDurableWrites() {
  using zlm::bench::DurableCalls;
  DurableCounts& counts = durableCounts();
  constexpr int kRequests = 10, kExchanges = 5;
  if (!signedRequest() || !exchangeOnce()) return false;

  DurableCalls::start(durableFolders());
  for (int i = 0; i < kRequests; ++i) {
    if (!signedRequest()) return false;
  }
  auto tallies = DurableCalls::stop();
  counts.keychainWrite = tallies[0];
  counts.counterWrites = static_cast<double>(tallies[0].writes()) / kRequests;
  counts.requestRecords = static_cast<double>(tallies[1].writes()) / kRequests;

  DurableCalls::start(durableFolders());
  for (int i = 0; i < kExchanges; ++i) {
    if (!exchangeOnce()) return false;
  }
  tallies = DurableCalls::stop();
  counts.exchangeKeychainWrites = static_cast<double>(tallies[0].writes()) / kExchanges;
  counts.exchangeRecords = static_cast<double>(tallies[1].writes()) / kExchanges;
  counts.recordBytes = tallies[1].bytesPerWrite();
  std::printf(
      "durable writes counted: per signed request %.2f keychain writes (in all: %s), %.2f log "
      "records; per exchange %.2f keychain writes (in all: %s), %.2f log records (%zu bytes "
      "each); elsewhere %s\n",
      counts.counterWrites, counts.keychainWrite.describe().c_str(), counts.requestRecords,
      counts.exchangeKeychainWrites, tallies[0].describe().c_str(), counts.exchangeRecords,
      counts.recordBytes, tallies[2].describe().c_str());
  if (!counts.keychainWrite.alike(tallies[0])) {
    std::fprintf(stderr,
                 "the exchange made its keychain writes otherwise than the signed request: one "
                 "bare keychain write cannot stand for both\n");
    return false;
  }
  if (counts.exchangeRecords > 0 && counts.recordBytes == 0) return false;
  return true;
}

// One keychain write of the counted size with bare calls, the way the keychain made its writes
// in the count.
void BM_BareKeychainWrite(benchmark::State& state) {
  const zlm::bench::DurableTally& keychain = durableCounts().keychainWrite;
  zlm::bench::BareDurableWrite write(
      zlm::platform::Environment::shared().storageRoots().keychainFolder, keychain,
      keychain.bytesPerWrite());
  for (auto _ : state) {
    if (!write.run()) state.SkipWithError("the write failed");
  }
}
BENCHMARK(BM_BareKeychainWrite)->Unit(benchmark::kMicrosecond);

// One log record's line appended to an open file and flushed, as the log files do it.
void BM_BareRecordAppend(benchmark::State& state) {
  const auto path = zlm::ZLMLogFiles::logFolder() / "bare-records";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const std::string line = std::string(durableCounts().recordBytes - 1, 'r') + "\n";
  for (auto _ : state) {
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fdatasync(fd) != 0) {
      state.SkipWithError("the append failed");
    }
  }
  if (fd >= 0) ::close(fd);
  std::error_code ec;
  std::filesystem::remove(path, ec);
}
BENCHMARK(BM_BareRecordAppend)->Unit(benchmark::kMicrosecond);

// --- one whole exchange ---

// One signed exchange through the communication manager: the claims of its answer, when it
// passed.
std::optional<Json> exchangeClaims() {
  std::promise<std::optional<Json>> done;
  zlm::ZLMCommunicationManager::sharedInstance().connectServerWithDict(
      std::make_shared<Json>(kRequest), true, false,
      [&done](auto claims, auto) { done.set_value(std::move(claims)); });
  return done.get_future().get();
}

bool exchangeOnce() {
  return exchangeClaims().has_value();
}

void BM_WholeExchange(benchmark::State& state) {
  for (auto _ : state) {
    if (!exchangeOnce()) state.SkipWithError("the exchange failed");
  }
}
BENCHMARK(BM_WholeExchange)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// The transport alone: the same signed body through the transport over its kept connection,
// with a trust decision that only says yes (the whole exchange pays for the real one).
void BM_TransportPost(benchmark::State& state) {
  const std::optional<std::string> body = signedRequest();
  if (!body) {
    state.SkipWithError("no token");
    return;
  }
  zlm::platform::HttpRequest request;
  request.method = "POST";
  request.url = service().document["baseUrlUS"].get<std::string>() + "/zelmor/phone_access";
  request.headers = {{"JWT", "true"}, {"Accept-Encoding", "gzip"}};
  request.body = *body;
  const auto transport = zlm::platform::Environment::shared().transport();
  const zlm::platform::TrustDecision trust = [](const zlm::platform::ServerTrust&) { return true; };
  for (auto _ : state) {
    std::promise<bool> done;
    transport->send(request, trust,
                    [&done](auto response, auto) { done.set_value(response.has_value()); });
    if (!done.get_future().get()) state.SkipWithError("the exchange failed");
  }
}
BENCHMARK(BM_TransportPost)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// A plain libcurl POST of a signed body like the exchange's to the same service, over a handle
// kept between posts, its answer collected.
class PlainPost {
 public:
  explicit PlainPost(std::string body)
      : url_(service().document["baseUrlUS"].get<std::string>() + "/zelmor/phone_access"),
        ca_(service().document["caFile"].get<std::string>()),
        body_(std::move(body)),
        curl_(curl_easy_init()) {
    headers_ = curl_slist_append(nullptr, "JWT: true");
    headers_ = curl_slist_append(headers_, "Accept-Encoding: gzip");
    headers_ = curl_slist_append(headers_, "Content-Type:");
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body_.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_.size()));
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, static_cast<void*>(&answer_));
  }
  ~PlainPost() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  PlainPost(const PlainPost&) = delete;
  PlainPost& operator=(const PlainPost&) = delete;

  // One POST; false when libcurl failed.
  bool run() {
    answer_.clear();
    return curl_easy_perform(curl_) == CURLE_OK;
  }
  long httpStatus() const {
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  const std::string& answer() const { return answer_; }

 private:
  static size_t collect(char* data, size_t size, size_t count, void* answer) {
    static_cast<std::string*>(answer)->append(data, size * count);
    return size * count;
  }

  std::string url_, ca_, body_, answer_;
  CURL* curl_;
  curl_slist* headers_ = nullptr;
};

// The body of the plain POST, made once at start-up and sent again each time: the service checks
// it as it checks the exchange's (its passcode, already used, aside).
std::string& plainBody() {
  static std::string body;
  return body;
}

// Run before any row: the plain POST is answered, first and sent again, as the exchange is (HTTP
// 200, a token that our check passes, the exchange's response status), or it stands for no part
// of the exchange's work.
bool plainPostAnswersAlike() {
  const std::optional<Json> exchange = exchangeClaims();
  if (!exchange) return false;
  const Json expected = exchange->value("response_status", Json());
  PlainPost post(plainBody());
  for (int i = 0; i < 2; ++i) {
    const bool sent = post.run();
    const auto decoded = zlm::ZLMCommunicationManager::decodeJwt(post.answer());
    const Json status = decoded ? (*decoded)["payload"].value("response_status", Json()) : Json();
    if (!sent || post.httpStatus() != 200 || !decoded || status != expected) {
      std::fprintf(stderr,
                   "the plain POST (%s) was answered otherwise than the exchange (response "
                   "status %s): HTTP %ld, %s, response status %s\n",
                   i == 0 ? "first" : "sent again", expected.dump().c_str(), post.httpStatus(),
                   decoded ? "a token our check passes" : "no token our check passes",
                   status.dump().c_str());
      return false;
    }
  }
  std::printf(
      "plain POST answered as the exchange: HTTP 200, response status %s, first and "
      "sent again\n",
      expected.dump().c_str());
  return true;
}

void BM_PlainCurlPost(benchmark::State& state) {
  PlainPost post(plainBody());
  for (auto _ : state) {
    if (!post.run()) state.SkipWithError("curl failed");
  }
}
BENCHMARK(BM_PlainCurlPost)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  zlm::bench::installPlatform();
  if (!startService()) {
    std::fprintf(stderr, "the local service did not start (see %s)\n",
                 (service().folder / "service.log").c_str());
    return 1;
  }
  auto deployment = zlm::Deployment::fromJson(service().document.dump());
  if (!deployment.value) return 1;
  auto& env = zlm::platform::Environment::shared();
  env.setDeployment(*deployment.value);
  env.setTransport(std::make_shared<zlm::platform::CurlTransport>(
      zlm::platform::CurlTransport::Options{service().document["caFile"].get<std::string>()}));
  zlm::ZLMSecurity::storeKeyInKeychain(
      zlm::ZLMSecurity::iOSPublicKeyWithB64(service().document["serviceKey"].get<std::string>()),
      zlm::ZLMSecurity::kKCPublicKey);
  pairDevice();
  if (!countDurableWrites()) {
    std::fprintf(stderr, "the exchanges to count what they make durable failed\n");
    return 1;
  }
  // A real signed request: the bare sign's input, and the plain POST's body.
  const std::optional<std::string> request = signedRequest();
  if (!request) return 1;
  signingInput() = request->substr(0, request->rfind('.'));
  plainBody() = *request;
  if (!plainPostAnswersAlike()) return 1;
  const DurableCounts& counts = durableCounts();
  const std::string post = "BM_PlainCurlPost/process_time/real_time";
  // Each row runs for 3 s unless the command line says otherwise (a later flag wins): the
  // flushes to storage that most rows wait for vary much from one to the next, and the default
  // half second of them moved the exchange's ratio by a quarter between runs.
  std::vector<char*> args(argv, argv + argc);
  char minTime[] = "--benchmark_min_time=3";
  args.insert(args.begin() + 1, minTime);
  int count = static_cast<int>(args.size());
  return zlm::bench::runWithRatios(
      count, args.data(),
      {{"BM_BuildSignedRequest", "BM_BareRsaSignature"},
       {"BM_BuildSignedRequest",
        {{"BM_BareRsaSignature", 1},
         {"BM_BareKeychainWrite", counts.counterWrites, true},
         {"BM_BareRecordAppend", counts.requestRecords, true}}},
       {"BM_WholeExchange/process_time/real_time", post},
       {"BM_WholeExchange/process_time/real_time",
        {{post, 1},
         {"BM_BareRsaSignature", 1},
         {"BM_BareRecordAppend", counts.exchangeRecords, true},
         {"BM_BareKeychainWrite", counts.exchangeKeychainWrites, true}}},
       {"BM_TransportPost/process_time/real_time", post}});
}
