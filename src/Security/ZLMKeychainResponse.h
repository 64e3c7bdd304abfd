// The outcome of a keychain read that reports its status: the status and the value read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace zlm {

class ZLMKeychainResponse {
 public:
  // No read yet: status -1 and no value.
  ZLMKeychainResponse() = default;

  // The keychain status of the read (0 when it found the item).
  int32_t valueStatus() const { return valueStatus_; }
  void setValueStatus(int32_t status) { valueStatus_ = status; }
  // The value read; none unless the read succeeded and gave valid UTF-8.
  const std::optional<std::string>& value() const { return value_; }
  void setValue(std::optional<std::string> value) { value_ = std::move(value); }

 private:
  int32_t valueStatus_ = -1;
  std::optional<std::string> value_;
};

}  // namespace zlm
