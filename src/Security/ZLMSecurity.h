// The library's security services. This part: the text cipher of log records and organisation
// data, under a password bound to the device and the host application.
#pragma once

#include <optional>
#include <string>

namespace zlm {

class ZLMSecurity {
 public:
  // --- Text cipher of log records and organisation data ---
  //
  // Each call builds the device-bound password afresh (getLogsSecKey) and runs ZLMAESCrypt with
  // it; log records and organisation data share that password. They run on the caller's thread;
  // the logger calls aesEncryptLogs for every record from whatever thread logs.

  // Base64 ciphertext of a log record, or "" when it cannot be encrypted (no identifier for
  // vendor yet: the failed cipher creation is logged).
  static std::string aesEncryptLogs(const std::string& plaintext);
  // The plaintext of one stored log line, or none when it does not decrypt under the current
  // password (written under another identifier for vendor, say) or is not UTF-8.
  static std::optional<std::string> aesDecryptLogs(const std::string& line);
  // The same for an organisation record or the posture analysis.
  static std::string aesEncryptOrg(const std::string& plaintext);
  static std::optional<std::string> aesDecryptOrg(const std::string& ciphertext);

  // The device-bound password: the identifier for vendor followed by the host's bundle
  // identifier, obfuscated with the deployment's log-password word. None when either identifier
  // is missing. Never stored; a new identifier for vendor makes earlier data unreadable.
  static std::optional<std::string> getLogsSecKey();
  // Each byte of `text` combined by exclusive or with the bytes of `key`, taken in turn and
  // starting over after the last. Every resulting byte is kept, zero bytes included. An empty key
  // leaves the text as it is.
  static std::string obfuscate(const std::string& text, const std::string& key);
};

}  // namespace zlm
