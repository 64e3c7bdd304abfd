// Shared set-up of the benchmark programs: a private platform in a temporary folder, and a
// reporter that prints each measured case as a ratio against its bare primitive.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zelmor/Platform.h"

namespace zlm::bench {

// Installs temporary storage roots and a fixed device; removes the folder at exit.
inline void installPlatform() {
  static std::filesystem::path root;
  std::string pattern = (std::filesystem::temp_directory_path() / "zelmor-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  root = pattern;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  });
  auto& env = platform::Environment::shared();
  env.setStorageRoots({root / "keychain", root / "container"});
  std::filesystem::create_directories(root / "container" / "Documents");
  env.setDevice(std::make_shared<platform::FixedDevice>());
  env.setHostBundle({"1.0", "1", "Bench", "Bench", "com.example.bench"});
  env.setUserDefaults(std::make_shared<platform::MemoryUserDefaultsProvider>());
}

// Prints the usual table, then "ratio <case> / <bare> = wall (cpu ...)" for every pair given:
// the wall-time ratio, and beside it the CPU-time ratio, which leaves out waiting on storage.
class RatioReporter : public ::benchmark::ConsoleReporter {
 public:
  // Coloured only on a terminal, so that a file of the output reads plainly.
  explicit RatioReporter(std::vector<std::pair<std::string, std::string>> pairs)
      : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular),
        pairs_(std::move(pairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      cpuTimes_[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [measured, bare] : pairs_) {
      if (!times_.count(measured) || !times_.count(bare) || times_[bare] <= 0) continue;
      const double cpu = cpuTimes_[bare] > 0 ? cpuTimes_[measured] / cpuTimes_[bare] : 0.0;
      std::printf("ratio %s / %s = %.1f (cpu %.1f)\n", measured.c_str(), bare.c_str(),
                  times_[measured] / times_[bare], cpu);
    }
  }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::map<std::string, double> times_;
  std::map<std::string, double> cpuTimes_;
};

inline int runWithRatios(int argc, char** argv,
                         std::vector<std::pair<std::string, std::string>> pairs) {
  ::benchmark::Initialize(&argc, argv);
  RatioReporter reporter(std::move(pairs));
  ::benchmark::RunSpecifiedBenchmarks(&reporter);
  ::benchmark::Shutdown();
  return 0;
}

}  // namespace zlm::bench
