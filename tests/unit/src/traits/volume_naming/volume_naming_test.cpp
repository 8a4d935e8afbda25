#include "src/traits/volume_naming/functions.hpp"

#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

namespace kestrova::traits::volume_naming {
namespace {

TEST(VolumeName, TimeFillsTheUpperBitsAndRandomTheLowFour) {
  constexpr std::uint64_t kSecond = 1'700'000'000;
  for (std::uint32_t random : {0u, 1u, 15u, 16u, 0xFFFF'FFFFu}) {
    const std::uint32_t name = compose_volume_name(kSecond, random);
    EXPECT_EQ(name >> 4, static_cast<std::uint32_t>(kSecond) & 0x0FFF'FFFF) << random;
    EXPECT_EQ(name & 0xF, random % 16);
    // One second later the name is 16 higher, whatever the random bits.
    EXPECT_EQ(compose_volume_name(kSecond + 1, random), static_cast<std::uint32_t>(name + 16));
  }
  // Names wrap every 2^28 seconds.
  EXPECT_EQ(compose_volume_name(std::uint64_t{1} << 28, 3), 3u);
}

TEST(VolumeName, FirstFreeSkipsTakenNumbersAndVolumeZero) {
  const VolumeUsage existing{{0, 0}, {5, 1}, {6, 1}, {0xFFFF'FFFF, 1}, {1, 1}};
  EXPECT_EQ(first_free_volume_name(4, existing), 4u);
  EXPECT_EQ(first_free_volume_name(5, existing), 7u);
  EXPECT_EQ(first_free_volume_name(0, existing), 2u);
  EXPECT_EQ(first_free_volume_name(0xFFFF'FFFF, existing), 2u);  // wraps past 0 and the taken 1
}

TEST(VolumeName, NewNameAvoidsEveryVolumeTheKeyspaceHas) {
  // Every name this second and the next two could give is taken.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  VolumeUsage existing{{0, 0}};
  const std::uint32_t first = compose_volume_name(static_cast<std::uint64_t>(now), 0);
  for (std::uint32_t i = 0; i < 48; ++i) existing.emplace(first + i, 0);
  for (int draw = 0; draw < 20; ++draw) {
    const std::uint32_t name = VolumeNameGenerator::get_new_volume_name(existing);
    EXPECT_FALSE(existing.contains(name)) << name;
    EXPECT_NE(name, 0u);
  }
}

}  // namespace
}  // namespace kestrova::traits::volume_naming
