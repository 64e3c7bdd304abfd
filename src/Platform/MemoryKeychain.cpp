/*
 * Keeps keychain records in an in-memory map: writing replaces a record of the same name, while
 * reading or removing an unknown name returns kKeychainItemNotFound, and a failed read leaves the
 * output untouched.
 */
#include "zelmor/platform/Keychain.h"

namespace zlm::platform {

int32_t MemoryKeychain::readRecord(const std::string& name, SecretBytes* record) {
  const auto it = records_.find(name);
  if (it == records_.end()) return kKeychainItemNotFound;
  *record = it->second;
  return kKeychainSuccess;
}

int32_t MemoryKeychain::writeRecord(const std::string& name, const SecretBytes& record) {
  records_[name] = record;
  return kKeychainSuccess;
}

int32_t MemoryKeychain::removeRecord(const std::string& name) {
  return records_.erase(name) > 0 ? kKeychainSuccess : kKeychainItemNotFound;
}

}  // namespace zlm::platform
