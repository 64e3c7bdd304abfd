// The platform that every fuzz target runs on, once per process: the tests' environment
// (temporary storage roots, a fixed device and host bundle) with the keychain and the user
// defaults on files, so that what they hold can be compared and put back between inputs; a
// scripted transport (nothing reaches a network), a reachability the target switches, and a
// deployment. On request a device paired without any service: the stores hold what a finished
// pairing leaves, with a service key whose private half signs answers as the service would.
//
// A target calls only from the fuzzer's thread; the library's own threads may run beside it.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/ScriptedTransport.h"
#include "support/TestEnvironment.h"
#include "zelmor/platform/Network.h"
#include "zelmor/platform/UserDefaults.h"

namespace zlm::fuzz {

// The files of the keychain and the user defaults by path (log files are not part of them).
using StoredFiles = std::map<std::string, std::string>;

class FuzzHost {
 public:
  // Created on the first call, with its folder removed at exit. Never destroyed.
  static FuzzHost& shared();

  test::TestEnvironment& env() { return *env_; }
  // The scripted transport (standing answer: cannot connect). It keeps every request it was
  // sent, so every few thousand calls a fresh one takes its place; call it when no exchange runs.
  test::ScriptedTransport& transport();
  platform::FixedReachability& reachability() { return *reachability_; }

  // The paired device (made on the first call): fingerprint, device key pair and its public-key
  // text, psid, device ID, passcode counter, data center, registration id, the service key and
  // the paired marks in the keychain and the user defaults. Returns what the stores then hold.
  const StoredFiles& paired();
  // The same device with no service key stored.
  const StoredFiles& pairedWithoutServiceKey();
  // What the stores hold on storage now.
  StoredFiles stored() const;
  // Puts `files` on storage (and nothing else), then lets the stores read it afresh: a new
  // keychain and user-defaults provider over the same folders. Does nothing when storage holds
  // `files` already.
  void restore(const StoredFiles& files);

  // A compact RS256 token whose claims part is `claims` byte for byte, signed by the service key
  // (made with paired()).
  std::string serviceToken(std::string_view claims);
  // The service key's public half: Base64 of its DER SubjectPublicKeyInfo.
  const std::string& serviceKeyText() const { return serviceKeyText_; }

  // Base64url without padding, by OpenSSL's encoder.
  static std::string base64Url(std::string_view bytes);

 private:
  FuzzHost();

  std::unique_ptr<test::TestEnvironment> env_;
  std::shared_ptr<test::ScriptedTransport> transport_;
  uint64_t transportUses_ = 0;
  std::shared_ptr<platform::FixedReachability> reachability_;
  std::unique_ptr<StoredFiles> paired_;
  std::unique_ptr<StoredFiles> pairedWithoutKey_;
  EVP_PKEY* serviceKey_ = nullptr;  // made once, kept for the process
  std::string serviceKeyText_;
};

// Stops the process (a finding for the fuzzer) when `condition` is false, printing `what`.
void check(bool condition, std::string_view what);
// The same when the stores no longer hold `before`, naming the files that changed.
void checkUnchanged(const StoredFiles& before, std::string_view what);

// Whether `levels` is a list of trust levels (0 to 2), as pairing questions reach the host.
bool isTrustLevelList(const nlohmann::ordered_json& levels);

// The bytes of one input, taken apart from the front.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}
  // The next byte; 0 when none is left.
  uint8_t takeByte();
  // The bytes up to the next NUL (which is taken too), or all that is left.
  std::string takePart();
  std::string rest() const { return std::string(rest_); }

 private:
  std::string_view rest_;
};

// Waits for a completion that must come exactly once. Holds its count apart from the waiter, so
// a late second call is still seen.
class Once {
 public:
  Once();
  // Counts one call; the first wakes await().
  void hit();
  // Waits for the first call; stops the process when none comes within 20 s.
  void await(std::string_view what);
  int calls() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zlm::fuzz
