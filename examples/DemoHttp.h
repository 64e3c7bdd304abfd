// One exchange with the local service's control channel (plain HTTP and JSON on loopback), which
// the demo's backend and its push channel both stand on.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace demo {

// `method` ("GET" or "POST") of `url`, with `body` as JSON when given. The answer's JSON object;
// none, with `problem` set, when there is no answer, the status is not 200 or the answer is no
// JSON object.
std::optional<nlohmann::json> controlExchange(const char* method, const std::string& url,
                                              const nlohmann::json* body, std::string* problem);

}  // namespace demo
