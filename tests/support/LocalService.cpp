/*
 * Loads the deployment file of a local service and turns each control request into one blocking
 * libcurl exchange with a JSON answer. fromFile() reads the text both as plain JSON and through
 * Deployment::fromJson, and gives out an object only when both succeed and the required keys are
 * there. The request methods build a path and go through call(); those that want a single field
 * pass the answer on to member(). Errors travel as Result values built by serviceError(), while
 * header() and body() read recorded exchanges without touching the network.
 */
#include "support/LocalService.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace zlm::test {
namespace {

using Json = LocalService::Json;

constexpr const char* kDomain = "LocalServiceErrorDomain";
// Bounds the whole transfer, connecting included, so a service that hangs fails the call after 30
// seconds instead of blocking the test.
constexpr long kTimeoutSeconds = 30;

// The deleters let call() return early at any point without leaking the handle or the header list.
struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

Error serviceError(int64_t code, const std::string& text) {
  return Error(kDomain, code, Json{{"NSLocalizedDescription", text}});
}

template <class T>
Result<T> failure(int64_t code, const std::string& text) {
  return Result<T>::failure(serviceError(code, text));
}

// libcurl may deliver one answer in several pieces, hence the append. Returning anything but the
// number of bytes offered would make it abort the transfer.
size_t appendToString(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many characters from `b` as `a` has. The
  // casts are needed because tolower() is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A missing key and a value that is not a string both give none, so callers need a single check.
std::optional<std::string> text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<LocalService> LocalService::fromEnvironment() {
  const char* path = std::getenv("ZELMOR_SERVICE_DEPLOYMENT");
  // A variable that is set but empty is treated as unset.
  if (path == nullptr || *path == '\0') {
    return failure<LocalService>(
        -1,
        "ZELMOR_SERVICE_DEPLOYMENT is not set: run the test through ctest, whose fixture "
        "zelmor_service starts the local service");
  }
  return fromFile(path);
}

Result<LocalService> LocalService::fromFile(const std::filesystem::path& deploymentFile) {
  std::ifstream in(deploymentFile);
  if (!in) return failure<LocalService>(-1, "cannot read " + deploymentFile.string());
  std::stringstream content;
  content << in.rdbuf();

  LocalService service;
  // With exceptions off, bad JSON yields a discarded value, which the next check turns into an
  // ordinary failure.
  service.document_ = Json::parse(content.str(), nullptr, /*allow_exceptions=*/false);
  if (service.document_.is_discarded() || !service.document_.is_object()) {
    return failure<LocalService>(-1, deploymentFile.string() + " is not a JSON object");
  }
  auto deployment = Deployment::fromJson(content.str());
  if (!deployment.ok()) {
    return failure<LocalService>(-1, "Deployment::fromJson refused " + deploymentFile.string() +
                                         ": " + deployment.error->localizedDescription());
  }
  service.deployment_ = std::move(*deployment.value);

  const auto& d = service.document_;
  auto caFile = text(d, "caFile");
  auto untrustedCaFile = text(d, "untrustedCaFile");
  auto serviceKey = text(d, "serviceKey");
  auto control = text(d, "control");
  auto endpoints = d.find("endpoints");
  // Checking "endpoints" here is what lets endpoint() index it later without looking again.
  if (!caFile || !untrustedCaFile || !serviceKey || !control || endpoints == d.end() ||
      !endpoints->is_object()) {
    return failure<LocalService>(-1, deploymentFile.string() + " lacks keys the service writes");
  }
  service.caFile_ = *caFile;
  service.untrustedCaFile_ = *untrustedCaFile;
  service.serviceKey_ = *serviceKey;
  service.control_ = *control;
  return Result<LocalService>::success(std::move(service));
}

std::string LocalService::endpoint(std::string_view name) const {
  // On a const document, operator[] requires the key to exist; fromFile() has established that.
  const auto& endpoints = document_["endpoints"];
  auto it = endpoints.find(std::string(name));
  return it != endpoints.end() && it->is_string() ? it->get<std::string>() : "";
}

Result<Json> LocalService::script(const Json& entry) const {
  return call("POST", "/control/script", &entry);
}

Result<Json> LocalService::exchanges(int64_t since) const {
  return member(call("GET", "/control/exchanges?since=" + std::to_string(since), nullptr),
                "exchanges");
}

Result<Json> LocalService::reset() const {
  // Sends "{}" as the body; a null pointer would send none. The named object is needed because
  // call() takes an address.
  const Json empty = Json::object();
  return call("POST", "/control/reset", &empty);
}

Result<Json> LocalService::setDevice(const Json& record) const {
  return member(call("POST", "/control/device", &record), "device");
}

Result<Json> LocalService::devices() const {
  return member(call("GET", "/control/devices", nullptr), "devices");
}

Result<Json> LocalService::push(const Json& payload) const {
  return call("POST", "/control/push", &payload);
}

Result<Json> LocalService::pushes(int64_t since) const {
  return call("GET", "/control/pushes?since=" + std::to_string(since), nullptr);
}

std::optional<std::string> LocalService::header(const Json& exchangeOrAnswer,
                                                std::string_view name) {
  auto headers = exchangeOrAnswer.find("headers");
  if (headers == exchangeOrAnswer.end() || !headers->is_array()) return std::nullopt;
  // Headers are an array of [name, value] pairs. The first matching name wins, and entries of
  // another shape are skipped.
  for (const auto& pair : *headers) {
    if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string() &&
        equalsIgnoringCase(pair[0].get<std::string>(), name)) {
      return pair[1].get<std::string>();
    }
  }
  return std::nullopt;
}

std::vector<uint8_t> LocalService::body(const Json& exchangeOrAnswer) {
  const std::string encoded = text(exchangeOrAnswer, "bodyBase64").value_or("");
  // Four characters decode to three bytes, so 8 characters need 9; the extra 3 cover the rounding
  // down of the division.
  std::vector<uint8_t> out(encoded.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(encoded.data()),
                                static_cast<int>(encoded.size()));
  // Malformed Base64 gives an empty vector, the same as a missing or empty body.
  if (n < 0) return {};
  // EVP_DecodeBlock counts the bytes that the padding stands for as well.
  size_t size = static_cast<size_t>(n);
  // "TQ==" decodes to a count of 3, and its two padding signs bring that down to the single byte
  // "M".
  for (auto it = encoded.rbegin(); it != encoded.rend() && *it == '=' && size > 0; ++it) --size;
  out.resize(size);
  return out;
}

// Passes a failed answer through unchanged, so the request methods can wrap call() without
// checking it first. A member that is present but null is a success holding null, as when
// setDevice() removes a record.
Result<Json> LocalService::member(Result<Json> answer, const char* key) const {
  if (!answer.ok()) return answer;
  auto it = answer.value->find(key);
  if (it == answer.value->end()) {
    return failure<Json>(-1, std::string("the control answer lacks \"") + key + "\"");
  }
  return Result<Json>::success(*it);
}

Result<Json> LocalService::call(const char* method, const std::string& path,
                                const Json* body) const {
  // The global initialisation must happen once, before any handle is created, even when several
  // threads make their first call together.
  static std::once_flag curlReady;
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  CurlPtr curl(curl_easy_init());
  if (!curl) return failure<Json>(-1, "curl_easy_init failed");
  SlistPtr headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  // Without this curl waits for a "100 Continue" before sending larger bodies.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  const std::string url = control_ + path;
  // Must live until curl_easy_perform() returns: CURLOPT_POSTFIELDS keeps the pointer and copies
  // nothing.
  const std::string payload = body != nullptr ? body->dump() : "";
  std::string answer;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  // Keeps libcurl from using signals for its timeouts, which would be unsafe with calls from
  // several threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, kTimeoutSeconds);
  // The "*" bypasses proxies for every host, so proxy variables in the environment cannot divert
  // requests meant for this machine.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, appendToString);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  if (body != nullptr) {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  const CURLcode code = curl_easy_perform(curl.get());
  // This covers transport failures only: a 404 also arrives as CURLE_OK and is handled by the
  // status check further down.
  if (code != CURLE_OK) {
    return failure<Json>(-1, std::string(method) + " " + url + ": " + curl_easy_strerror(code));
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);

  // Parsed before the status is judged, because an error answer carries its reason in the JSON. An
  // answer that is not JSON fails even with status 200, and the error then has code 200.
  Json document = Json::parse(answer, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) {
    return failure<Json>(status, std::string(method) + " " + url + " answered no JSON: " + answer);
  }
  if (status != 200) {
    // Without a string under "error", the raw answer serves as the reason.
    const std::string reason =
        document.is_object() ? text(document, "error").value_or(answer) : answer;
    return failure<Json>(status, std::string(method) + " " + url + ": " + reason);
  }
  return Result<Json>::success(std::move(document));
}

}  // namespace zlm::test
