// The one factory of the errors the library raises itself. Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zelmor/ZLMError.h"

namespace zlm {

class ZLMErrorBuilder {
 public:
  // A public error in "ZLMErrorDomain" with code `generalCode` and the code's three texts, whose
  // underlying error in "ZLMInternalErrorDomain" has code `locationIndicator`, an empty
  // "NSLocalizedDescription", "responseCode" when one is given and "requestType" (the number of
  // `requestTypeName`) when a name is given. Never fails: unknown codes get empty texts. Writes
  // one ERROR log record on the calling thread.
  static Error buildErrorWithGeneralCode(int64_t generalCode,
                                         std::optional<std::string> requestTypeName,
                                         std::optional<int64_t> responseErrorCode,
                                         int64_t locationIndicator);

  // A new object with exactly "NSLocalizedDescription", "NSLocalizedFailureReason" and
  // "NSLocalizedRecoverySuggestion" for `generalCode`; all three "" for a code without texts.
  static nlohmann::ordered_json dictForErrorCodeFetcher(int64_t generalCode);

  // The request-type number of `name` (4001 to 4013); 4000 for any other name or none.
  static int64_t getRequestTypeNumberForName(const std::optional<std::string>& name);
};

}  // namespace zlm
