// The cost of one INFO record (format, encrypt, append, flush to storage) beside the bare
// AES-256-CBC plus Base64 of the same bytes: the whole record, and the record without its write
// and flush (the part above the storage that the record must reach).
#include <openssl/evp.h>

#include <fstream>

#include "Other/ZLMLogFiles.h"
#include "Other/ZLMLogger.h"
#include "Security/ZLMSecurity.h"
#include "ZelmorBench.h"

namespace {

const std::string kDescription = "request_type=get_session_info status=0 elapsed=31ms";

// The plaintext of a record as the logger writes it, to give the bare primitive the same bytes.
std::string sampleRecord() {
  ZLM_LOG(zlm::ZLMLogLevelInfo, "ZLMCommunicationManager", "status=0", kDescription);
  const auto path = zlm::ZLMLogger::sharedInstance().currentFilePath();
  std::ifstream in(*path);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  return zlm::ZLMSecurity::aesDecryptLogs(last).value_or(std::string(600, 'r'));
}

void BM_InfoRecord(benchmark::State& state) {
  for (auto _ : state) {
    ZLM_LOG(zlm::ZLMLogLevelInfo, "ZLMCommunicationManager", "status=0", kDescription);
  }
}
BENCHMARK(BM_InfoRecord);

// The same record with its write and flush replaced by nothing: what a record costs besides
// its storage (the record text, the file checks, the encryption), in this thread's CPU time.
// With argument 1 the device is the one a host gets by default (LinuxDevice, reading the system),
// with 0 the fixed one of the other rows.
void BM_InfoRecordUserSpace(benchmark::State& state) {
  auto& env = zlm::platform::Environment::shared();
  const auto fixed = env.device();
  if (state.range(0) == 1) {
    env.setDevice(std::make_shared<zlm::platform::LinuxDevice>(env.storageRoots().appContainer));
  }
  zlm::ZLMLogFiles::setRecordWriterForTesting([](int, std::string_view) { return true; });
  for (auto _ : state) {
    ZLM_LOG(zlm::ZLMLogLevelInfo, "ZLMCommunicationManager", "status=0", kDescription);
  }
  zlm::ZLMLogFiles::setRecordWriterForTesting(nullptr);
  env.setDevice(fixed);
}
BENCHMARK(BM_InfoRecordUserSpace)->Arg(0)->Arg(1);

// The record's encryption alone (device-bound password, its digest, AES-256-CBC, Base64), to
// tell the cipher's share of a record from the formatting's.
void BM_RecordEncryption(benchmark::State& state) {
  static const std::string record = sampleRecord();
  for (auto _ : state) benchmark::DoNotOptimize(zlm::ZLMSecurity::aesEncryptLogs(record));
}
BENCHMARK(BM_RecordEncryption);

void BM_BareAes256CbcBase64(benchmark::State& state) {
  static const std::string record = sampleRecord();
  const unsigned char key[32] = {1, 2, 3};
  const unsigned char iv[16] = {};
  std::vector<unsigned char> cipher(record.size() + 16);
  std::vector<unsigned char> text(4 * (cipher.size() / 3 + 1) + 1);
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, f = 0;
    EVP_EncryptInit_ex2(ctx, aes, key, iv, nullptr);
    EVP_EncryptUpdate(ctx, cipher.data(), &n, reinterpret_cast<const unsigned char*>(record.data()),
                      static_cast<int>(record.size()));
    EVP_EncryptFinal_ex(ctx, cipher.data() + n, &f);
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(EVP_EncodeBlock(text.data(), cipher.data(), n + f));
  }
  EVP_CIPHER_free(aes);
  state.counters["bytes"] = static_cast<double>(record.size());
}
BENCHMARK(BM_BareAes256CbcBase64);

}  // namespace

int main(int argc, char** argv) {
  zlm::bench::installPlatform();
  return zlm::bench::runWithRatios(argc, argv,
                                   {{"BM_InfoRecord", "BM_BareAes256CbcBase64"},
                                    {"BM_RecordEncryption", "BM_BareAes256CbcBase64"},
                                    {"BM_InfoRecordUserSpace/0", "BM_BareAes256CbcBase64"},
                                    {"BM_InfoRecordUserSpace/1", "BM_BareAes256CbcBase64"}});
}
