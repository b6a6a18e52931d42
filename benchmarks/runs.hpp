// Repeated timing for the benchmarks: every case runs several times and is
// judged by its median, with the minimum and maximum printed beside it, so
// that one noisy run cannot pass or fail a goal.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench {

inline constexpr int RUNS = 5;

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Runs {
  double median = 0;
  double min = 0;
  double max = 0;
  std::string text() const {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "median %.4f s (min %.4f, max %.4f)", median, min, max);
    return buffer;
  }
};

// Times `run` (which returns the seconds it measured itself, so that set-up
// outside the measured part is not counted) `count` times.
inline Runs repeated(const std::function<double()>& run, int count = RUNS) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) times.push_back(run());
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.front(), times.back()};
}

// Times a callable whose whole duration counts.
inline Runs timed(const std::function<void()>& work, int count = RUNS) {
  return repeated(
      [&] {
        const auto start = std::chrono::steady_clock::now();
        work();
        return seconds_since(start);
      },
      count);
}

inline const char* verdict(bool met) { return met ? "met" : "NOT met"; }

}  // namespace bench
