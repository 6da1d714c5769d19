// Console output plus ratios between benchmarks of the same run: each ratio
// divides the median real time per iteration of one benchmark by another's
// (names are matched by the start of the benchmark's full name).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench_ratio {

struct ratio_t {
  std::string label;
  std::string numerator;
  std::string denominator;
};

class reporter_t : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that saved output stays plain text.
  reporter_t() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      // Seconds per iteration, whatever unit the benchmark displays.
      m_times[r.run_name.str()].push_back(r.real_accumulated_time / static_cast<double>(r.iterations));
    }
  }

  // Median of the repetitions of the first benchmark whose name starts with
  // `prefix`; negative when none ran.
  double median(const std::string& prefix) const {
    for (const auto& kv : m_times) {
      if (kv.first.compare(0, prefix.size(), prefix) != 0) continue;
      std::vector<double> v = kv.second;
      std::sort(v.begin(), v.end());
      const std::size_t n = v.size();
      return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    return -1;
  }

  void print(const std::vector<ratio_t>& ratios) const {
    std::printf("\nRatios of median real time per iteration:\n");
    for (const ratio_t& r : ratios) {
      const double a = median(r.numerator), b = median(r.denominator);
      if (a < 0 || b <= 0) {
        std::printf("  %-50s (not measured)\n", r.label.c_str());
        continue;
      }
      const bool ms = b >= 1e-3;
      const double scale = ms ? 1e3 : 1e6;
      std::printf("  %-50s %6.2fx  (%.4g / %.4g %s)\n", r.label.c_str(), a / b, a * scale, b * scale, ms ? "ms" : "us");
    }
  }

 private:
  std::map<std::string, std::vector<double>> m_times;
};

// Ratios that a section of a benchmark file adds on its own, printed after
// those given to `run`.
inline std::vector<ratio_t>& extra_ratios() {
  static std::vector<ratio_t> ratios;
  return ratios;
}
inline bool add_ratios(const std::vector<ratio_t>& ratios) {
  extra_ratios().insert(extra_ratios().end(), ratios.begin(), ratios.end());
  return true;
}

// Runs the benchmarks selected on the command line, then prints the ratios.
inline int run(int argc, char** argv, const std::vector<ratio_t>& ratios) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  reporter_t reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::vector<ratio_t> all = ratios;
  all.insert(all.end(), extra_ratios().begin(), extra_ratios().end());
  reporter.print(all);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench_ratio
