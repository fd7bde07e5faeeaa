#pragma once
// The two sides of a comparison taking turns inside one benchmark loop: each
// iteration times one run of each, the order changing from one iteration to
// the next, so that both meet the same moment of the machine's load. The
// figure is the median of the pairs' own ratios ("pair_ratio"), which a
// stall of either side in one pair cannot move; the medians of each side's
// times are kept beside it, and the medians of the page faults each side
// took (read outside the timed part), a cost that differs far more from one
// machine to another than the work around it.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace zox::bench {

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

class TakingTurns {
 public:
  // One pair; false as soon as either side fails (it answers false).
  template <typename Ours, typename Theirs>
  bool pair(Ours&& ours, Theirs&& theirs) {
    double a = 0, b = 0;
    long a_faults = 0, b_faults = 0;
    bool ok = ours_first_ ? timed(ours, a, a_faults) && timed(theirs, b, b_faults)
                          : timed(theirs, b, b_faults) && timed(ours, a, a_faults);
    ours_first_ = !ours_first_;
    if (!ok) return false;
    ours_.push_back(a);
    theirs_.push_back(b);
    ratios_.push_back(a / b);
    ours_faults_.push_back(static_cast<double>(a_faults));
    theirs_faults_.push_back(static_cast<double>(b_faults));
    return true;
  }

  // The counters: pair_ratio, <ours>_ms and <theirs>_ms, <ours>_faults and
  // <theirs>_faults.
  void report(benchmark::State& state, const std::string& ours, const std::string& theirs) const {
    if (ratios_.empty()) return;
    state.counters["pair_ratio"] = median(ratios_);
    state.counters[ours + "_ms"] = median(ours_);
    state.counters[theirs + "_ms"] = median(theirs_);
    state.counters[ours + "_faults"] = median(ours_faults_);
    state.counters[theirs + "_faults"] = median(theirs_faults_);
  }

 private:
  template <typename Side>
  static bool timed(Side& side, double& ms, long& faults) {
    const long faults_before = minor_faults();
    auto start = std::chrono::steady_clock::now();
    bool ok = side();
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    faults = minor_faults() - faults_before;
    return ok;
  }

  static long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt + usage.ru_majflt;
  }

  bool ours_first_ = true;
  std::vector<double> ours_, theirs_, ratios_, ours_faults_, theirs_faults_;
};

}  // namespace zox::bench
