// Shared set-up of the benchmark programs: a private platform in a temporary folder, and a
// reporter that prints each measured case as a ratio against its bare primitive.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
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

// One part of a floor: a bare case, taken `times` times; `counted` when that is a count the
// bench made (written out then, even when it is 1 or 0).
struct FloorTerm {
  std::string bare;
  double times = 1;
  bool counted = false;
};

// A measured case and its floor, the sum of its terms.
struct Ratio {
  Ratio(std::string measuredCase, std::string bare)
      : measured(std::move(measuredCase)), floor{{std::move(bare), 1}} {}
  Ratio(std::string measuredCase, std::vector<FloorTerm> terms)
      : measured(std::move(measuredCase)), floor(std::move(terms)) {}

  std::string measured;
  std::vector<FloorTerm> floor;
};

// Prints the usual table, then "ratio <case> / <floor> = wall (cpu ...)" for every ratio given:
// the wall-time ratio, and beside it the CPU-time ratio, which leaves out waiting on storage.
// A floor of several terms reads "<bare>+<times>*<bare>...", with no blanks.
class RatioReporter : public ::benchmark::ConsoleReporter {
 public:
  // Coloured only on a terminal, so that a file of the output reads plainly.
  explicit RatioReporter(std::vector<Ratio> ratios)
      : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular),
        ratios_(std::move(ratios)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      // In seconds: the cases of one floor may report in different units.
      const double unit = ::benchmark::GetTimeUnitMultiplier(r.time_unit);
      times_[r.benchmark_name()] = r.GetAdjustedRealTime() / unit;
      cpuTimes_[r.benchmark_name()] = r.GetAdjustedCPUTime() / unit;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const Ratio& ratio : ratios_) {
      if (!times_.count(ratio.measured)) continue;
      double wall = 0, cpu = 0;
      std::string name;
      bool complete = true;
      for (const FloorTerm& term : ratio.floor) {
        if (!times_.count(term.bare)) complete = false;
        wall += term.times * times_[term.bare];
        cpu += term.times * cpuTimes_[term.bare];
        if (!name.empty()) name += '+';
        if (term.counted || term.times != 1) name += fmtTimes(term.times) + '*';
        name += term.bare;
      }
      if (!complete || wall <= 0) continue;
      std::printf("ratio %s / %s = %.1f (cpu %.1f)\n", ratio.measured.c_str(), name.c_str(),
                  times_[ratio.measured] / wall, cpu > 0 ? cpuTimes_[ratio.measured] / cpu : 0.0);
    }
  }

 private:
  static std::string fmtTimes(double times) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", times);
    return text;
  }

  std::vector<Ratio> ratios_;
  std::map<std::string, double> times_;
  std::map<std::string, double> cpuTimes_;
};

inline int runWithRatios(int argc, char** argv, std::vector<Ratio> ratios) {
  ::benchmark::Initialize(&argc, argv);
  RatioReporter reporter(std::move(ratios));
  ::benchmark::RunSpecifiedBenchmarks(&reporter);
  ::benchmark::Shutdown();
  return 0;
}

}  // namespace zlm::bench
