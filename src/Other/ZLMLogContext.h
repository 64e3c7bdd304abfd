// The few values of the communication manager that every log record carries. The communication
// manager keeps them here, so the logger reads them without creating another singleton.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace zlm {

class ZLMLogContext {
 public:
  // Process-wide; never destroyed.
  static ZLMLogContext& shared();

  std::optional<std::string> appId() const;
  void setAppId(std::optional<std::string> appId);
  std::optional<std::string> sessionId() const;
  void setSessionId(std::optional<std::string> sessionId);
  // The cached device fingerprint (none until the device-state store first reads it).
  std::optional<std::string> localDeviceFp() const;
  void setLocalDeviceFp(std::optional<std::string> fingerprint);

  // Hands app id, session id and fingerprint to `read` under the context's lock, without copying
  // them, for a record that writes all three. `read` only looks at them and calls nothing of the
  // library.
  template <class Read>
  void withValues(Read&& read) const {
    std::lock_guard lock(mutex_);
    read(appId_, sessionId_, localDeviceFp_);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> appId_;          // guarded by mutex_
  std::optional<std::string> sessionId_;      // guarded by mutex_
  std::optional<std::string> localDeviceFp_;  // guarded by mutex_
};

}  // namespace zlm
