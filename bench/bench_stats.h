#pragma once
// Median and spread of a benchmark's repeated figures, printed as
// "0.93 [0.88–0.97]": the median of the repeats, then the lowest and highest.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace quillmor::bench {

struct Spread {
  double median = 0, low = 0, high = 0;
};

inline Spread spread_of(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

inline std::string format_spread(const Spread& s, const char* format = "%.2f") {
  char number[3][48];
  std::snprintf(number[0], sizeof number[0], format, s.median);
  std::snprintf(number[1], sizeof number[1], format, s.low);
  std::snprintf(number[2], sizeof number[2], format, s.high);
  return std::string(number[0]) + " [" + number[1] + "–" + number[2] + "]";
}

inline std::string format_spread(const std::vector<double>& values, const char* format = "%.2f") {
  return format_spread(spread_of(values), format);
}

}  // namespace quillmor::bench
