// The cost of a passcode beside the bare HMAC-SHA1 of 8 bytes that is its core: the HOTP
// computation alone (seed derivation, HMAC, truncation, formatting); and taking the next passcode
// through the device-state store (fingerprint and psid reads, the counter's step under the
// keychain's lock and its durable write to the file keychain) beside its floor, what makes one
// small record durable: one write of a record of the slot's size into an existing file and one
// data flush. Beside the old floor too, one bare atomic file write of a record that size (a new
// file, write, fsync, rename, fsync of the folder), which the counter's write used to be.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "Security/ZLMGenerateOtpModel.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "ZelmorBench.h"

namespace {

const std::string kFingerprint = "Zelmor0123456789abcd";
const std::string kPsid = "b2f0c1d4e5a6978812ab";

void BM_GenerateOtp(benchmark::State& state) {
  uint64_t counter = 1000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zlm::ZLMGenerateOtpModel::generateOTPWithPSID(
        kPsid, counter++, 8, false, -1, kFingerprint));
  }
}
BENCHMARK(BM_GenerateOtp);

void BM_NextOtpString(benchmark::State& state) {
  zlm::ZLMSecurityHeaderManagement::setDeviceFP(kFingerprint);
  zlm::ZLMSecurityHeaderManagement::setPsid(kPsid);
  zlm::ZLMGenerateOtpModel::resynchronizeCounter(1000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(zlm::ZLMGenerateOtpModel::getNextOtpString());
  }
}
BENCHMARK(BM_NextOtpString);

void BM_BareHmacSha1(benchmark::State& state) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  char digest[] = "SHA1";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  const auto* key = reinterpret_cast<const unsigned char*>(kPsid.data());
  std::array<unsigned char, 8> message{};
  std::array<unsigned char, 20> out{};
  uint64_t counter = 1000;
  for (auto _ : state) {
    for (size_t i = 0; i < message.size(); ++i) {
      message[i] = static_cast<unsigned char>(counter >> (8 * (7 - i)));
    }
    ++counter;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    size_t length = 0;
    EVP_MAC_init(ctx, key, kPsid.size(), params);
    EVP_MAC_update(ctx, message.data(), message.size());
    EVP_MAC_final(ctx, out.data(), &length, out.size());
    EVP_MAC_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  EVP_MAC_free(mac);
}
BENCHMARK(BM_BareHmacSha1);

void BM_BareWriteAndDataFlush(benchmark::State& state) {
  const auto folder = zlm::platform::Environment::shared().storageRoots().keychainFolder;
  std::filesystem::create_directories(folder);
  const auto path = folder / "bare-in-place";
  // An existing file, its blocks written, as the counter's file of two slots is.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::string blocks(8192, '\0');
  if (fd < 0 || ::write(fd, blocks.data(), blocks.size()) != ssize_t(blocks.size()) ||
      ::fsync(fd) != 0) {
    state.SkipWithError("the file cannot be made");
    if (fd >= 0) ::close(fd);
    return;
  }
  // About the size of the counter's slot write: its header and its keychain record.
  const std::string record(160, 'r');
  off_t at = 0;
  for (auto _ : state) {
    const bool ok = ::pwrite(fd, record.data(), record.size(), at) == ssize_t(record.size()) &&
                    ::fdatasync(fd) == 0;
    at = 4096 - at;
    if (!ok) state.SkipWithError("the write failed");
  }
  ::close(fd);
}
BENCHMARK(BM_BareWriteAndDataFlush);

void BM_BareAtomicWrite(benchmark::State& state) {
  const auto folder = zlm::platform::Environment::shared().storageRoots().keychainFolder;
  std::filesystem::create_directories(folder);
  const auto path = folder / "bare", temp = folder / ".bare.tmp";
  // About the size of the counter's keychain record.
  const std::string record(130, 'r');
  for (auto _ : state) {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok =
        fd >= 0 && ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
    ok = ok && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = ok && dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0) ::close(dir);
    if (!ok) state.SkipWithError("the write failed");
  }
}
BENCHMARK(BM_BareAtomicWrite);

}  // namespace

int main(int argc, char** argv) {
  zlm::bench::installPlatform();
  // Usable seed constants; a deployment without them makes no passcode at all.
  auto& env = zlm::platform::Environment::shared();
  zlm::Deployment deployment = env.deployment();
  deployment.seedM = 7;
  deployment.seedB = 2;
  deployment.seedD = 10;
  env.setDeployment(deployment);
  return zlm::bench::runWithRatios(argc, argv,
                                   {{"BM_GenerateOtp", "BM_BareHmacSha1"},
                                    {"BM_NextOtpString", "BM_BareWriteAndDataFlush"},
                                    {"BM_NextOtpString", "BM_BareAtomicWrite"}});
}
