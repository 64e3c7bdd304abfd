// The host of the kill tests of the passcode counter, as its first run leaves the keychain: seed
// constants that make passcodes, a file keychain in the kill trials' scratch folder holding a
// fingerprint, a psid and a first counter. Every child of the trials launches over the same
// folder, and the test process launches there again after each kill to see what was left.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/TestEnvironment.h"
#include "zelmor/SecretBytes.h"

namespace zlm::test {

class CounterKillHost {
 public:
  // Installs the seed constants in `env` and launches over a new folder, storing the three items;
  // a store that fails fails the test.
  CounterKillHost(TestEnvironment& env, const std::string& fingerprint, const SecretBytes& psid,
                  int64_t firstCounter);
  CounterKillHost(const CounterKillHost&) = delete;
  CounterKillHost& operator=(const CounterKillHost&) = delete;

  // The keychain folder, removed with the host.
  const std::filesystem::path& folder() const { return folder_; }

  // A launch of a host over `folder`: the keychain opened afresh, as a process that starts
  // opens it.
  static void launch(const std::filesystem::path& folder);
  // The counter as the next launch finds it, read without creating one; none when there is no
  // item or it is no counter text of the store's form (16 lower-case hex digits).
  static std::optional<int64_t> storedCounter();

 private:
  TempDir scratch_;
  std::filesystem::path folder_;
};

}  // namespace zlm::test
