// KeyspaceVectors: one keyspace's approximate-nearest-neighbour index (HNSW, cosine, vectors stored as FP8
// e4m3, connectivity 16, expansion 64 on add and on search) and the maps between the keyspace's
// 128-bit record keys and the index's 64-bit labels.
//
// Labels start at 1 and are never reused: a key keeps its label across updates, a removed key's label is
// never handed out again. A vector replaced or removed is set aside: it keeps its place and links in the
// graph, out of every answer, so that no later add takes over links that led to it; once those set aside
// are half as many as the vectors in use, the graph is made again from the vectors in use. Every member
// may be called from any thread at the same time: removals and searches run concurrently with each other
// and with an add, adds one at a time (concurrent adds can leave a vector unreachable); growing
// the capacity (in steps of 8192), and an add that finds no room, briefly exclude the others, and so does
// remaking the graph (an add per vector in use).
// Operations on one key (upsert, restore, remove) are serialised, so a key never ends with two labels.
// All members block the calling thread; callers on the runtime run them on the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrova_external_utils/keys/key.hpp"
#include "src/semantic/error.hpp"
#include "src/semantic/vector_index/graph_file.hpp"

namespace kestrova::semantic::vector_index {

// A search hit: the record key and its cosine similarity (1 - cosine distance), best first.
using VectorHit = std::pair<Key, float>;
using LabelSet = std::unordered_set<std::uint64_t>;

class KeyspaceVectors {
 public:
  static constexpr std::size_t kInitialCapacity = 8192;
  static constexpr std::size_t kGrowthStep = 8192;

  // A new, empty index with capacity for kInitialCapacity vectors. Errors: "create index: {}",
  // "reserve: {}".
  static SemanticResult<std::shared_ptr<KeyspaceVectors>> create(std::uint16_t model_id, std::uint16_t dims);

  KeyspaceVectors(const KeyspaceVectors&) = delete;
  KeyspaceVectors& operator=(const KeyspaceVectors&) = delete;
  ~KeyspaceVectors();

  // Puts `vector` (dims() values) under the key's label, handing out a new label to a key without one, and
  // returns the label. A vector already held for the key is replaced. Errors: "reserve: {}", "add label
  // {}: {}"; the key keeps its label even then.
  SemanticResult<std::uint64_t> upsert(Key key, std::span<const float> vector);

  // Puts back a stored vector under the label it was stored with, for the start-up restore: maps key and
  // label both ways, raises next_label() above the label, and replaces a vector the index held under the
  // label. Error: "restore label {}: {}" (the maps keep their entries). Call reserve() first for a batch
  // of restores.
  SemanticResult<void> restore(Key key, std::uint64_t label, std::span<const float> vector);

  // An index loaded from `payload` (a snapshot's), with room to grow and no key mapped yet: adopt() maps
  // them. Error: "load graph: {}", also for a graph of other dimensions or another metric.
  static SemanticResult<std::shared_ptr<KeyspaceVectors>> load(std::uint16_t model_id, std::uint16_t dims,
                                                               std::string_view payload);

  // The index as it can be saved: the library's serialisation (vectors set aside included) and each mapped
  // label. Nothing may add to or remove from the index meanwhile; searches may run. Error: "serialise: {}".
  SemanticResult<SavedGraph> snapshot() const;

  // Maps key and label both ways for a vector a loaded index already holds, and raises next_label() above
  // the label.
  void adopt(Key key, std::uint64_t label);

  // Whether the index holds `label` with exactly `vector` in its stored form (each component as e4m3):
  // true for a vector put in as `vector` or as any that rounds to the same.
  bool holds(std::uint64_t label, std::span<const float> vector) const;

  // For a loaded graph whose vectors under `labels` no stored record matches any more: sets each aside (it
  // stays in the graph, out of every answer, and a vector added under its label goes into a place of its
  // own) and returns how many it held. next_label() is first raised to `first_free`, which must be above
  // every label a stored record holds.
  std::size_t set_aside(std::span<const std::uint64_t> labels, std::uint64_t first_free);

  // Forgets the key: its label leaves both maps and its vector the index. False when it had no label.
  bool remove(Key key);

  // Makes room for `additional` more vectors beyond the current size. Error: "reserve {}: {}".
  SemanticResult<void> reserve(std::size_t additional);

  // The k nearest keys to `query` (dims() values), nearest first. At most size() neighbours are asked of
  // the index, so a huge k costs no more than the index holds. Labels that no longer map to a key are
  // dropped, so fewer than k hits may come back. Error: "search: {}".
  SemanticResult<std::vector<VectorHit>> search(std::span<const float> query, std::size_t k) const;

  // As search, considering only the labels in `allowed` (an empty set gives no hits). Error:
  // "filtered search: {}".
  SemanticResult<std::vector<VectorHit>> search_filtered(std::span<const float> query, std::size_t k,
                                                         const LabelSet& allowed) const;

  // The labels of those keys that have one.
  LabelSet labels_for_keys(std::span<const Key> keys) const;
  std::optional<std::uint64_t> label_of(Key key) const;

  // Vectors held by the index, and room for them before it grows.
  std::size_t size() const;
  std::size_t capacity() const;
  std::uint64_t next_label() const { return next_label_.load(std::memory_order_relaxed); }
  std::uint16_t model_id() const { return model_id_; }
  std::uint16_t dims() const { return dims_; }

  // Vectors put in or taken out since the index was made, and how many of those its last saved
  // snapshot held: the caller of snapshot() notes it once the snapshot is saved.
  std::uint64_t changes() const { return changes_.load(std::memory_order_relaxed); }
  std::uint64_t unsaved_changes() const { return changes() - saved_changes_.load(std::memory_order_relaxed); }
  void note_saved(std::uint64_t changes) { saved_changes_.store(changes, std::memory_order_relaxed); }

 private:
  struct Impl;

  KeyspaceVectors(std::uint16_t model_id, std::uint16_t dims, std::unique_ptr<Impl> impl);
  // An empty index with room for kInitialCapacity vectors; the error text names the step that failed.
  static std::expected<std::unique_ptr<Impl>, std::string> empty_impl(std::uint16_t dims);
  SemanticResult<void> add_vector(std::uint64_t label, std::span<const float> vector, const char* what);

  const std::uint16_t model_id_;
  const std::uint16_t dims_;
  std::atomic<std::uint64_t> next_label_{1};
  std::atomic<std::uint64_t> changes_{0};
  std::atomic<std::uint64_t> saved_changes_{0};
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::semantic::vector_index
