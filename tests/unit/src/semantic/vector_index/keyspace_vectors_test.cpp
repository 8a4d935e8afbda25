#include "src/semantic/vector_index/keyspace_vectors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

namespace kestrova::semantic::vector_index {
namespace {

constexpr std::uint16_t kDims = 16;

std::vector<float> unit_vector(std::mt19937& random, std::size_t dims = kDims) {
  std::normal_distribution<float> normal;
  std::vector<float> v(dims);
  float norm = 0;
  for (float& x : v) {
    x = normal(random);
    norm += x * x;
  }
  for (float& x : v) x /= std::sqrt(norm);
  return v;
}

// Collects the errors of operations run from several threads.
class Failures {
 public:
  template <typename Result>
  void check(const Result& result) {
    if (result) return;
    std::lock_guard lock(mutex_);
    texts_.push_back(result.error().to_string());
  }
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

std::shared_ptr<KeyspaceVectors> make_index(std::uint16_t dims = kDims) {
  auto created = KeyspaceVectors::create(2, dims);
  EXPECT_TRUE(created) << created.error().to_string();
  return *created;
}

TEST(KeyspaceVectorsTest, CreatedEmptyWithItsModelAndReservedCapacity) {
  auto index = make_index();
  EXPECT_EQ(index->model_id(), 2);
  EXPECT_EQ(index->dims(), kDims);
  EXPECT_EQ(index->size(), 0U);
  EXPECT_GE(index->capacity(), KeyspaceVectors::kInitialCapacity);
  EXPECT_EQ(index->next_label(), 1U);
}

TEST(KeyspaceVectorsTest, UpsertingAKeyAgainKeepsItsLabelAndReplacesItsVector) {
  std::mt19937 random(1);
  auto index = make_index();
  const auto first = unit_vector(random);
  const auto second = unit_vector(random);
  auto label = index->upsert(42, first);
  ASSERT_TRUE(label);
  EXPECT_EQ(*label, 1U);
  auto again = index->upsert(42, second);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 1U);
  EXPECT_EQ(index->size(), 1U);
  EXPECT_EQ(index->next_label(), 2U);

  auto hits = index->search(second, 5);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1U);
  EXPECT_EQ(static_cast<std::uint64_t>(hits->front().first), 42U);
  EXPECT_NEAR(hits->front().second, 1.0F, 0.05F);  // e4m3 storage is coarse
}

TEST(KeyspaceVectorsTest, LabelsAreNeverReused) {
  std::mt19937 random(2);
  auto index = make_index();
  ASSERT_EQ(*index->upsert(1, unit_vector(random)), 1U);
  ASSERT_EQ(*index->upsert(2, unit_vector(random)), 2U);
  EXPECT_TRUE(index->remove(1));
  EXPECT_FALSE(index->remove(1));
  EXPECT_FALSE(index->label_of(1));
  EXPECT_EQ(*index->upsert(3, unit_vector(random)), 3U);
  EXPECT_EQ(*index->upsert(1, unit_vector(random)), 4U);  // a removed key comes back under a new label
  EXPECT_EQ(index->size(), 3U);
}

TEST(KeyspaceVectorsTest, EmptyIndexAndEmptyFilterGiveNoHits) {
  std::mt19937 random(3);
  auto index = make_index();
  const auto query = unit_vector(random);
  EXPECT_TRUE(index->search(query, 10)->empty());
  ASSERT_TRUE(index->upsert(1, query));
  EXPECT_TRUE(index->search_filtered(query, 10, {})->empty());
}

TEST(KeyspaceVectorsTest, NeighbourCountIsClampedToTheIndexSize) {
  std::mt19937 random(4);
  auto index = make_index();
  for (Key key = 1; key <= 5; ++key) ASSERT_TRUE(index->upsert(key, unit_vector(random)));
  // A client's huge window must not make the index allocate for that many neighbours.
  auto hits = index->search(unit_vector(random), std::numeric_limits<std::size_t>::max());
  ASSERT_TRUE(hits) << hits.error().to_string();
  EXPECT_EQ(hits->size(), 5U);
  EXPECT_TRUE(std::is_sorted(hits->begin(), hits->end(), [](auto& a, auto& b) { return a.second > b.second; }));
  auto filtered = index->search_filtered(unit_vector(random), std::numeric_limits<std::size_t>::max(),
                                         index->labels_for_keys(std::vector<Key>{2, 4, 99}));
  ASSERT_TRUE(filtered);
  EXPECT_EQ(filtered->size(), 2U);
}

TEST(KeyspaceVectorsTest, FilteredSearchReturnsOnlyAllowedKeys) {
  std::mt19937 random(5);
  auto index = make_index();
  std::vector<std::vector<float>> vectors;
  for (Key key = 1; key <= 200; ++key) {
    vectors.push_back(unit_vector(random));
    ASSERT_TRUE(index->upsert(key, vectors.back()));
  }
  const std::vector<Key> allowed_keys{7, 70, 170};
  const LabelSet allowed = index->labels_for_keys(allowed_keys);
  EXPECT_EQ(allowed.size(), 3U);
  auto hits = index->search_filtered(vectors[69], 10, allowed);  // key 70's own vector
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 3U);
  EXPECT_EQ(static_cast<std::uint64_t>(hits->front().first), 70U);
  for (const auto& hit : *hits) {
    EXPECT_TRUE(std::find(allowed_keys.begin(), allowed_keys.end(), hit.first) != allowed_keys.end());
  }
}

TEST(KeyspaceVectorsTest, WrongDimensionsAreRefusedWithoutTouchingTheIndex) {
  auto index = make_index();
  const std::vector<float> short_vector(kDims - 1, 0.1F);
  auto upserted = index->upsert(1, short_vector);
  ASSERT_FALSE(upserted);
  EXPECT_EQ(upserted.error().kind(), SemanticError::Kind::VectorIndexError);
  EXPECT_EQ(index->size(), 0U);
  EXPECT_FALSE(index->search(short_vector, 3));
}

TEST(KeyspaceVectorsTest, GrowsPastItsInitialCapacity) {
  std::mt19937 random(6);
  auto index = make_index(4);
  const std::size_t count = KeyspaceVectors::kInitialCapacity + 500;
  for (Key key = 1; key <= count; ++key) ASSERT_TRUE(index->upsert(key, unit_vector(random, 4))) << key_to_string(key);
  EXPECT_EQ(index->size(), count);
  EXPECT_GE(index->capacity(), count);
}

TEST(KeyspaceVectorsTest, RestoreKeepsStoredLabelsAndRaisesNextLabel) {
  std::mt19937 random(7);
  auto index = make_index();
  ASSERT_TRUE(index->reserve(3));
  const auto v = unit_vector(random);
  ASSERT_TRUE(index->restore(10, 57, v));
  ASSERT_TRUE(index->restore(11, 5, unit_vector(random)));
  EXPECT_EQ(index->next_label(), 58U);
  EXPECT_EQ(index->label_of(10), 57U);
  EXPECT_EQ(*index->upsert(12, unit_vector(random)), 58U);  // never collides with a restored label
  EXPECT_EQ(static_cast<std::uint64_t>(index->search(v, 1)->front().first), 10U);
}

TEST(KeyspaceVectorsTest, RecallAgainstExactSearch) {
  std::mt19937 random(8);
  constexpr std::uint16_t dims = 32;
  auto index = make_index(dims);
  std::vector<std::vector<float>> vectors;
  for (Key key = 0; key < 3000; ++key) {
    vectors.push_back(unit_vector(random, dims));
    ASSERT_TRUE(index->upsert(key, vectors.back()));
  }
  std::size_t found = 0;
  constexpr int kQueries = 50;
  for (int q = 0; q < kQueries; ++q) {
    const auto query = unit_vector(random, dims);
    std::vector<std::pair<float, Key>> exact;
    for (Key key = 0; key < vectors.size(); ++key) {
      float dot = 0;
      for (std::size_t i = 0; i < dims; ++i) dot += query[i] * vectors[key][i];
      exact.emplace_back(-dot, key);
    }
    std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
    auto hits = index->search(query, 10);
    ASSERT_TRUE(hits);
    for (int i = 0; i < 10; ++i) {
      found += std::any_of(hits->begin(), hits->end(), [&](auto& hit) { return hit.first == exact[i].second; });
    }
  }
  // FP8 storage costs some precision; the graph itself must still find most true neighbours.
  EXPECT_GE(static_cast<double>(found) / (kQueries * 10), 0.8);
}

// The share of the exact 10 nearest of `vectors` (key i holds vectors[i]) that the index finds for
// `queries`.
double recall_at_10(const KeyspaceVectors& index, const std::vector<std::vector<float>>& vectors,
                    const std::vector<std::vector<float>>& queries) {
  std::size_t found = 0;
  for (const auto& query : queries) {
    std::vector<std::pair<float, Key>> exact;
    for (Key key = 0; key < vectors.size(); ++key) {
      float dot = 0;
      for (std::size_t i = 0; i < query.size(); ++i) dot += query[i] * vectors[key][i];
      exact.emplace_back(-dot, key);
    }
    std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
    const auto hits = index.search(query, 10).value();
    for (int i = 0; i < 10; ++i) {
      found += std::ranges::count_if(hits, [&](const VectorHit& hit) { return hit.first == exact[i].second; });
    }
  }
  return static_cast<double>(found) / static_cast<double>(queries.size() * 10);
}

// Replacing every vector, under the same keys or by removing the keys and adding new ones, leaves a graph
// that finds what a graph made of the new vectors alone finds: the places of the old vectors come back
// without the links that led to them.
TEST(KeyspaceVectorsTest, ReplacingEveryVectorKeepsTheRecallOfAFreshGraph) {
  constexpr std::uint16_t kWide = 64;
  constexpr Key kKeys = 3000;
  std::mt19937 random(21);
  std::vector<std::vector<float>> before(kKeys);
  std::vector<std::vector<float>> after(kKeys);
  for (auto& vector : before) vector = unit_vector(random, kWide);
  for (auto& vector : after) vector = unit_vector(random, kWide);
  std::vector<std::vector<float>> queries(100);
  for (auto& query : queries) query = unit_vector(random, kWide);

  // One thread for the pool: the graph is made again in one order, so that the seed decides the figures.
  const tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  const auto fresh = make_index(kWide);
  for (Key key = 0; key < kKeys; ++key) ASSERT_TRUE(fresh->upsert(key, after[key]));
  const double fresh_recall = recall_at_10(*fresh, after, queries);

  struct Case {
    std::string name;
    bool same_keys;
  };
  for (const auto& [name, same_keys] : {Case{"updated under the same keys", true}, Case{"removed and added", false}}) {
    SCOPED_TRACE(name);
    const auto churned = make_index(kWide);
    // The new keys are the old ones shifted past them, so that the recall counts them by position.
    const Key shift = same_keys ? 0 : kKeys;
    for (Key key = 0; key < kKeys; ++key) ASSERT_TRUE(churned->upsert(key + shift, before[key]));
    for (Key key = 0; key < kKeys; ++key) {
      if (!same_keys) {
        ASSERT_TRUE(churned->remove(key + shift));
      }
      ASSERT_TRUE(churned->upsert(key, after[key]));
    }
    EXPECT_EQ(churned->size(), kKeys);
    EXPECT_GE(recall_at_10(*churned, after, queries), fresh_recall - 0.02) << "fresh " << fresh_recall;
  }
}

TEST(KeyspaceVectorsTest, ConcurrentAddsRemovalsAndSearches) {
  auto index = make_index(8);
  constexpr int kThreads = 6;
  constexpr Key kKeysPerThread = 3000;  // together they cross the initial capacity
  Failures failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(100 + t);
      const Key base = static_cast<Key>(t) * kKeysPerThread;
      for (Key i = 0; i < kKeysPerThread; ++i) {
        failures.check(index->upsert(base + i, unit_vector(random, 8)));
        if (i % 3 == 0) index->remove(base + i / 2);
        if (i % 5 == 0) failures.check(index->search(unit_vector(random, 8), 10));
        // Several threads upsert one shared key: it must end with one label.
        if (i % 7 == 0) failures.check(index->upsert(1'000'000, unit_vector(random, 8)));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_THAT(failures.texts(), ::testing::IsEmpty());
  std::vector<Key> all;
  for (Key key = 0; key < kThreads * kKeysPerThread; ++key) all.push_back(key);
  all.push_back(1'000'000);
  EXPECT_EQ(index->labels_for_keys(all).size(), index->size());
  EXPECT_TRUE(index->label_of(1'000'000));
}

// Adds side by side put each key's own vector under its label, a key given twice ending with its later
// one; a serialised and loaded index holds the same.
TEST(KeyspaceVectorsTest, ParallelUpsertsHoldEachKeysVectorAndSurviveALoad) {
  constexpr std::uint16_t kWide = 64;
  constexpr int kThreads = 8;
  constexpr Key kKeys = 2000;
  auto index = make_index(kWide);
  std::vector<std::vector<float>> first(kKeys);
  std::vector<std::vector<float>> last(kKeys);
  std::mt19937 random(7);
  for (Key key = 0; key < kKeys; ++key) {
    first[key] = unit_vector(random, kWide);
    last[key] = unit_vector(random, kWide);
  }
  Failures failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (Key key = t; key < kKeys; key += kThreads) failures.check(index->upsert(key, first[key]));
      for (Key key = t; key < kKeys; key += 2 * kThreads) failures.check(index->upsert(key, last[key]));
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_THAT(failures.texts(), ::testing::IsEmpty());
  const auto expected = [&](Key key) { return key % (2 * kThreads) < kThreads ? last[key] : first[key]; };

  const auto loaded = KeyspaceVectors::load(index->model_id(), kWide, index->snapshot().value().payload).value();
  for (Key key = 0; key < kKeys; ++key) loaded->adopt(key, *index->label_of(key));
  EXPECT_EQ(loaded->size(), index->size());
  std::size_t wrong = 0;
  for (const auto* held : {index.get(), loaded.get()}) {
    for (Key key = 0; key < kKeys; ++key) {
      const std::uint64_t label = *held->label_of(key);
      if (!held->holds(label, expected(key)) || held->holds(label, first[(key + 1) % kKeys])) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(loaded->search(expected(5), 1).value().front().first, Key{5});
}

// A loaded graph, then what a client does after a restart: updates, removals, and new keys added side by
// side. Adds racing one another must not leave a vector the graph has no way to: a search asking for
// more than the index holds has to come back with every key in use. Each seed is one small graph; racing
// adds once lost a vector in about one graph in ten.
TEST(KeyspaceVectorsTest, EveryKeyInUseIsFoundAfterUpdatesRemovalsAndParallelAdds) {
  std::vector<int> short_answers;
  for (int seed = 0; seed < 200; ++seed) {
    std::mt19937 random(seed);
    auto index = make_index();
    for (Key key = 0; key < 30; ++key) ASSERT_TRUE(index->upsert(key, unit_vector(random)));
    auto loaded = KeyspaceVectors::load(index->model_id(), kDims, index->snapshot().value().payload).value();
    for (Key key = 0; key < 30; ++key) loaded->adopt(key, *index->label_of(key));
    const std::vector<float> query = unit_vector(random);
    ASSERT_TRUE(loaded->upsert(0, query));
    for (Key key = 1; key < 5; ++key) ASSERT_TRUE(loaded->upsert(key, unit_vector(random)));
    for (Key key = 5; key < 10; ++key) ASSERT_TRUE(loaded->remove(key));
    std::vector<std::vector<float>> added(10);
    for (auto& vector : added) vector = unit_vector(random);
    Failures failures;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < added.size(); ++i) {
      threads.emplace_back([&, i] { failures.check(loaded->upsert(Key{30} + i, added[i])); });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_THAT(failures.texts(), ::testing::IsEmpty());
    ASSERT_EQ(loaded->size(), 35U);
    if (loaded->search(query, 100).value().size() != loaded->size()) short_answers.push_back(seed);
  }
  EXPECT_THAT(short_answers, ::testing::IsEmpty());
}

}  // namespace
}  // namespace kestrova::semantic::vector_index
