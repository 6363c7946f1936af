// What the benchmarks share: the usual console table, a figure kept from every run that did not
// fail, and at the end a benchmark's own table of ratios against its peers from those figures.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kv::bench {

// Figures by full run name, e.g. "page_server/8/min_time:1.000/real_time".
using run_figures = std::map<std::string, double>;
using figure_of_run =
    std::function<std::optional<double>(const benchmark::BenchmarkReporter::Run&)>;
using ratio_printer = std::function<void(const run_figures&)>;

class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  // Without colours: scripts/bench output is read in logs and filtered.
  ratio_reporter(figure_of_run figure_of, ratio_printer print_ratios)
      : ConsoleReporter(OO_Tabular),
        figure_of_(std::move(figure_of)),
        print_ratios_(std::move(print_ratios)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      if (std::optional<double> figure = figure_of_(run)) figures_[run.benchmark_name()] = *figure;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    print_ratios_(figures_);
  }

 private:
  figure_of_run figure_of_;
  ratio_printer print_ratios_;
  run_figures figures_;
};

// The body of a benchmark's main: runs what the command line selects through `reporter`.
inline int run_benchmarks(int argc, char** argv, ratio_reporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace kv::bench
