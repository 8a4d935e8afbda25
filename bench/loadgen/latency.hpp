// Latency percentiles of the load generator: nearest-rank p50, p99 and p99.9 over every measured request.
// Header-only and pure; safe from any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kestrova::bench {

struct LatencySummary {
  double p50_us = 0;
  double p99_us = 0;
  double p999_us = 0;
};

// The smallest sample with at least `permille` thousandths of all samples at or below it; `sorted` is
// ascending and not empty. Integer arithmetic, so 99% of 1000 samples is exactly the 990th.
inline std::uint64_t nearest_rank(const std::vector<std::uint64_t>& sorted, std::uint64_t permille) {
  const std::uint64_t rank = (sorted.size() * permille + 999) / 1000;
  return sorted[std::clamp<std::uint64_t>(rank, 1, sorted.size()) - 1];
}

// Sorts `latencies_ns` in place; all zeros when there is none.
inline LatencySummary summarize_latencies(std::vector<std::uint64_t>& latencies_ns) {
  if (latencies_ns.empty()) return {};
  std::sort(latencies_ns.begin(), latencies_ns.end());
  const auto us = [&](std::uint64_t permille) {
    return static_cast<double>(nearest_rank(latencies_ns, permille)) / 1000.0;
  };
  return {us(500), us(990), us(999)};
}

}  // namespace kestrova::bench
