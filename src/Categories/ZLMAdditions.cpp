#include "Categories/ZLMAdditions.h"

namespace zlm {

namespace {

// Replaces the nulls of `value` in place; the public operations work on a copy.
void replaceNulls(nlohmann::ordered_json& value) {
  if (value.is_null()) {
    value = "";
  } else if (value.is_structured()) {
    for (auto& element : value) replaceNulls(element);
  }
}

}  // namespace

nlohmann::ordered_json ZLMAdditions::dictionaryByReplacingNullsWithBlanks(
    const nlohmann::ordered_json& dictionary) {
  nlohmann::ordered_json copy = dictionary;
  if (copy.is_object()) replaceNulls(copy);
  return copy;
}

nlohmann::ordered_json ZLMAdditions::arrayByReplacingNullsWithBlanks(
    const nlohmann::ordered_json& array) {
  nlohmann::ordered_json copy = array;
  if (copy.is_array()) replaceNulls(copy);
  return copy;
}

}  // namespace zlm
