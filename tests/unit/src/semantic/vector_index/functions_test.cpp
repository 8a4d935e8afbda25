// The registry's side of the vector indexes: one index per keyspace whatever the number of first callers,
// and the rebuild of a keyspace's index from its stored vector records.
#include "src/semantic/vector_index/functions.hpp"

#include <algorithm>
#include <functional>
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

  // Enrols s/k of `registry` as a persistent keyspace of kModel.
  static void enrol_in(VectorIndex& registry, std::uint16_t dims) {
    SemanticConfig config;
    config.model_key = std::make_shared<const std::string>("bge-small");
    config.model_id = kModel;
    config.dim = dims;
    config.persistent = true;
    registry.set_config("s", "k", config);
  }
  void enrol(std::uint16_t dims = kReloadDims) { enrol_in(registry_, dims); }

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
  bool logged_starting(const std::string& prefix) {
    const auto lines = logs();
    return std::ranges::any_of(lines, [&](const auto& line) { return line.message.starts_with(prefix); });
  }

  // Clustered vectors, so that the nearest neighbours stand apart, as stored records: `held` what the
  // records hold (8 bits per component), `queries` one next to each of 30 stored vectors spread over
  // them, its nearest.
  struct Clustered {
    std::vector<StoredEntry> entries;
    std::vector<std::vector<float>> held;
    std::vector<std::pair<Key, std::vector<float>>> queries;
  };
  static constexpr std::uint16_t kClusteredDims = 32;
  static Clustered clustered(std::size_t clusters = 60, std::size_t per_cluster = 50) {
    std::mt19937 random(5);
    std::normal_distribution<float> normal;
    const auto around = [&](const std::vector<float>& center, float spread) {
      std::vector<float> vector(kClusteredDims);
      for (std::size_t i = 0; i < kClusteredDims; ++i) vector[i] = center[i] + spread * normal(random);
      return vector;
    };
    std::vector<std::vector<float>> centers;
    for (std::size_t c = 0; c < clusters; ++c) centers.push_back(around(std::vector<float>(kClusteredDims, 0.0F), 1.0F));
    Clustered made;
    for (std::size_t i = 0; i < clusters * per_cluster; ++i) {
      auto stored = record(i + 1, around(centers[i % clusters], 0.6F));
      made.held.push_back(decode_record(stored)->vector());
      made.entries.push_back(entry(i + 1, std::move(stored)));
    }
    const std::size_t step = made.held.size() / 30;
    for (std::size_t q = 0; q < 30; ++q) made.queries.emplace_back(q * step + 1, around(made.held[q * step], 0.01F));
    return made;
  }
  static std::vector<VectorHit> top(const KeyspaceVectors& index, const std::vector<float>& query) {
    return index.search(query, 5).value();
  }
  // Both graphs are approximate: a rare query may miss in either, never many. The rest of a top 5 are
  // near-ties inside a cluster, which two graphs may rank apart.
  static void expect_same_answers(const KeyspaceVectors& before, const KeyspaceVectors& after,
                                  const Clustered& data) {
    std::size_t agreeing = 0;
    for (const auto& [nearest, query] : data.queries) {
      const auto expected = top(before, query);
      const auto found = top(after, query);
      const auto shared = std::ranges::count_if(found, [&](const VectorHit& hit) {
        return std::ranges::any_of(expected, [&](const VectorHit& other) { return other.first == hit.first; });
      });
      if (!found.empty() && found.front().first == nearest && shared >= 3) ++agreeing;
    }
    EXPECT_GE(agreeing, data.queries.size() - 2);
  }
  // The index as it ran before a restart: rebuilt from `entries` in a registry of its own.
  static std::shared_ptr<KeyspaceVectors> running_index(const std::vector<StoredEntry>& entries,
                                                        std::uint16_t dims) {
    VectorIndex running;
    enrol_in(running, dims);
    reload_keyspace(running, "s", "k", entries, [](Key) { return true; });
    return running.get("s", "k");
  }

  // What a save of `index` writes.
  static SavedGraph saved_graph(const KeyspaceVectors& index) { return index.snapshot().value(); }

  // The index holds the vectors of `entries`, each under its key's label, and nothing else.
  static void expect_holds_exactly(const KeyspaceVectors& index, const std::vector<StoredEntry>& entries) {
    EXPECT_EQ(index.size(), entries.size());
    for (const auto& [tree_key, value] : entries) {
      const Key key = *key_from_tree_key(tree_key);
      const auto record = decode_record(value).value();
      EXPECT_EQ(index.label_of(key), record.label) << key_to_string(key);
      EXPECT_TRUE(index.holds(record.label, record.vector())) << key_to_string(key);
    }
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
// index did before the restart.
TEST_F(VectorRegistryTest, AParallelRebuildAnswersAsTheIndexBeforeTheRestart) {
  enrol(kClusteredDims);
  Clustered data = clustered();
  auto before = *KeyspaceVectors::create(kModel, kClusteredDims);
  // Before the restart the index holds what the record holds: 8 bits per component.
  for (std::size_t i = 0; i < data.held.size(); ++i) ASSERT_TRUE(before->upsert(i + 1, data.held[i]).has_value());

  const auto reload = reload_keyspace(registry_, "s", "k", data.entries, [](Key) { return true; });
  ASSERT_EQ(reload.restored, data.held.size());
  const auto after = registry_.get("s", "k");
  ASSERT_NE(after, nullptr);
  expect_same_answers(*before, *after, data);
}

// A restart that loads the graph saved beside the records has the very graph that ran before it: every
// query gets the same hits with the same scores.
TEST_F(VectorRegistryTest, ARestoreFromTheSavedGraphAnswersExactlyAsBeforeTheRestart) {
  const Clustered data = clustered();
  const auto before = running_index(data.entries, kClusteredDims);
  ASSERT_NE(before, nullptr);
  enrol(kClusteredDims);
  const auto reload =
      reload_keyspace(registry_, "s", "k", data.entries, [](Key) { return true; }, saved_graph(*before));
  EXPECT_EQ(reload.restored, data.held.size());
  EXPECT_TRUE(logged("semantic reload s/k: saved graph used"));
  const auto after = registry_.get("s", "k");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->size(), before->size());
  EXPECT_EQ(after->next_label(), before->next_label());
  EXPECT_EQ(after->unsaved_changes(), 0u);
  for (const auto& [nearest, query] : data.queries) EXPECT_EQ(top(*after, query), top(*before, query));
  // It goes on taking vectors, with labels after the restored ones.
  EXPECT_EQ(after->upsert(100000, data.held[7]).value(), data.held.size() + 1);
  EXPECT_EQ(top(*after, data.held[7]).size(), 5u);
}

// The rebuild's bookkeeping holds when the graph comes from the file: labels, client marks, records of
// another model left out, and a vector whose record went after the save taken out of the graph.
TEST_F(VectorRegistryTest, ASavedGraphRestoresLabelsAndMarksAndDropsVectorsOfGoneRecords) {
  const std::vector<StoredEntry> entries = {
      entry(1, record(5, {1, 0, 0, 0})),
      entry(2, record(9, {0, 1, 0, 0}, true)),
      entry(3, record(2, {0, 0, 1, 0}, false, 7)),  // another model
      entry(5, record(12, {0, 0, 0, 1})),
  };
  const auto before = running_index(entries, kReloadDims);
  enrol();
  const auto reload =
      reload_keyspace(registry_, "s", "k", entries, [](Key key) { return key != 5; }, saved_graph(*before));
  EXPECT_EQ(reload.restored, 2u);
  EXPECT_EQ(reload.orphans, std::vector<Key>{5});
  const auto index = registry_.get("s", "k");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->size(), 2u);
  EXPECT_EQ(index->label_of(1), 5u);
  EXPECT_EQ(index->label_of(2), 9u);
  EXPECT_FALSE(index->label_of(5).has_value());
  EXPECT_GT(index->next_label(), 12u);  // the gone record's label is not handed out again
  EXPECT_TRUE(registry_.is_precomputed("s", "k", 2));
  EXPECT_FALSE(registry_.is_precomputed("s", "k", 1));
  const auto hits = index->search(std::vector<float>{0, 0, 0, 1}, 3).value();
  EXPECT_TRUE(std::ranges::none_of(hits, [](const VectorHit& hit) { return hit.first == 5; }));
  EXPECT_TRUE(logged("semantic reload s/k: record model 7/dim 4 != keyspace 2/4 — skipped (re-embed migration required)"));
  EXPECT_TRUE(logged("semantic reload s/k: saved graph used, 0 vectors added, 1 taken out"));
}

// A graph saved while the server ran, and then a crash: the records went on changing after the save. The
// graph is brought up to date instead of rebuilt, and holds exactly what the records hold: vectors of
// records stored since are added, those of deleted records, or of records gone from the data, taken out,
// and a record updated since has its new vector, not the saved one.
TEST_F(VectorRegistryTest, AnOlderGraphIsBroughtUpToDateAndHoldsExactlyTheStoredVectors) {
  const Clustered data = clustered(20, 50);
  const auto before = running_index(data.entries, kClusteredDims);
  const SavedGraph saved = saved_graph(*before);

  std::vector<StoredEntry> now = data.entries;
  const std::vector<float> moved(kClusteredDims, 0.5F);
  now[10].second = record(decode_record(now[10].second)->label, moved);    // updated, same label
  now[11].second = record(decode_record(now[11].second)->label, moved, true);  // updated by a client
  now.erase(now.begin() + 20, now.begin() + 25);                            // deleted
  for (Key key = 5000; key < 5030; ++key) now.push_back(entry(key, record(key, data.held[key % 100])));  // stored since
  const Key gone = *key_from_tree_key(now[30].first);                       // its data record went

  VectorIndex registry;
  enrol_in(registry, kClusteredDims);
  const auto reload = reload_keyspace(registry, "s", "k", now, [&](Key key) { return key != gone; }, saved);
  EXPECT_EQ(reload.orphans, std::vector<Key>{gone});
  EXPECT_TRUE(logged("semantic reload s/k: saved graph used, 32 vectors added, 8 taken out"));
  const auto index = registry.get("s", "k");
  ASSERT_NE(index, nullptr);
  std::vector<StoredEntry> held = now;
  std::erase_if(held, [&](const StoredEntry& stored) { return *key_from_tree_key(stored.first) == gone; });
  EXPECT_EQ(reload.restored, held.size());
  expect_holds_exactly(*index, held);
  EXPECT_TRUE(registry.is_precomputed("s", "k", *key_from_tree_key(now[11].first)));
  EXPECT_GT(index->next_label(), 5029u);
  // Its next save names each vector by the record it holds: a start from it adds nothing.
  EXPECT_EQ(index->unsaved_changes(), 40u);
  VectorIndex restarted;
  enrol_in(restarted, kClusteredDims);
  reload_keyspace(restarted, "s", "k", held, [](Key) { return true; }, saved_graph(*index));
  EXPECT_TRUE(logged("semantic reload s/k: saved graph used"));
  expect_holds_exactly(*restarted.get("s", "k"), held);
  EXPECT_EQ(restarted.get("s", "k")->unsaved_changes(), 0u);
}

// Vectors that arrived while the server ran went into the graph as their records keep them, so a start
// from its saved graph finds every one of them matching its record and adds nothing but the one record
// changed since the save, whose old vector is taken out.
TEST_F(VectorRegistryTest, VectorsUpsertedAsTheirRecordsKeepThemAreKeptByARestart) {
  constexpr std::uint16_t kDims = 16;
  const auto running = *KeyspaceVectors::create(kModel, kDims);
  std::mt19937 random(3);
  std::normal_distribution<float> normal;
  std::vector<StoredEntry> entries;
  for (Key key = 1; key <= 200; ++key) {
    std::vector<float> given(kDims);
    for (float& component : given) component = normal(random);
    StoredVector kept = stored_vector(given, kModel, key % 2 == 0);
    set_record_label(kept.record, running->upsert(key, kept.vector).value());
    entries.push_back(entry(key, std::move(kept.record)));
  }
  enrol(kDims);
  const SavedGraph saved = saved_graph(*running);
  std::vector<StoredEntry> now = entries;
  // One component turned around: in e4m3 too that is another value.
  auto changed = decode_record(now[3].second).value();
  std::int8_t& component = changed.quantized.values[0];
  component = static_cast<std::int8_t>(component != 0 ? -component : 64);
  now[3].second = encode_record(changed.label, kModel, changed.quantized);
  ASSERT_FALSE(running->holds(changed.label, changed.vector()));

  const auto reload = reload_keyspace(registry_, "s", "k", now, [](Key) { return true; }, saved);
  EXPECT_EQ(reload.restored, now.size());
  EXPECT_TRUE(logged("semantic reload s/k: saved graph used, 1 vectors added, 1 taken out"));
  expect_holds_exactly(*registry_.get("s", "k"), now);
}

// A graph cut short or of other dimensions is not used: the rebuild makes the index from the records and
// answers as the index before the restart.
TEST_F(VectorRegistryTest, ATornSavedGraphFallsBackToTheRebuildWithTheSameHits) {
  const Clustered data = clustered(20, 50);
  const auto before = running_index(data.entries, kClusteredDims);
  struct Case {
    std::string name;
    std::function<void(SavedGraph&)> damage;
    std::string logged_prefix;
  };
  const std::vector<Case> cases = {
      {"a graph cut short", [](SavedGraph& saved) { saved.payload.resize(saved.payload.size() / 2); },
       "semantic reload s/k: saved graph not used: vector index error: load graph: "},
      {"a graph of other dimensions", [](SavedGraph& saved) { saved.dims = 16; },
       "semantic reload s/k: saved graph not used: vector index error: load graph: a graph of 32 dimensions, not 16"},
  };
  for (const auto& [name, damage, logged_prefix] : cases) {
    SCOPED_TRACE(name);
    VectorIndex registry;
    enrol_in(registry, kClusteredDims);
    SavedGraph saved = saved_graph(*before);
    damage(saved);
    const auto reload = reload_keyspace(registry, "s", "k", data.entries, [](Key) { return true; }, std::move(saved));
    EXPECT_EQ(reload.restored, data.held.size());
    EXPECT_TRUE(logged_starting(logged_prefix));
    EXPECT_FALSE(logged_starting("semantic reload s/k: saved graph used"));
    const auto after = registry.get("s", "k");
    ASSERT_NE(after, nullptr);
    expect_same_answers(*before, *after, data);
  }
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
