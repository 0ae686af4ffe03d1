// Ours against an anchor in the same run: both alternated over 3 rounds,
// the median time of each and the min and median of their ratio printed.
//
//   bench::Compare("masking, 10,000 rows", [&] { ours(); }, [&] { anchor(); }, 5, bench::kMilliseconds);
//   bench::Alone("AddProperty, 200 types", [&] { ours(); }, 50);
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace vantri::bench {

struct Unit {
  const char* name;
  double per_second;
};
inline constexpr Unit kMicroseconds{"us", 1e6};
inline constexpr Unit kMilliseconds{"ms", 1e3};

// Seconds per call of fn over reps calls.
inline double Seconds(const std::function<void()>& fn, int reps) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
}

// `reset`, when given, runs untimed before each timing of ours (a table
// emptied again, say); `reset_anchor` likewise before each timing of the
// anchor.
inline void Compare(const char* name, const std::function<void()>& ours, const std::function<void()>& anchor,
                    int reps, Unit unit = kMicroseconds, const std::function<void()>& reset = {},
                    const std::function<void()>& reset_anchor = {}) {
  std::vector<double> o, a, r;
  for (int round = 0; round < 3; ++round) {
    if (reset) reset();
    o.push_back(Seconds(ours, reps));
    if (reset_anchor) reset_anchor();
    a.push_back(Seconds(anchor, reps));
    r.push_back(o.back() / a.back());
  }
  std::sort(o.begin(), o.end());
  std::sort(a.begin(), a.end());
  std::sort(r.begin(), r.end());
  std::printf("%-52s ours %12.3f %s  anchor %12.3f %s  ratio min %7.2f median %7.2f\n", name, o[1] * unit.per_second,
              unit.name, a[1] * unit.per_second, unit.name, r[0], r[1]);
}

// One measurement without an anchor (what has none to compare with): the
// median and min of 3 rounds.
inline void Alone(const char* name, const std::function<void()>& fn, int reps, Unit unit = kMicroseconds) {
  std::vector<double> t;
  for (int round = 0; round < 3; ++round) t.push_back(Seconds(fn, reps));
  std::sort(t.begin(), t.end());
  std::printf("%-52s ours %12.3f %s  (min %.3f %s)\n", name, t[1] * unit.per_second, unit.name,
              t[0] * unit.per_second, unit.name);
}

}  // namespace vantri::bench
