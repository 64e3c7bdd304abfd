// What the host may be told outside a completion. Every member is optional: an empty one means
// the host does not listen for that event. The library holds the delegate weakly
// (Zelmor::setZelmorDelegate), so the host keeps it alive for as long as it wants to hear.
//
// No call is moved to the main thread: each runs on the thread where its event arises (the
// operation queue's thread for passcodes, a transport thread for answers of the service), so
// every member must be safe to call from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zelmor/ZLMError.h"
#include "zelmor/ZelmorExport.h"

namespace zlm {

struct ZELMOR_EXPORT ZelmorDelegate {
  // A new six-digit passcode was taken for a signed request or a log upload (while posture
  // validation is required, only those taken online with the posture approved).
  std::function<void(const std::string& passcode)> didRefreshOneTimePasscode;
  // An authentication session's information arrived, or validating a token failed.
  std::function<void(std::optional<nlohmann::ordered_json> sessionInfo, std::optional<Error> error)>
      authenticationTokenStatus;
  // The service reported the device unpaired ("response_status" -21 in an answer whose
  // signature verified, or that is not checked); the local pairing state is already erased. It
  // runs before the completion of the request that heard it.
  std::function<void()> didUntrustDevice;
};

}  // namespace zlm
