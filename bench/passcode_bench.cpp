// The cost of a passcode beside the bare HMAC-SHA1 of 8 bytes that is its core and beside
// liboath's HOTP of the same seed and counter (when the bench was built with liboath): the HOTP
// computation alone (seed derivation, HMAC, truncation, formatting); and taking the next passcode
// through the device-state store (fingerprint, psid and counter reads, the counter's durable
// write to the file keychain) beside one bare atomic file write of a record that size (write,
// fsync, rename, fsync of the folder).
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#ifdef ZELMOR_BENCH_LIBOATH
#include <liboath/oath.h>
#endif

#include "Security/ZLMGenerateOtpModel.h"
#include "Security/ZLMSecurityHeaderManagement.h"
#include "ZelmorBench.h"

namespace {

const std::string kFingerprint = "Zelmor0123456789abcd";
const std::string kPsid = "b2f0c1d4e5a6978812ab";

void BM_GenerateOtp(benchmark::State& state) {
  // Made once, as the device-state store hands them to the generator.
  const std::optional<zlm::SecretBytes> psid(kPsid);
  const std::optional<std::string> fingerprint(kFingerprint);
  uint64_t counter = 1000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        zlm::ZLMGenerateOtpModel::generateOTPWithPSID(psid, counter++, 8, false, -1, fingerprint));
  }
}
BENCHMARK(BM_GenerateOtp);

#ifdef ZELMOR_BENCH_LIBOATH
// The seed that the generator derives from the fingerprint and the psid on every call, derived
// once for liboath, which takes the key itself.
std::string derivedSeed() {
  std::string seed(kFingerprint.size() + kPsid.size(), '\0');
  const auto length = zlm::ZELMOR_generateSid(
      reinterpret_cast<uint8_t*>(seed.data()), seed.size(),
      reinterpret_cast<const uint8_t*>(kFingerprint.data()), kFingerprint.size(),
      reinterpret_cast<const uint8_t*>(kPsid.data()), kPsid.size());
  seed.resize(length.value_or(0));
  return seed;
}

void BM_LiboathHotp(benchmark::State& state) {
  const std::string seed = derivedSeed();
  char passcode[9];
  uint64_t counter = 1000;
  for (auto _ : state) {
    if (oath_hotp_generate(seed.data(), seed.size(), counter++, 8, false,
                           OATH_HOTP_DYNAMIC_TRUNCATION, passcode) != OATH_OK) {
      state.SkipWithError("liboath failed");
    }
    benchmark::DoNotOptimize(passcode);
  }
}
BENCHMARK(BM_LiboathHotp);

// Run before any row: both sides give the same passcode on 2,000 counters, or there is no
// comparison to make.
bool liboathAgrees() {
  const std::string seed = derivedSeed();
  const std::optional<zlm::SecretBytes> psid(kPsid);
  const std::optional<std::string> fingerprint(kFingerprint);
  if (seed.empty() || oath_init() != OATH_OK) return false;
  for (uint64_t counter = 1000; counter < 3000; ++counter) {
    char theirs[9];
    const auto ours =
        zlm::ZLMGenerateOtpModel::generateOTPWithPSID(psid, counter, 8, false, -1, fingerprint);
    if (oath_hotp_generate(seed.data(), seed.size(), counter, 8, false,
                           OATH_HOTP_DYNAMIC_TRUNCATION, theirs) != OATH_OK ||
        ours != std::string(theirs)) {
      std::fprintf(stderr, "passcode and liboath differ at counter %llu: %s against %s\n",
                   static_cast<unsigned long long>(counter), ours.value_or("none").c_str(), theirs);
      return false;
    }
  }
  return true;
}
#endif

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
#ifdef ZELMOR_BENCH_LIBOATH
  if (!liboathAgrees()) return 1;
#endif
  return zlm::bench::runWithRatios(argc, argv,
                                   {{"BM_GenerateOtp", "BM_BareHmacSha1"},
                                    {"BM_GenerateOtp", "BM_LiboathHotp"},
                                    {"BM_NextOtpString", "BM_BareAtomicWrite"}});
}
