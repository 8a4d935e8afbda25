// The registry's side of the vector indexes: one index per keyspace whatever the number of first callers,
// and the rebuild of a keyspace's index from its stored vector records.
#include "src/semantic/vector_index/functions.hpp"

#include <algorithm>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "src/monotonic_counter/monotonic_counter.hpp"
#include "src/semantic/vector_index/record_format.hpp"
#include "tests/unit/support/runtime_fixture.hpp"

namespace kestrova::semantic::vector_index {
namespace {

constexpr std::uint16_t kModel = 2;
constexpr std::uint16_t kReloadDims = 4;

class VectorRegistryTest : public kestrova::testing::RuntimeFixture {
 protected:
  VectorRegistryTest() : RuntimeFixture("kestrova_vector_registry_") {}

  void enrol(std::uint16_t dims = kReloadDims) {
    SemanticConfig config;
    config.model_key = std::make_shared<const std::string>("bge-small");
    config.model_id = kModel;
    config.dim = dims;
    config.persistent = true;
    registry_.set_config("s", "k", config);
  }

  static StoredEntry entry(Key key, std::vector<std::uint8_t> value) {
    const auto bytes = monotonic_counter::key_bytes(key);
    return {std::vector<std::uint8_t>(bytes.begin(), bytes.end()), std::move(value)};
  }
  static std::vector<std::uint8_t> record(std::uint64_t label, std::vector<float> vector, bool client = false,
                                          std::uint16_t model = kModel) {
    const Quantized quantized = quantize(vector);
    return client ? encode_precomputed_record(label, model, quantized) : encode_record(label, model, quantized);
  }

  bool logged(const std::string& message) {
    const auto lines = logs();
    return std::ranges::any_of(lines, [&](const auto& line) { return line.message == message; });
  }

  VectorIndex registry_;
};

TEST_F(VectorRegistryTest, OneIndexPerKeyspaceAndAnotherModelIsRefused) {
  std::vector<std::shared_ptr<KeyspaceVectors>> made(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < made.size(); ++i) {
    threads.emplace_back([&, i] { made[i] = *get_or_create(registry_, "s", "k", kModel, kReloadDims); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& index : made) EXPECT_EQ(index, made[0]);

  auto other = get_or_create(registry_, "s", "k", kModel, 8);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), SemanticError::Kind::ModelMismatch);
  EXPECT_EQ(registry_.get("s", "k"), made[0]);
}

TEST_F(VectorRegistryTest, ARebuildRestoresLabelsAndMarksAndLeavesOutWhatCannotBeUsed) {
  enrol();
  std::vector<StoredEntry> entries = {
      entry(1, record(5, {1, 0, 0, 0})),
      entry(2, record(9, {0, 1, 0, 0}, true)),
      entry(3, record(2, {0, 0, 1, 0}, false, 7)),  // another model
      entry(4, {1, 2, 3}),                          // undecodable
      entry(5, record(12, {0, 0, 0, 1})),           // its record is gone
      {{1, 2, 3}, record(13, {1, 1, 0, 0})},        // not a 16-byte key
  };
  const auto reload = reload_keyspace(registry_, "s", "k", std::move(entries), [](Key key) { return key != 5; });

  EXPECT_EQ(reload.restored, 2u);
  EXPECT_EQ(reload.orphans, std::vector<Key>{5});
  auto index = registry_.get("s", "k");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->label_of(1), 5u);
  EXPECT_EQ(index->label_of(2), 9u);
  EXPECT_FALSE(index->label_of(3).has_value());
  EXPECT_EQ(index->next_label(), 10u);  // above the largest label restored, so new keys never collide
  EXPECT_TRUE(registry_.is_precomputed("s", "k", 2));
  EXPECT_FALSE(registry_.is_precomputed("s", "k", 1));
  auto hits = index->search(std::vector<float>{0, 1, 0, 0}, 1);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().first, Key{2});

  EXPECT_TRUE(logged("semantic reload s/k: record model 7/dim 4 != keyspace 2/4 — skipped (re-embed migration required)"));
  EXPECT_TRUE(logged("semantic reload s/k: undecodable record"));
  EXPECT_TRUE(logged("semantic reload s/k: bad key length 3"));
  EXPECT_TRUE(logged("semantic: restored 2 vectors for s/k"));
}

// The rebuild adds the stored vectors side by side, in no set order: the graph it builds answers as the
// index did before the restart. Clustered vectors, so that the nearest neighbours stand apart.
TEST_F(VectorRegistryTest, AParallelRebuildAnswersAsTheIndexBeforeTheRestart) {
  constexpr std::uint16_t kDims = 32;
  constexpr std::size_t kClusters = 60;
  constexpr std::size_t kPerCluster = 50;
  enrol(kDims);
  std::mt19937 random(5);
  std::normal_distribution<float> normal;
  const auto around = [&](const std::vector<float>& center, float spread) {
    std::vector<float> vector(kDims);
    for (std::size_t i = 0; i < kDims; ++i) vector[i] = center[i] + spread * normal(random);
    return vector;
  };
  std::vector<std::vector<float>> centers;
  for (std::size_t c = 0; c < kClusters; ++c) centers.push_back(around(std::vector<float>(kDims, 0.0F), 1.0F));
  auto before = *KeyspaceVectors::create(kModel, kDims);
  std::vector<StoredEntry> entries;
  std::vector<std::vector<float>> held;
  for (std::size_t i = 0; i < kClusters * kPerCluster; ++i) {
    const Key key = i + 1;
    // Before the restart the index holds what the record holds: 8 bits per component.
    auto stored = record(i + 1, around(centers[i % kClusters], 0.6F));
    held.push_back(decode_record(stored)->vector());
    ASSERT_TRUE(before->upsert(key, held.back()).has_value());
    entries.push_back(entry(key, std::move(stored)));
  }
  // Each query lies next to one stored vector, its nearest; the rest of a top 5 are near-ties inside a
  // cluster, which two graphs may rank apart.
  std::vector<std::pair<Key, std::vector<float>>> queries;
  for (std::size_t q = 0; q < 30; ++q) queries.emplace_back(q * 97 + 1, around(held[q * 97], 0.01F));
  const auto top_keys = [&](const KeyspaceVectors& index, const std::vector<float>& query) {
    std::vector<Key> keys;
    const auto hits = index.search(query, 5);
    for (const auto& [key, score] : hits.value()) keys.push_back(key);
    return keys;
  };

  const auto reload = reload_keyspace(registry_, "s", "k", std::move(entries), [](Key) { return true; });
  ASSERT_EQ(reload.restored, kClusters * kPerCluster);
  const auto after = registry_.get("s", "k");
  ASSERT_NE(after, nullptr);
  // Both graphs are approximate: a rare query may miss in either, never many.
  std::size_t agreeing = 0;
  for (const auto& [nearest, query] : queries) {
    const auto expected = top_keys(*before, query);
    const auto found = top_keys(*after, query);
    const auto shared = std::ranges::count_if(found, [&](Key key) { return std::ranges::count(expected, key) != 0; });
    if (!found.empty() && found.front() == nearest && shared >= 3) ++agreeing;
  }
  EXPECT_GE(agreeing, queries.size() - 2);
}

TEST_F(VectorRegistryTest, OnlyUndecodableRecordsRestoreNothing) {
  enrol();
  const auto reload = reload_keyspace(registry_, "s", "k", {entry(1, {0}), entry(2, {9, 9})}, [](Key) { return true; });
  EXPECT_EQ(reload.restored, 0u);
  EXPECT_EQ(registry_.get("s", "k"), nullptr);
  EXPECT_TRUE(logged("semantic reload s/k: no decodable records — skipped"));
  EXPECT_TRUE(logged("semantic: restored 0 vectors for s/k"));
}

}  // namespace
}  // namespace kestrova::semantic::vector_index
