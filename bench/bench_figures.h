// Small figures the benchmarks share: processor time from a resource-usage
// record and the median of a set of timings.
#ifndef BENCH_BENCH_FIGURES_H_
#define BENCH_BENCH_FIGURES_H_

#include <sys/resource.h>

#include <algorithm>
#include <vector>

// User and system time of `usage`, in seconds.
inline double CpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The middle value (the upper one of an even count); 0 for none.
inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

#endif  // BENCH_BENCH_FIGURES_H_
