// What the benchmarks measure with: the process's CPU time, the resident memory, and percentiles.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <vector>

// jemalloc's control entry when the benchmark links it (not under the sanitizers).
extern "C" int mallctl(const char* name, void* old_value, std::size_t* old_length, void* new_value,
                       std::size_t new_length) __attribute__((weak));

namespace kestrova::bench {

// User plus system CPU seconds of the whole process (all threads) so far.
inline double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The value below which the share `p` (0 to 1) of `values` lies; 0 for none.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Hands the pages the allocator keeps free back to the system, so that resident memory measured next
// counts what is in use (after a freed structure, a later one would otherwise grow into its pages
// unseen). Does nothing unless the allocator is jemalloc.
inline void release_free_memory() {
  if (mallctl != nullptr) mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);  // 4096: every arena
}

// Resident memory of the process in bytes, as the kernel counts it now.
inline std::size_t resident_bytes() {
  std::size_t pages_total = 0;
  std::size_t pages_resident = 0;
  std::ifstream("/proc/self/statm") >> pages_total >> pages_resident;
  return pages_resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace kestrova::bench
