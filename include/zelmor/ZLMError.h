// Errors and results handed to the host.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "zelmor/ZelmorExport.h"

namespace zlm {

// A platform-style error: a domain, a code, a user-info map and an optional underlying error.
//
// Errors the library raises itself live in "ZLMErrorDomain" and carry the keys
// "NSLocalizedDescription", "NSLocalizedFailureReason" and "NSLocalizedRecoverySuggestion";
// their underlying error in "ZLMInternalErrorDomain" names the failing check. Transport failures
// arrive in "NSURLErrorDomain" with the platform's URL error codes.
struct ZELMOR_EXPORT Error {
  std::string domain;
  int64_t code = 0;
  nlohmann::ordered_json userInfo = nlohmann::ordered_json::object();
  std::shared_ptr<const Error> underlying;

  Error() = default;
  Error(std::string errorDomain, int64_t errorCode,
        nlohmann::ordered_json info = nlohmann::ordered_json::object(),
        std::shared_ptr<const Error> underlyingError = nullptr)
      : domain(std::move(errorDomain)),
        code(errorCode),
        userInfo(std::move(info)),
        underlying(std::move(underlyingError)) {}

  // The "NSLocalizedDescription" entry, or "" when there is none.
  std::string localizedDescription() const;

  // Domain, code and user info (with the underlying error rendered inside), on one line, e.g.
  // Error Domain=ZLMErrorDomain Code=-10005 "..." UserInfo={NSLocalizedDescription=..., ...}
  std::string description() const;
};

// The outcome of an operation that may fail. Either member may be absent on its own: some
// operations legitimately end with neither a value nor an error.
template <class T>
struct ZELMOR_EXPORT Result {
  std::optional<T> value;
  std::optional<Error> error;

  static Result success(T v) { return Result{std::move(v), std::nullopt}; }
  static Result failure(Error e) { return Result{std::nullopt, std::move(e)}; }
  bool ok() const { return value.has_value() && !error.has_value(); }
};

}  // namespace zlm
