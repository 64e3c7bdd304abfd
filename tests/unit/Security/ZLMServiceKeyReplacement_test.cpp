// Replacing the stored service key: in place, only when it changed, and never lost to a crash.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <vector>

#include "Security/ZLMOpenSSL.h"
#include "Security/ZLMSecKeyWrapper.h"
#include "Security/ZLMSecurity.h"
#include "support/TestEnvironment.h"

namespace zlm {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kTag(ZLMSecurity::kKCPublicKey,
                 ZLMSecurity::kKCPublicKey + sizeof ZLMSecurity::kKCPublicKey - 1);

// The PKCS#1 RSAPublicKey of a new key.
Bytes newKeyBits() {
  const openssl::EvpPkeyPtr key(EVP_RSA_gen(2048));
  unsigned char* der = nullptr;
  const int length = key ? i2d_PublicKey(key.get(), &der) : 0;
  Bytes bits(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  return bits;
}

std::optional<Bytes> storedKey(platform::Keychain& keychain) {
  std::optional<platform::KeyRef> key;
  if (keychain.copyKey(kTag, &key) != platform::kKeychainSuccess) return std::nullopt;
  return Bytes(key->der.begin(), key->der.end());
}

size_t temporariesIn(const std::filesystem::path& folder) {
  size_t count = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.front() == '.' && name.size() > 4 && name.ends_with(".tmp")) ++count;
  }
  return count;
}

// Which file the folder's one record is, and when it was written: a rewrite changes the pair
// even where the file system hands a freed inode number out again.
std::pair<ino_t, int64_t> recordFileOf(const std::filesystem::path& folder) {
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0) {
      return {st.st_ino, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
    }
  }
  return {0, 0};
}

size_t threadsOfThisProcess() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

TEST(ServiceKeyReplacement, AnUnchangedKeyIsNotWrittenAgain) {
  test::TestEnvironment env;
  const Bytes a = newKeyBits(), b = newKeyBits();
  const auto folder = env.roots().keychainFolder;
  ZLMSecurity::storeKeyInKeychain(a, ZLMSecurity::kKCPublicKey);
  const auto first = recordFileOf(folder);
  ASSERT_NE(first.first, 0u);
  // Every checked answer brings the key again; the record stays the one file it was.
  for (int i = 0; i < 3; ++i) ZLMSecurity::storeKeyInKeychain(a, ZLMSecurity::kKCPublicKey);
  EXPECT_EQ(recordFileOf(folder), first);
  // A new key is written.
  ZLMSecurity::storeKeyInKeychain(b, ZLMSecurity::kKCPublicKey);
  EXPECT_NE(recordFileOf(folder), first);
  platform::FileKeychain next(folder);
  EXPECT_EQ(storedKey(next), b);
}

// A child replaces the key over and over (A, B, A, ...) and is killed with SIGKILL at a random
// moment; the next launch must find A or B under the tag, never no key, and no temporary copy.
TEST(ServiceKeyReplacement, AKillAtAnyMomentNeverLosesTheKey) {
  test::TestEnvironment env;
  const Bytes keys[2] = {newKeyBits(), newKeyBits()};
  const auto folder = env.dir.path() / "keychain";
  {
    platform::FileKeychain keychain(folder);
    ASSERT_EQ(keychain.addKey(kTag, {platform::KeyClass::kPublic, keys[0]},
                              platform::Accessibility::kAfterFirstUnlockThisDeviceOnly, nullptr),
              platform::kKeychainSuccess);
  }
  // fork() copies only this thread: nothing else may hold a lock that the child needs.
  ASSERT_EQ(threadsOfThisProcess(), 1u);

  std::mt19937 random(std::random_device{}());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  int trials = 0, losses = 0, foreign = 0;
  size_t temporaries = 0;
  while (trials < 1000 && std::chrono::steady_clock::now() < deadline) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      platform::Environment::shared().setKeychain(std::make_shared<platform::FileKeychain>(folder));
      for (unsigned i = 1;; ++i) {
        ZLMSecurity::storeKeyInKeychain(keys[i % 2], ZLMSecurity::kKCPublicKey);
        if (::write(progress[1], "r", 1) != 1) ::_exit(1);
      }
    }
    ::close(progress[1]);
    // Kill after a random number of finished replacements plus a random short spin, so that the
    // kill lands anywhere inside the next one.
    const int replacements = std::uniform_int_distribution<int>(0, 3)(random);
    char byte = 0;
    for (int i = 0; i < replacements; ++i) ASSERT_EQ(::read(progress[0], &byte, 1), 1);
    const int spin = std::uniform_int_distribution<int>(0, 200000)(random);
    volatile int spun = 0;
    while (spun < spin) spun = spun + 1;
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(progress[0]);
    ++trials;

    temporaries += temporariesIn(folder);
    platform::FileKeychain next(folder);  // the next launch
    const auto stored = storedKey(next);
    if (!stored) {
      ++losses;
    } else if (*stored != keys[0] && *stored != keys[1]) {
      ++foreign;
    }
    EXPECT_EQ(temporariesIn(folder), 0u) << "the next launch leaves no temporary copy";
  }
  std::cout << "trials " << trials << ", keys lost " << losses << ", temporaries the kills left "
            << temporaries << "\n";
  RecordProperty("trials", trials);
  RecordProperty("losses", losses);
  EXPECT_GE(trials, 100);
  EXPECT_EQ(losses, 0);
  EXPECT_EQ(foreign, 0);
}

}  // namespace
}  // namespace zlm
