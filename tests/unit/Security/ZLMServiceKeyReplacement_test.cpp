// Replacing the stored service key: in place, only when it changed, and never lost to a crash.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <chrono>
#include <vector>

#include "Security/ZLMOpenSSL.h"
#include "Security/ZLMSecKeyWrapper.h"
#include "Security/ZLMSecurity.h"
#include "support/KillTrials.h"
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

// Which file the folder's one record is, and when it was written: a rewrite changes the pair
// even where the file system hands a freed inode number out again.
std::pair<ino_t, int64_t> recordFileOf(const std::filesystem::path& folder) {
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().filename() == platform::FileKeychain::kLockFile) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0) {
      return {st.st_ino, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
    }
  }
  return {0, 0};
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
  const test::TempDir scratch(test::KillTrials::scratchParent());
  const auto folder = scratch.path() / "keychain";
  {
    platform::FileKeychain keychain(folder);
    ASSERT_EQ(keychain.addKey(kTag, {platform::KeyClass::kPublic, keys[0]},
                              platform::Accessibility::kAfterFirstUnlockThisDeviceOnly, nullptr),
              platform::kKeychainSuccess);
  }

  test::KillTrials trials({1000, std::chrono::seconds(30)});
  int losses = 0, foreign = 0;
  size_t temporaries = 0;
  while (trials.another()) {
    // Killed after a random number of finished replacements plus a random short spin, so that
    // the kill lands anywhere inside the next one, or as soon as the next one has its temporary.
    const auto child = trials.killAtRandomMoment(
        [&](const test::KillTrials::Reporter& reporter) {
          platform::Environment::shared().setKeychain(
              std::make_shared<platform::FileKeychain>(folder));
          for (unsigned i = 1;; ++i) {
            ZLMSecurity::storeKeyInKeychain(keys[i % 2], ZLMSecurity::kKCPublicKey);
            reporter.report(i);
          }
        },
        3, std::chrono::microseconds(200), [&] { return test::temporaryFilesIn(folder) > 0; });
    ASSERT_TRUE(child);

    temporaries += test::temporaryFilesIn(folder);
    platform::FileKeychain next(folder);  // the next launch
    const auto stored = storedKey(next);
    if (!stored) {
      ++losses;
    } else if (*stored != keys[0] && *stored != keys[1]) {
      ++foreign;
    }
    EXPECT_EQ(test::temporaryFilesIn(folder), 0u) << "the next launch leaves no temporary copy";
  }
  trials.report("service key",
                std::to_string(temporaries) + " temporaries the kills left, " +
                    std::to_string(losses) + " keys lost, " + std::to_string(foreign) +
                    " foreign keys found",
                losses + foreign);
}

}  // namespace
}  // namespace zlm
