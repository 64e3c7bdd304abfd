/*
 * Each call makes its own libcurl handle, blocks until the transfer ends or 30 seconds pass, and
 * gathers the reply in a local string before parsing it, so calls share no state.
 */
#include "DemoHttp.h"

#include <curl/curl.h>

#include <memory>

namespace demo {

namespace {

// libcurl may call this several times for one reply, so each piece is appended; returning less
// than it was given would abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

}  // namespace

std::optional<nlohmann::json> controlExchange(const char* method, const std::string& url,
                                              const nlohmann::json* body, std::string* problem) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    *problem = "libcurl could not start";
    return std::nullopt;
  }
  const std::string text = body != nullptr ? body->dump() : "";
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer to the body, so `text` has to outlive the transfer.
  if (body != nullptr) curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, text.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  const CURLcode code = curl_easy_perform(curl.get());
  // The handle refers to this list without copying it, so it is freed only after the transfer.
  curl_slist_free_all(headers);
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    *problem =
        std::string("the service's control channel did not answer: ") + curl_easy_strerror(code);
    return std::nullopt;
  }
  // With exceptions off, malformed text gives a discarded value, which the check below turns into
  // a refusal.
  const nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
  if (status != 200 || parsed.is_discarded() || !parsed.is_object()) {
    *problem = std::string("the service refused ") + method + " " + url + " (HTTP " +
               std::to_string(status) + "): " + answer;
    return std::nullopt;
  }
  return parsed;
}

}  // namespace demo
