// The cost of a passcode beside the bare HMAC-SHA1 that is its core, as the library computes it
// (nettle's, keyed with a seed of the real seed's length, over the 8 counter bytes), and beside
// liboath's HOTP of the same seed and counter (when the bench was built with liboath): the HOTP
// computation alone (seed derivation, HMAC, truncation, formatting); and taking the next passcode
// through the device-state store (fingerprint and psid reads, the counter's step under the
// keychain's lock and its durable write to the file keychain) beside its floor, what it makes
// durable: counted before the rows run (DurableCalls.h), the keychain's writes and their bytes,
// each replayed with bare calls the way the keychain made it.
#include <nettle/hmac.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#ifdef ZELMOR_BENCH_LIBOATH
#include <liboath/oath.h>
#endif

#include "DurableCalls.h"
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

// The seed that the generator derives from the fingerprint and the psid on every call, derived
// once for the floor and for liboath, which take the key itself.
std::string derivedSeed() {
  std::string seed(kFingerprint.size() + kPsid.size(), '\0');
  const auto length = zlm::ZELMOR_generateSid(
      reinterpret_cast<uint8_t*>(seed.data()), seed.size(),
      reinterpret_cast<const uint8_t*>(kFingerprint.data()), kFingerprint.size(),
      reinterpret_cast<const uint8_t*>(kPsid.data()), kPsid.size());
  seed.resize(length.value_or(0));
  return seed;
}

#ifdef ZELMOR_BENCH_LIBOATH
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
  for (auto _ : state) {
    benchmark::DoNotOptimize(zlm::ZLMGenerateOtpModel::getNextOtpString());
  }
}
BENCHMARK(BM_NextOtpString);

// The floor of a passcode: the HMAC-SHA1 the library computes, with nettle, keyed with the seed
// for each passcode (so keyed anew each time) and over the counter's 8 bytes.
std::array<uint8_t, SHA1_DIGEST_SIZE> bareHmacSha1(const std::string& seed, uint64_t counter) {
  std::array<uint8_t, 8> message{};
  for (size_t i = 0; i < message.size(); ++i) {
    message[i] = static_cast<uint8_t>(counter >> (8 * (7 - i)));
  }
  hmac_sha1_ctx context;
  std::array<uint8_t, SHA1_DIGEST_SIZE> out{};
  hmac_sha1_set_key(&context, seed.size(), reinterpret_cast<const uint8_t*>(seed.data()));
  hmac_sha1_update(&context, message.size(), message.data());
  hmac_sha1_digest(&context, out.size(), out.data());
  return out;
}

void BM_BareHmacSha1(benchmark::State& state) {
  const std::string seed = derivedSeed();
  uint64_t counter = 1000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bareHmacSha1(seed, counter++));
  }
}
BENCHMARK(BM_BareHmacSha1);

// Run before any row: the floor's HMAC, truncated as HOTP truncates it, gives our passcode on
// 2,000 counters, so that it is the HMAC of the real seed and not of some other key.
bool bareHmacAgrees() {
  const std::string seed = derivedSeed();
  const std::optional<zlm::SecretBytes> psid(kPsid);
  const std::optional<std::string> fingerprint(kFingerprint);
  if (seed.empty()) return false;
  for (uint64_t counter = 1000; counter < 3000; ++counter) {
    const auto hash = bareHmacSha1(seed, counter);
    const size_t at = hash.back() & 0x0f;
    const uint32_t truncated = (uint32_t{hash[at]} & 0x7f) << 24 | uint32_t{hash[at + 1]} << 16 |
                               uint32_t{hash[at + 2]} << 8 | uint32_t{hash[at + 3]};
    char floor[9];
    std::snprintf(floor, sizeof floor, "%08u", truncated % 100000000u);
    const auto ours =
        zlm::ZLMGenerateOtpModel::generateOTPWithPSID(psid, counter, 8, false, -1, fingerprint);
    if (ours != std::string(floor)) {
      std::fprintf(stderr,
                   "passcode and the bare HMAC-SHA1 differ at counter %llu: %s against %s\n",
                   static_cast<unsigned long long>(counter), ours.value_or("none").c_str(), floor);
      return false;
    }
  }
  return true;
}

// --- what the next passcode makes durable ---

// How the keychain made its writes for one passcode, and how many it made.
struct DurableCount {
  zlm::bench::DurableTally keychain;
  double writes = 0;
};

DurableCount& durableCount() {
  static DurableCount count;
  return count;
}

// Counts what the next passcode makes durable over several, after one that makes the counter's
// file; false when one failed or something outside the keychain was made durable, which the
// floor would leave out.
bool countDurableWrites() {
  using zlm::bench::DurableCalls;
  constexpr int kPasscodes = 10;
  if (!zlm::ZLMGenerateOtpModel::getNextOtpString()) return false;
  DurableCalls::start({zlm::platform::Environment::shared().storageRoots().keychainFolder});
  for (int i = 0; i < kPasscodes; ++i) {
    if (!zlm::ZLMGenerateOtpModel::getNextOtpString()) {
      DurableCalls::stop();
      return false;
    }
  }
  const auto tallies = DurableCalls::stop();
  DurableCount& count = durableCount();
  count.keychain = tallies[0];
  count.writes = static_cast<double>(tallies[0].writes()) / kPasscodes;
  std::printf(
      "durable writes counted: per passcode %.2f keychain writes (in all: %s); elsewhere %s\n",
      count.writes, tallies[0].describe().c_str(), tallies[1].describe().c_str());
  if (tallies[1].writes() > 0 || tallies[1].renames > 0 || tallies[1].folderSyncs > 0) {
    std::fprintf(stderr, "the next passcode made durable outside the keychain: %s\n",
                 tallies[1].describe().c_str());
    return false;
  }
  return true;
}

// One keychain write of the counted size with bare calls, the way the keychain made its writes
// in the count.
void BM_BareKeychainWrite(benchmark::State& state) {
  const DurableCount& count = durableCount();
  zlm::bench::BareDurableWrite write(
      zlm::platform::Environment::shared().storageRoots().keychainFolder, count.keychain,
      count.keychain.bytesPerWrite());
  for (auto _ : state) {
    if (!write.run()) state.SkipWithError("the write failed");
  }
}
BENCHMARK(BM_BareKeychainWrite);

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
  if (!bareHmacAgrees()) return 1;
#ifdef ZELMOR_BENCH_LIBOATH
  if (!liboathAgrees()) return 1;
#endif
  zlm::ZLMSecurityHeaderManagement::setDeviceFP(kFingerprint);
  zlm::ZLMSecurityHeaderManagement::setPsid(kPsid);
  zlm::ZLMGenerateOtpModel::resynchronizeCounter(1000);
  if (!countDurableWrites()) {
    std::fprintf(stderr, "the passcodes to count what they make durable failed\n");
    return 1;
  }
  return zlm::bench::runWithRatios(
      argc, argv,
      {{"BM_GenerateOtp", "BM_BareHmacSha1"},
       {"BM_GenerateOtp", "BM_LiboathHotp"},
       {"BM_NextOtpString", {{"BM_BareKeychainWrite", durableCount().writes, true}}}});
}
