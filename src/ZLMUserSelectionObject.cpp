/*
 * Builds the record of a user's answer from an action and a trust level, with or without a user
 * name, which is moved in.
 */
#include "zelmor/ZLMUserSelectionObject.h"

#include <utility>

namespace zlm {

ZLMUserSelectionObject::ZLMUserSelectionObject(uint64_t action, uint64_t trustLevel)
    : action_(action), trustLevel_(trustLevel) {}

ZLMUserSelectionObject::ZLMUserSelectionObject(uint64_t action, uint64_t trustLevel,
                                               std::optional<std::string> userName)
    : action_(action), trustLevel_(trustLevel), userName_(std::move(userName)) {}

}  // namespace zlm
