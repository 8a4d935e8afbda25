#include "src/root_inmemory_index/chained_map.hpp"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

namespace kestrova::root_inmemory_index {
namespace {

// Hashes that pile keys into few chains, so that look-ups walk long chains and erasures cut them at their
// head, middle and tail.
struct OneChain {
  std::size_t operator()(std::uint64_t) const { return 3; }
};
struct FiveChains {
  std::size_t operator()(std::uint64_t key) const { return key % 5; }
};

// Values own heap memory, so the sanitizers see any node that is lost, freed twice or read after it went.
std::string value_of(std::uint64_t key, int step) { return std::string(40, 'v') + std::to_string(key * 7 + step); }

template <typename Hash>
using Map = ChainedHashMap<std::uint64_t, std::string, Hash>;

template <typename Hash>
void expect_same_entries(const Map<Hash>& map, const std::unordered_map<std::uint64_t, std::string>& model) {
  ASSERT_EQ(map.size(), model.size());
  std::map<std::uint64_t, std::string> visited;
  for (const auto& [key, value] : map) EXPECT_TRUE(visited.emplace(key, value).second) << "visited twice: " << key;
  EXPECT_EQ(visited, (std::map<std::uint64_t, std::string>(model.begin(), model.end())));
}

// Random inserts, look-ups and erasures (by key and through an iterator) against std::unordered_map,
// through growth and back down to empty. A growth relinks its old buckets over the changes that follow it,
// so most steps run while one is under way.
template <typename Hash>
void run_against_model(std::uint64_t key_range, int steps) {
  Map<Hash> map;
  std::unordered_map<std::uint64_t, std::string> model;
  std::mt19937_64 random(11);
  for (int step = 0; step < steps; ++step) {
    const std::uint64_t key = random() % key_range;
    switch (random() % 6) {
      case 0:
      case 1:
        EXPECT_EQ(map.try_emplace(key, value_of(key, step)).second, model.try_emplace(key, value_of(key, step)).second);
        break;
      case 2:
        EXPECT_EQ(map.erase(key), model.erase(key));
        break;
      case 3:
        if (auto found = map.find(key); found != map.end()) {
          map.erase(found);
          model.erase(key);
        }
        break;
      case 4: {
        // An entry reached by walking, which may still sit in the old buckets of a growth under way.
        if (map.empty()) break;
        auto walked = map.begin();
        for (std::uint64_t skip = random() % 8; skip > 0 && std::next(walked) != map.end(); --skip) ++walked;
        model.erase(walked->first);
        map.erase(walked);
        break;
      }
      default: {
        // A look-up through a const map changes nothing, so it reads both bucket arrays; the other one
        // first moves the key's old bucket.
        const auto& read_only = map;
        const auto seen = read_only.find(key);
        ASSERT_EQ(seen != read_only.end(), model.contains(key)) << key;
        if (seen != read_only.end()) {
          EXPECT_EQ(seen->second, model.at(key));
        }
        const auto found = map.find(key);
        ASSERT_EQ(found != map.end(), model.contains(key)) << key;
        if (found != map.end()) {
          EXPECT_EQ(found->second, model.at(key));
        }
        break;
      }
    }
    if (step % 97 == 0) expect_same_entries(map, model);
  }
  expect_same_entries(map, model);
  while (!model.empty()) {
    EXPECT_EQ(map.erase(model.begin()->first), 1u);
    model.erase(model.begin());
  }
  expect_same_entries(map, model);
  EXPECT_EQ(map.begin(), map.end());
}

TEST(ChainedHashMap, MatchesAStandardMap) {
  run_against_model<std::hash<std::uint64_t>>(3000, 20000);
  run_against_model<FiveChains>(300, 4000);
  run_against_model<OneChain>(100, 2000);
}

// The shard map holds references into its table only under a lock, but the value index relies on entries
// staying where they are while the table grows; moves and clear leave usable tables behind.
TEST(ChainedHashMap, EntriesStayPutThroughGrowthMovesAndClear) {
  Map<std::hash<std::uint64_t>> map;
  EXPECT_EQ(map.find(1), map.end());
  EXPECT_EQ(map.erase(1), 0u);
  std::vector<const std::string*> places;
  for (std::uint64_t key = 0; key < 1000; ++key) places.push_back(&map.try_emplace(key, value_of(key, 0)).first->second);
  for (std::uint64_t key = 0; key < 1000; ++key) EXPECT_EQ(&map.find(key)->second, places[key]);
  EXPECT_FALSE(map.try_emplace(5, "other").second);
  EXPECT_EQ(map.find(5)->second, value_of(5, 0));

  Map<std::hash<std::uint64_t>> moved(std::move(map));
  EXPECT_EQ(moved.size(), 1000u);
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.find(5), map.end());
  EXPECT_TRUE(map.try_emplace(5, "fresh").second);
  map = std::move(moved);
  EXPECT_EQ(&map.find(999)->second, places[999]);

  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.begin(), map.end());
  EXPECT_TRUE(map.try_emplace(3, "again").second);
  EXPECT_EQ(map.find(3)->second, "again");
}

}  // namespace
}  // namespace kestrova::root_inmemory_index
