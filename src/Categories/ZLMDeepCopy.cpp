#include "Categories/ZLMDeepCopy.h"

namespace zlm {

// JSON values own their children, so a plain copy is already deep.
nlohmann::ordered_json ZLMDeepCopy::deepMutableCopy(const nlohmann::ordered_json& object) {
  return object;
}

}  // namespace zlm
