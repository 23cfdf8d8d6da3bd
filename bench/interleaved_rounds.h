#pragma once

// Side-by-side timing for a noisy machine: each round runs the measured code
// and its baseline once, in random order, so that a change of load lands on
// both sides of a round alike; figures are medians over the rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace fdi::bench {

struct RoundTimes {
  std::vector<double> measured;  // seconds, one per round
  std::vector<double> baseline;
};

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Median over rounds of measured time / baseline time.
inline double median_ratio(const RoundTimes& times) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < times.measured.size(); ++i) ratios.push_back(times.measured[i] / times.baseline[i]);
  return median(ratios);
}

template <typename Measured, typename Baseline>
RoundTimes interleave(int rounds, Measured&& measured, Baseline&& baseline) {
  using Clock = std::chrono::steady_clock;
  const auto timed = [](auto& run) {
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  std::mt19937 coin(std::random_device{}());
  // One untimed round first: page cache, lazy binding, first mappings.
  measured();
  baseline();
  RoundTimes times;
  for (int round = 0; round < rounds; ++round) {
    if (coin() % 2 == 0) {
      times.measured.push_back(timed(measured));
      times.baseline.push_back(timed(baseline));
    } else {
      times.baseline.push_back(timed(baseline));
      times.measured.push_back(timed(measured));
    }
  }
  return times;
}

// One line of the report: what, the figure, its target, and whether it is met.
inline void report(const std::string& label, const std::string& value, const std::string& target, bool met) {
  std::printf("%-62s %14s   target %-10s %s\n", label.c_str(), value.c_str(), target.c_str(), met ? "ok" : "MISSED");
}

inline void note(const std::string& label, const std::string& value) {
  std::printf("%-62s %14s\n", label.c_str(), value.c_str());
}

inline std::string fixed(double value, const char* unit, int decimals = 2) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f%s", decimals, value, unit);
  return text;
}

}  // namespace fdi::bench
