// Console output plus ratios between benchmarks of the same run: each ratio
// divides the median of one benchmark's figure by another's (names are
// matched by the start of the benchmark's full name). The figure is the real
// time per iteration, or a counter the benchmark reports (a latency
// percentile, say) when the ratio names one.
//
// The medians come from the repetitions' own results, or from the "median"
// aggregate when only aggregates are reported
// (--benchmark_report_aggregates_only=true or
// --benchmark_display_aggregates_only=true); without repetitions the median of
// one run is that run's figure.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench_ratio {

struct ratio_t {
  ratio_t(std::string l, std::string n, std::string d, std::string c = std::string())
      : label(std::move(l)), numerator(std::move(n)), denominator(std::move(d)), counter(std::move(c)) {}
  std::string label;
  std::string numerator;
  std::string denominator;
  // Empty: real time per iteration; otherwise the name of a counter.
  std::string counter;
};

class reporter_t : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that saved output stays plain text.
  reporter_t() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.iterations == 0) continue;
      figures_t& f = m_figures[r.run_name.str()];
      if (r.run_type == Run::RT_Iteration) {
        f.samples[""].push_back(seconds_per_iteration(r));
        for (const auto& c : r.counters) f.samples[c.first].push_back(c.second.value);
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        f.medians[""] = seconds_per_iteration(r);
        for (const auto& c : r.counters) f.medians[c.first] = c.second.value;
      }
    }
  }

  // Median of `counter` (empty: seconds per iteration) over the repetitions
  // of the first benchmark whose name starts with `prefix`; negative when
  // none ran or it has no such counter.
  double median(const std::string& prefix, const std::string& counter = std::string()) const {
    for (const auto& kv : m_figures) {
      if (kv.first.compare(0, prefix.size(), prefix) != 0) continue;
      const auto agg = kv.second.medians.find(counter);
      if (agg != kv.second.medians.end()) return agg->second;
      const auto s = kv.second.samples.find(counter);
      if (s == kv.second.samples.end() || s->second.empty()) return -1;
      std::vector<double> v = s->second;
      std::sort(v.begin(), v.end());
      const std::size_t n = v.size();
      return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    return -1;
  }

  void print(const std::vector<ratio_t>& ratios) const {
    std::printf("\nRatios of medians (real time per iteration unless a counter is named):\n");
    for (const ratio_t& r : ratios) {
      const double a = median(r.numerator, r.counter), b = median(r.denominator, r.counter);
      if (a < 0 || b <= 0) {
        std::printf("  %-56s (not measured)\n", r.label.c_str());
        continue;
      }
      if (!r.counter.empty()) {
        std::printf("  %-56s %6.2fx  (%s %.4g / %.4g)\n", r.label.c_str(), a / b, r.counter.c_str(), a, b);
        continue;
      }
      const bool ms = b >= 1e-3;
      const double scale = ms ? 1e3 : 1e6;
      std::printf("  %-56s %6.2fx  (%.4g / %.4g %s)\n", r.label.c_str(), a / b, a * scale, b * scale, ms ? "ms" : "us");
    }
  }

 private:
  // What the console shows, in seconds whatever unit the benchmark displays;
  // the library turns an aggregate and a single run alike into time per
  // iteration.
  static double seconds_per_iteration(const Run& r) {
    return r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
  }

  struct figures_t {
    std::map<std::string, std::vector<double>> samples;  // per repetition
    std::map<std::string, double> medians;               // the "median" aggregate
  };
  std::map<std::string, figures_t> m_figures;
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
