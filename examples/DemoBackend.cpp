/*
 * Talks to a service's control endpoints over HTTP and turns its JSON answers into plain results
 * for the callers. Requests go through post or get, which prepend the control URL and hand over to
 * controlExchange; each caller then checks the fields it needs before converting them. Failure
 * comes back as an empty optional or false, with the reason in the caller's problem string, which
 * must not be null because it is written without a check. The session id that startPushSignIn
 * returns is the key signInAnswers looks up later. Decoding a payload's fingerprint is purely
 * local and reports no reason.
 */
#include "DemoBackend.h"

#include <cstdint>

#include "DemoHttp.h"

namespace demo {

namespace {

// Strict about its input: a character outside the standard alphabet, even a line break, '-' or
// '_', rejects the whole text. Empty text decodes to an empty string.
std::optional<std::string> decodeBase64(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    // Padding ends the input, and leftover bits are dropped: "TWE=" yields 'M' after two
    // characters with 4 bits over, then 'a' after the third with 2 bits over, giving "Ma".
    if (c == '=') break;
    const size_t value = alphabet.find(c);
    if (value == std::string::npos) return std::nullopt;
    // Old bits may fall off the top of the 32-bit value, since at most the low 12 are still
    // needed.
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
  // With exceptions turned off, malformed JSON becomes a discarded value, which the object test
  // below rejects.
  const nlohmann::json map = nlohmann::json::parse(*json, nullptr, false);
  if (!map.is_object() || !map.contains("deviceFp") || !map["deviceFp"].is_string()) {
    return std::nullopt;
  }
  return map["deviceFp"].get<std::string>();
}

// The path is appended unchanged, so it must bring its own leading slash and any query.
std::optional<nlohmann::json> DemoBackend::post(const std::string& path, const nlohmann::json& body,
                                                std::string* problem) {
  return controlExchange("POST", controlUrl_ + path, &body, problem);
}

std::optional<nlohmann::json> DemoBackend::get(const std::string& path, std::string* problem) {
  return controlExchange("GET", controlUrl_ + path, nullptr, problem);
}

std::optional<std::string> DemoBackend::requestPairingPayload(std::string* problem,
                                                              const std::string& pairType) {
  const auto answer =
      post("/control/serverPayload", {{"pairingStatus", 1}, {"pairType", pairType}}, problem);
  if (!answer) return std::nullopt;
  const auto found = answer->find("serverPayload");
  if (found == answer->end() || !found->is_string()) {
    *problem = "the service's answer holds no server payload";
    return std::nullopt;
  }
  return found->get<std::string>();
}

// False means either a failed exchange or a refusal; only the problem text tells them apart. An
// answer without "accepted" counts as a refusal.
bool DemoBackend::acceptsPasscode(const std::string& fingerprint, const std::string& passcode,
                                  std::string* problem) {
  const auto answer =
      post("/control/passcode", {{"fingerprint", fingerprint}, {"otp", passcode}}, problem);
  if (!answer) return false;
  if (answer->value("accepted", false)) return true;
  *problem = "the service did not accept it: " + answer->value("reason", std::string("?"));
  return false;
}

std::optional<std::string> DemoBackend::startPushSignIn(const std::string& fingerprint,
                                                        std::string* problem) {
  // Addressed to the device's own registration id; the flag "r" asks for a restrictive answer.
  const auto answer = post("/control/sendPush",
                           {{"kind", "auth"},
                            {"fingerprint", fingerprint},
                            {"pairingQuestions", {"IS_PRIMARY", "IS_TRUSTED"}},
                            {"hostingAppData", {{"user", "alice@example.com"}, {"app", "Payroll"}}},
                            {"clientContext", "Firefox 128 on Linux, Berlin"},
                            {"restriction", "r"}},
                           problem);
  if (!answer) return std::nullopt;
  if (!answer->contains("sessionId") || !(*answer)["sessionId"].is_string()) {
    *problem = "the service named no session for the sign-in";
    return std::nullopt;
  }
  return (*answer)["sessionId"].get<std::string>();
}

std::optional<nlohmann::json> DemoBackend::signInAnswers(const std::string& sessionId,
                                                         std::string* problem) {
  const auto answer = get("/control/records?table=sessions", problem);
  if (!answer) return std::nullopt;
  // A missing table or session falls through the defaults to null, so both end in the same error
  // below.
  const nlohmann::json session =
      answer->value("records", nlohmann::json::object()).value(sessionId, nlohmann::json());
  if (!session.is_object()) {
    *problem = "the service knows no session " + sessionId;
    return std::nullopt;
  }
  // A known session without inputs gives an empty array, distinct from the empty optional of a
  // failure.
  return session.value("inputs", nlohmann::json::array());
}

bool DemoBackend::confirmsLogUpload(const std::string& supportId, std::string* problem) {
  const auto answer = get("/control/exchanges", problem);
  if (!answer) return false;
  for (const auto& exchange : answer->value("exchanges", nlohmann::json::array())) {
    const auto request = exchange.value("request", nlohmann::json());
    // The object test must precede the logId lookup, because value() throws on a non-object.
    if (exchange.value("kind", "") != "log" || !request.is_object() ||
        request.value("logId", nlohmann::json()) != supportId) {
      continue;
    }
    // The first matching upload decides the result, and only the first failed check is reported. A
    // missing verification flag is null, which differs from true and so fails.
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
