/*
 * Runs the same random operations on FlatHashMap and on std::unordered_map and compares the two,
 * then checks the empty, moved-from and cleared states by hand. run_against_model drives both
 * containers and calls expect_same_entries at intervals, after the loop and once both are drained.
 * The hash is a template parameter, so one script covers std::hash as well as hashes that collide
 * heavily.
 */
#include "kestrova_external_utils/runtime/flat_hash_map.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <unordered_map>

#include <gtest/gtest.h>

namespace kestrova::runtime {
namespace {

// Hashes that crowd keys together, so probe runs grow long, wrap past the table's end and are cut by
// erasures in their middle.
struct SameHash {
  std::size_t operator()(std::uint64_t) const { return 42; }
};
struct FewHashes {
  std::size_t operator()(std::uint64_t key) const { return key % 5; }
};

// Values own heap memory, so the sanitizers see any entry that is lost, freed twice or read after its move.
std::string value_of(std::uint64_t key, int round) { return std::string(40, 'v') + std::to_string(key * 7 + round); }

template <typename Hash>
void expect_same_entries(const FlatHashMap<std::uint64_t, std::string, Hash>& map,
                         const std::unordered_map<std::uint64_t, std::string>& model) {
  // A fatal failure here leaves only this helper; the caller goes on with its next step.
  ASSERT_EQ(map.size(), model.size());
  std::map<std::uint64_t, std::string> visited;
  for (const auto& [key, value] : map) EXPECT_TRUE(visited.emplace(key, value).second) << "visited twice: " << key;
  EXPECT_EQ(visited, (std::map<std::uint64_t, std::string>(model.begin(), model.end())));
  // Iteration alone would not show a broken probe run, so each key of the model is also looked up.
  for (const auto& [key, value] : model) {
    auto found = map.find(key);
    ASSERT_NE(found, map.end()) << key;
    EXPECT_EQ(found->second, value);
  }
}

// Random inserts, look-ups and erasures against std::unordered_map, through growth and back down to empty.
template <typename Hash>
void run_against_model(std::uint64_t key_range, int steps) {
  FlatHashMap<std::uint64_t, std::string, Hash> map;
  std::unordered_map<std::uint64_t, std::string> model;
  // The fixed seed makes a failing sequence repeat exactly.
  std::mt19937_64 random(7);
  for (int step = 0; step < steps; ++step) {
    const std::uint64_t key = random() % key_range;
    // Two cases in four insert and one erases, so a key ends up present about two thirds of the
    // time: roughly 2000 entries for a range of 3000.
    switch (random() % 4) {
      case 0:
      case 1: {
        // The value depends on the step, so a refused insert that still overwrote the old value
        // would show in the next comparison.
        const bool inserted = map.try_emplace(key, value_of(key, step)).second;
        EXPECT_EQ(inserted, model.try_emplace(key, value_of(key, step)).second);
        break;
      }
      case 2:
        EXPECT_EQ(map.erase(key), model.erase(key));
        break;
      default:
        EXPECT_EQ(map.contains(key), model.contains(key));
        break;
    }
    if (step % 97 == 0) expect_same_entries(map, model);
  }
  expect_same_entries(map, model);
  while (!model.empty()) {
    const std::uint64_t key = model.begin()->first;
    // Erases through an iterator, where the loop above erased by key.
    map.erase(map.find(key));
    model.erase(key);
  }
  expect_same_entries(map, model);
  EXPECT_EQ(map.begin(), map.end());
}

TEST(FlatHashMap, MatchesAStandardMap) {
  run_against_model<std::hash<std::uint64_t>>(3000, 20000);
  // With 300 keys, FewHashes puts 60 on each of its five hash values; SameHash below puts all 100
  // on one.
  run_against_model<FewHashes>(300, 4000);
  run_against_model<SameHash>(100, 2000);
}

TEST(FlatHashMap, EmptyTablesMovesAndClear) {
  FlatHashMap<std::uint64_t, std::string> map;
  EXPECT_EQ(map.find(1), map.end());
  EXPECT_EQ(map.erase(1), 0u);
  EXPECT_FALSE(map.contains(1));

  for (std::uint64_t key = 0; key < 100; ++key) map.emplace(key, value_of(key, 0));
  auto [existing, inserted] = map.try_emplace(5, "other");
  EXPECT_FALSE(inserted);
  EXPECT_EQ(existing->second, value_of(5, 0));

  FlatHashMap<std::uint64_t, std::string> moved(std::move(map));
  EXPECT_EQ(moved.size(), 100u);
  // The moved-from map has to be empty and still answer look-ups, and it is then assigned to
  // again.
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(map.find(5), map.end());
  map = std::move(moved);
  EXPECT_EQ(map.size(), 100u);
  EXPECT_EQ(map.find(99)->second, value_of(99, 0));

  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_TRUE(map.try_emplace(3, "again").second);
  EXPECT_EQ(map.find(3)->second, "again");
}

}  // namespace
}  // namespace kestrova::runtime
