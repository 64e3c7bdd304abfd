// Cleaning JSON nulls out of decoded answers. Stateless; any thread.
#pragma once

#include <nlohmann/json.hpp>

namespace zlm {

class ZLMAdditions {
 public:
  // A copy of `dictionary` in which every JSON null, at any depth inside objects and arrays, is
  // replaced by the empty text ""; keys and the order of keys and elements are kept. A value that
  // is not an object comes back unchanged.
  static nlohmann::ordered_json dictionaryByReplacingNullsWithBlanks(
      const nlohmann::ordered_json& dictionary);
  // The same for an array, element by element; a value that is not an array comes back unchanged.
  static nlohmann::ordered_json arrayByReplacingNullsWithBlanks(
      const nlohmann::ordered_json& array);
};

}  // namespace zlm
