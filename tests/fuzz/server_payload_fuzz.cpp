// Server payloads, the tokens that the host's backend hands in: decoded, checked against the
// service key when one is stored, and applied. The device is paired and offline, so a payload
// that asks for a pairing stops before any request.
//
// The first byte picks the mode: the rest is the token with the service key stored, the token
// with no service key stored, or the claims text that the service key signs into the token.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/FuzzHost.h"
#include "zelmor/Zelmor.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace zlm::fuzz;

enum Mode : uint8_t { kKeyStored, kNoKey, kSignedByService, kModes };

struct Applied {
  int64_t result = -1;
  std::optional<Json> trustLevels;
  std::optional<zlm::Error> error;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzHost& host = FuzzHost::shared();
  host.reachability().setStatus(zlm::platform::Reachability::kNotReachable);
  FuzzInput input(data, size);
  const auto mode = static_cast<Mode>(input.takeByte() % kModes);
  const std::string text = input.rest();
  const StoredFiles& before = mode == kNoKey ? host.pairedWithoutServiceKey() : host.paired();
  host.restore(before);
  const std::string token = mode == kSignedByService ? host.serviceToken(text) : text;

  Once once;
  auto applied = std::make_shared<Applied>();
  zlm::Zelmor::setServerPayload(token, [once, applied](int64_t result, std::optional<Json> levels,
                                                       std::optional<zlm::Error> error) mutable {
    if (once.calls() == 0) *applied = {result, std::move(levels), std::move(error)};
    once.hit();
  });
  once.await("the server payload's completion never ran");
  check(once.calls() == 1, "the server payload's completion ran more than once");

  check(applied->result >= 0 && applied->result <= 2, "a server payload gave an unknown result");
  if (applied->error) check(applied->result == 0, "a failure came with a result to show");
  if (applied->result == 1 || applied->result == 2) {
    check(applied->trustLevels && isTrustLevelList(*applied->trustLevels) && !applied->error,
          "questions came without their trust levels");
  } else {
    check(!applied->trustLevels, "trust levels came without questions");
  }
  const bool undecodable = applied->error && applied->error->code == -10012;
  if (mode == kKeyStored) {
    // The service key's holder alone signs a payload that passes; the input never does.
    check(token.empty() || undecodable, "a payload that the service did not sign was applied");
  }
  if (mode != kSignedByService || undecodable) {
    // Nobody vouched for the payload: it may not unpair the device nor plant a verdict.
    checkUnchanged(before, "an unchecked server payload changed the device");
  }
  return 0;
}
