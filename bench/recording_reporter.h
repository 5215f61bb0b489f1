#pragma once
// A console reporter that also keeps each benchmark's mean real time per
// iteration (nanoseconds), so that a program can print ratios on its last line.
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace quillmor::bench {

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      nanoseconds_[run.run_name.function_name] = run.GetAdjustedRealTime();
      nanoseconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // By function name, or by the full name with arguments ("Name/1/min_time:0.500").
  double time_of(const std::string& name) const {
    const auto found = nanoseconds_.find(name);
    return found == nanoseconds_.end() ? 0 : found->second;
  }

 private:
  std::map<std::string, double> nanoseconds_;
};

}  // namespace quillmor::bench
