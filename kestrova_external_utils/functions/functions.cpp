/*
 * Derives worker, permit, cache and memory figures from environment variables, with machine
 * readings or constants as fallbacks, and joins paths onto a base directory. The permit count
 * builds on the worker count, so overriding the workers also changes the default permits. The base
 * directory is the one value kept between calls.
 */
#include "kestrova_external_utils/functions/functions.hpp"

#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>

#include "kestrova_external_utils/functions/cpus.hpp"
#include "kestrova_external_utils/functions/environment.hpp"

namespace kestrova::functions {
namespace {

constexpr std::uint64_t kScaleFactor = 2;  // DEFAULTSCALEFACTOR: CPUs to workers
constexpr std::uint64_t kPermitsPerWorker = 200;
constexpr std::uint64_t kDefaultVaskCache = 8388608;

std::uint64_t mem_free_bytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line)) {
    constexpr std::string_view kKey = "MemFree:";
    if (line.compare(0, kKey.size(), kKey) != 0) continue;
    std::string_view rest(line);
    rest.remove_prefix(kKey.size());
    const auto first = rest.find_first_not_of(' ');
    if (first == std::string_view::npos) return 0;
    rest.remove_prefix(first);
    // Cuts off the unit: "MemFree:    2048 kB" leaves "2048", which becomes 2097152 bytes.
    rest = rest.substr(0, rest.find(' '));
    // The limit keeps the multiplication by 1024 from overflowing; a larger figure reads as 0.
    const auto kb = parse_unsigned_decimal(rest, std::numeric_limits<std::uint64_t>::max() / 1024);
    return kb ? *kb * 1024 : 0;
  }
  return 0;
}

}  // namespace

std::uint64_t get_number_of_workers() {
  // An explicit 0 is treated like an unset variable.
  if (const auto workers = env_u64("KESTROVA_WORKERS"); workers && *workers != 0) return *workers;
  return available_cpus() * kScaleFactor;
}

std::uint64_t define_default_permits() {
  if (const auto permits = env_u64("KESTROVA_PERMITS"); permits && *permits != 0) return *permits;
  // Without overrides, 8 CPUs give 16 workers and 3200 permits.
  return get_number_of_workers() * kPermitsPerWorker;
}

std::uint64_t get_vask_cache_capacity() {
  if (const auto mb = env_u64("KESTROVA_VASK_CACHE_MB")) return *mb << 20;
  return kDefaultVaskCache;
}

double get_ram() {
  if (const auto mb = env_u64("KESTROVA_MEMORY_MB")) return static_cast<double>(*mb << 20);
  return static_cast<double>(mem_free_bytes());
}

const std::string& base_directory() {
  static const std::string base = [] {
    const auto text = env_text("KESTROVA_BASE_DIR");
    if (!text || text->empty()) return std::string("/var/lib");
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(*text, ec);
    // If the path cannot be made absolute, the configured text is used as given.
    return ec ? *text : absolute.string();
  }();
  return base;
}

std::string get_path(std::string_view path) {
  return (std::filesystem::path(base_directory()) / std::filesystem::path(path)).string();
}

}  // namespace kestrova::functions
