// Deep copies of JSON collections. Stateless; any thread.
#pragma once

#include <nlohmann/json.hpp>

namespace zlm {

class ZLMDeepCopy {
 public:
  // An independent copy of `object` with every nested object and array copied too: changing the
  // copy never changes the original.
  static nlohmann::ordered_json deepMutableCopy(const nlohmann::ordered_json& object);
};

}  // namespace zlm
