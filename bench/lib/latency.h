// Latency percentiles of ours against an anchor: n calls of each per
// round, alternated over 3 rounds; the median round's p50 and p95 of each
// and the min and median ratio of the p95s.
//
//   bench::CompareP95("bbox, 50,000 features", 20, [&] { ours(); }, [&] { anchor(); });
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace vantri::bench {

struct Percentiles {
  double p50 = 0, p95 = 0;  // milliseconds
};

// The p50 and p95 of n calls.
inline Percentiles Measure(int n, const std::function<void()>& call) {
  std::vector<double> lat;
  lat.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto s = std::chrono::steady_clock::now();
    call();
    lat.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s).count());
  }
  std::sort(lat.begin(), lat.end());
  auto at = [&](double q) { return lat[std::min(lat.size() - 1, static_cast<size_t>(q * static_cast<double>(lat.size())))]; };
  return {at(0.5), at(0.95)};
}

inline void CompareP95(const char* name, int n, const std::function<void()>& ours,
                       const std::function<void()>& anchor) {
  std::vector<Percentiles> o, a;
  std::vector<double> r;
  for (int round = 0; round < 3; ++round) {
    o.push_back(Measure(n, ours));
    a.push_back(Measure(n, anchor));
    r.push_back(o.back().p95 / a.back().p95);
  }
  auto by_p95 = [](const Percentiles& x, const Percentiles& y) { return x.p95 < y.p95; };
  std::sort(o.begin(), o.end(), by_p95);
  std::sort(a.begin(), a.end(), by_p95);
  std::sort(r.begin(), r.end());
  std::printf("%-44s ours p50 %9.2f ms p95 %9.2f ms  anchor p50 %9.2f ms p95 %9.2f ms  p95 ratio min %6.2f median %6.2f\n",
              name, o[1].p50, o[1].p95, a[1].p50, a[1].p95, r[0], r[1]);
}

}  // namespace vantri::bench
