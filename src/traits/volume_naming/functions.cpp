#include "src/traits/volume_naming/functions.hpp"

#include <chrono>
#include <random>

namespace kestrova::traits::volume_naming {

namespace {

std::uint32_t thread_random() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint32_t>(generator());
}

std::uint64_t unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

}  // namespace

std::uint32_t compose_volume_name(std::uint64_t unix_seconds, std::uint32_t random) {
  return static_cast<std::uint32_t>(unix_seconds * 16 + (random % 16));
}

std::uint32_t first_free_volume_name(std::uint32_t candidate, const VolumeUsage& existing) {
  // At most existing.size() + 1 steps: each step past a taken number skips one entry of `existing`,
  // and 0 is skipped at most once.
  while (candidate == 0 || existing.contains(candidate)) ++candidate;
  return candidate;
}

std::uint32_t VolumeNameGenerator::get_new_volume_name() {
  return compose_volume_name(unix_seconds_now(), thread_random());
}

std::uint32_t VolumeNameGenerator::get_new_volume_name(const VolumeUsage& existing) {
  return first_free_volume_name(get_new_volume_name(), existing);
}

}  // namespace kestrova::traits::volume_naming
