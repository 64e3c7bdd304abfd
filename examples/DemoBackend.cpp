#include "DemoBackend.h"

#include <curl/curl.h>

#include <cstdint>
#include <memory>

namespace demo {

namespace {

size_t collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

std::optional<std::string> decodeBase64(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    const size_t value = alphabet.find(c);
    if (value == std::string::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> DemoBackend::fingerprintOfPayload(const std::string& payload) {
  const auto json = decodeBase64(payload);
  if (!json) return std::nullopt;
  const nlohmann::json map = nlohmann::json::parse(*json, nullptr, false);
  if (!map.is_object() || !map.contains("deviceFp") || !map["deviceFp"].is_string()) {
    return std::nullopt;
  }
  return map["deviceFp"].get<std::string>();
}

std::optional<nlohmann::json> DemoBackend::post(const std::string& path, const nlohmann::json& body,
                                                std::string* problem) {
  return call(path, &body, problem);
}

std::optional<nlohmann::json> DemoBackend::get(const std::string& path, std::string* problem) {
  return call(path, nullptr, problem);
}

std::optional<nlohmann::json> DemoBackend::call(const std::string& path, const nlohmann::json* body,
                                                std::string* problem) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    *problem = "libcurl could not start";
    return std::nullopt;
  }
  const std::string url = controlUrl_ + path;
  const std::string text = body ? body->dump() : "";
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  if (body) curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, text.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  const CURLcode code = curl_easy_perform(curl.get());
  curl_slist_free_all(headers);
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    *problem =
        std::string("the service's control channel did not answer: ") + curl_easy_strerror(code);
    return std::nullopt;
  }
  const nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
  if (status != 200 || parsed.is_discarded() || !parsed.is_object()) {
    *problem = "the service refused " + path + " (HTTP " + std::to_string(status) + "): " + answer;
    return std::nullopt;
  }
  return parsed;
}

std::optional<std::string> DemoBackend::requestPairingPayload(std::string* problem) {
  const auto answer =
      post("/control/serverPayload", {{"pairingStatus", 1}, {"pairType", "pushless"}}, problem);
  if (!answer) return std::nullopt;
  const auto found = answer->find("serverPayload");
  if (found == answer->end() || !found->is_string()) {
    *problem = "the service's answer holds no server payload";
    return std::nullopt;
  }
  return found->get<std::string>();
}

bool DemoBackend::acceptsPasscode(const std::string& fingerprint, const std::string& passcode,
                                  std::string* problem) {
  const auto answer =
      post("/control/passcode", {{"fingerprint", fingerprint}, {"otp", passcode}}, problem);
  if (!answer) return false;
  if (answer->value("accepted", false)) return true;
  *problem = "the service did not accept it: " + answer->value("reason", std::string("?"));
  return false;
}

bool DemoBackend::confirmsLogUpload(const std::string& supportId, std::string* problem) {
  const auto answer = get("/control/exchanges", problem);
  if (!answer) return false;
  for (const auto& exchange : answer->value("exchanges", nlohmann::json::array())) {
    const auto request = exchange.value("request", nlohmann::json());
    if (exchange.value("kind", "") != "log" || !request.is_object() ||
        request.value("logId", nlohmann::json()) != supportId) {
      continue;
    }
    const auto problems = exchange.value("envelopeProblems", nlohmann::json::array());
    if (!problems.empty()) {
      *problem = "the service found problems: " + problems.dump();
    } else if (!exchange.value("zip", nlohmann::json::object()).value("valid", false)) {
      *problem = "the service cannot read the archive: " + exchange["zip"].dump();
    } else if (exchange.value("signatureVerified", nlohmann::json()) != true) {
      *problem = "the signature does not verify: " + exchange.value("signatureReason", "");
    } else if (exchange.value("otpVerified", nlohmann::json()) != true) {
      *problem = "the passcode was not accepted: " + exchange.value("otpReason", "");
    } else {
      return true;
    }
    return false;
  }
  *problem = "the service received no upload with support id " + supportId;
  return false;
}

}  // namespace demo
