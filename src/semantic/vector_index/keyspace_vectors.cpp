#include "src/semantic/vector_index/keyspace_vectors.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <exception>
#include <expected>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <fmt/format.h>
#include <usearch/index_dense.hpp>

#include "kestrova_external_utils/functions/atomic_max.hpp"
#include "kestrova_external_utils/functions/cpus.hpp"
#include "kestrova_external_utils/runtime/sharded_map.hpp"
#include "src/semantic/vector_index/e4m3_cosine.hpp"

namespace kestrova::semantic::vector_index {

namespace {

namespace us = unum::usearch;
using Index = us::index_dense_gt<std::uint64_t, std::uint32_t>;

constexpr std::size_t kConnectivity = 16;
// Candidates an add weighs for its links. The precision of e4m3, not the graph, bounds recall: at 64 a search
// finds all but about one in a thousand of the neighbours exact search over the stored vectors finds (128
// found them all), at half the cost of an add.
constexpr std::size_t kExpansionAdd = 64;
constexpr std::size_t kExpansionSearch = 64;
constexpr std::size_t kKeyLockStripes = 64;
// The graph is made again from the vectors in use once those set aside are half as many (and at least
// kRebuildAtLeast): a remade graph costs an add per vector, so each vector replaced or removed costs two
// adds more in the end, and the graph holds at most half as many vectors again as are in use.
constexpr std::size_t kRebuildShare = 2;
constexpr std::size_t kRebuildAtLeast = 256;

// The library's key table hashes an integer key to itself and probes linearly, and a removal walks from
// the key to the end of its run: labels handed out one after another would make one run of them all. The
// graph is given each label through a bijective mix instead, and gives it back through the inverse.
constexpr std::uint64_t inverse_of_odd(std::uint64_t odd) {
  std::uint64_t inverse = odd;  // right in the low 3 bits; each step doubles them
  for (int i = 0; i < 5; ++i) inverse *= 2 - odd * inverse;
  return inverse;
}
constexpr std::uint64_t kMixFirst = 0xbf58476d1ce4e5b9ULL;
constexpr std::uint64_t kMixSecond = 0x94d049bb133111ebULL;

constexpr std::uint64_t graph_key(std::uint64_t label) {
  label ^= label >> 30;
  label *= kMixFirst;
  label ^= label >> 27;
  label *= kMixSecond;
  return label ^ (label >> 31);
}
constexpr std::uint64_t graph_label(std::uint64_t key) {
  key ^= (key >> 31) ^ (key >> 62);
  key *= inverse_of_odd(kMixSecond);
  key ^= (key >> 27) ^ (key >> 54);
  key *= inverse_of_odd(kMixFirst);
  return key ^ (key >> 30) ^ (key >> 60);
}
static_assert(graph_label(graph_key(1)) == 1 && graph_label(graph_key(0x0123456789abcdefULL)) == 0x0123456789abcdefULL);
// No label handed out comes near the one that would take the library's mark of a removed vector (the
// largest key, its default).
static_assert(graph_label(std::numeric_limits<std::uint64_t>::max()) > (std::uint64_t{1} << 48));

// Operations that may run at the same time on one index; each needs a search context of its own.
std::size_t context_count() {
  return std::clamp<std::size_t>(2 * functions::available_cpus(), 8, 128);
}

// The library's error text, taken over: an error left in its holder would be thrown on destruction.
std::string take(us::error_t& error) {
  std::string text = error.what() != nullptr ? error.what() : "unknown error";
  error.release();
  return text;
}

// The metric every keyspace index runs: cosine over e4m3, through the fast form where the CPU has it.
us::metric_punned_t keyspace_metric(std::uint16_t dims) {
  const E4m3CosineFn fast = fast_e4m3_cosine();
  return fast != nullptr ? us::metric_punned_t::stateless(dims, reinterpret_cast<std::uintptr_t>(fast),
                                                          us::metric_punned_signature_t::array_array_size_k,
                                                          us::metric_kind_t::cos_k, us::scalar_kind_t::e4m3_k)
                         : us::metric_punned_t(dims, us::metric_kind_t::cos_k, us::scalar_kind_t::e4m3_k);
}

// Hands out the index's per-operation contexts by number, waiting while all are in use (the library's
// own hand-out fails instead of waiting).
class ContextPool {
 public:
  explicit ContextPool(std::size_t count) {
    for (std::size_t id = count; id > 0; --id) free_.push_back(id - 1);
  }
  std::size_t acquire() {
    std::unique_lock lock(mutex_);
    available_.wait(lock, [&] { return !free_.empty(); });
    const std::size_t id = free_.back();
    free_.pop_back();
    return id;
  }
  void release(std::size_t id) {
    {
      std::lock_guard lock(mutex_);
      free_.push_back(id);
    }
    available_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::size_t> free_;
};

class ContextLease {
 public:
  explicit ContextLease(ContextPool& pool) : pool_(pool), id_(pool.acquire()) {}
  ContextLease(const ContextLease&) = delete;
  ContextLease& operator=(const ContextLease&) = delete;
  ~ContextLease() { pool_.release(id_); }
  std::size_t id() const { return id_; }

 private:
  ContextPool& pool_;
  std::size_t id_;
};

using LabelMap = runtime::ShardedMap<std::uint64_t, Key, std::hash<std::uint64_t>, std::shared_mutex>;

// Vectors set aside keep a place in the graph, and route searches, under labels with the top bit set,
// which no key ever gets; searches leave them out of their answers.
constexpr std::uint64_t kAsideBit = std::uint64_t{1} << 63;
constexpr bool is_aside(std::uint64_t key) { return (graph_label(key) & kAsideBit) != 0; }
struct NotAside {
  bool operator()(std::uint64_t key) const noexcept { return !is_aside(key); }
};

// An empty graph with our settings and room for `capacity` vectors; the error text names the step that
// failed.
std::expected<Index, std::string> empty_index(std::uint16_t dims, std::size_t capacity, std::size_t contexts) {
  us::index_dense_config_t config(kConnectivity, kExpansionAdd, kExpansionSearch);
  config.multi = false;
  auto made = Index::make(keyspace_metric(dims), config, us::default_free_value<std::uint64_t>(),
                          us::index_limits_t(us::unreserved));
  if (!made) return std::unexpected("create index: " + take(made.error));
  if (!made.index.try_reserve(us::index_limits_t(capacity, contexts))) {
    return std::unexpected(std::string("reserve: failed to reserve memory"));
  }
  return std::move(made.index);
}

}  // namespace

struct KeyspaceVectors::Impl {
  explicit Impl(Index built) : index(std::move(built)), contexts_total(context_count()), contexts(contexts_total) {}

  // Grows the capacity, in steps of kGrowthStep, to at least `needed`. Caller holds `growth` exclusively.
  bool grow_to(std::size_t needed) {
    std::size_t target = index.capacity();
    if (target >= needed) return true;
    while (target < needed) target += kGrowthStep;
    return index.try_reserve(us::index_limits_t(target, contexts_total));
  }

  std::mutex& key_lock(Key key) { return key_locks[KeyHash{}(key) % kKeyLockStripes]; }

  // The index's own count reads its free-slot list without that list's lock, which races with the adds
  // and removals running beside it under the shared hold; these counts are kept as they complete.
  std::size_t size() const { return live.load(std::memory_order_relaxed); }
  // Places taken in the graph: the vectors in use and those set aside.
  std::size_t occupied() const { return size() + aside_count.load(std::memory_order_relaxed); }

  // Moves the vector under `label` aside: it keeps its place and links, out of every answer, until the
  // graph is made again. A place freed at once would be handed to the next add with the links that led to
  // the old vector, and enough of those make searches miss; cutting those links instead leaves the vectors
  // they came from short of neighbours. Caller holds `growth` shared. False when the graph held no vector
  // under the label.
  bool move_aside(std::uint64_t label) {
    const std::uint64_t key = graph_key(kAsideBit | next_aside.fetch_add(1, std::memory_order_relaxed));
    auto renamed = index.rename(graph_key(label), key);
    if (!renamed) take(renamed.error);
    if (!renamed || renamed.completed == 0) return false;
    live.fetch_sub(1, std::memory_order_relaxed);
    aside_count.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  // Makes the graph again from the vectors in use once enough are set aside; everything else on the index
  // waits meanwhile. One caller rebuilds, the others go on.
  // A graph that cannot be made leaves the old one in use.
  void rebuild_if_due() {
    const std::size_t waiting = aside_count.load(std::memory_order_relaxed);
    if (waiting < kRebuildAtLeast || waiting * kRebuildShare < size() || rebuilding.exchange(true)) return;
    std::unique_lock exclusive(growth);
    std::vector<std::uint64_t> keys(index.size());
    index.export_keys(keys.data(), 0, keys.size());
    std::erase_if(keys, is_aside);
    std::size_t capacity = kInitialCapacity;
    while (capacity < keys.size() + contexts_total) capacity += kGrowthStep;
    auto fresh = empty_index(static_cast<std::uint16_t>(index.dimensions()), capacity, contexts_total);
    bool failed = !fresh;
    try {
      // One add after another, like every add (see `adding`).
      std::vector<us::e4m3_t> vector(index.dimensions());
      for (std::size_t i = 0; fresh && !failed && i < keys.size(); ++i) {
        failed = index.get(keys[i], vector.data()) == 0 || !fresh->add(keys[i], vector.data(), 0);
      }
    } catch (const std::exception&) {
      failed = true;
    }
    if (!failed) {
      index = std::move(*fresh);
      aside_count.store(0, std::memory_order_relaxed);
    }
    rebuilding.store(false);
  }

  Index index;
  const std::size_t contexts_total;
  // Shared by adds, removals and searches; exclusive while the capacity grows, which the library
  // allows only with nothing else running on the index.
  mutable std::shared_mutex growth;
  mutable ContextPool contexts;
  // Adds run one at a time. The library links a new vector level by level from the top, so while one add
  // is still above the bottom level its bottom-level links are empty; a second add starting its bottom
  // search there would link to it alone, and that one link is wiped when the first add reaches the bottom,
  // leaving the second vector with no way in: no search would ever find it again.
  std::mutex adding;
  std::array<std::mutex, kKeyLockStripes> key_locks;
  runtime::ShardedMap<Key, std::uint64_t, KeyHash, std::shared_mutex> key_to_label;
  LabelMap label_to_key;
  std::atomic<std::size_t> live{0};
  std::atomic<std::size_t> aside_count{0};
  std::atomic<std::uint64_t> next_aside{1};
  std::atomic<bool> rebuilding{false};
};

KeyspaceVectors::KeyspaceVectors(std::uint16_t model_id, std::uint16_t dims, std::unique_ptr<Impl> impl)
    : model_id_(model_id), dims_(dims), impl_(std::move(impl)) {}

KeyspaceVectors::~KeyspaceVectors() = default;

std::expected<std::unique_ptr<KeyspaceVectors::Impl>, std::string> KeyspaceVectors::empty_impl(std::uint16_t dims) {
  auto index = empty_index(dims, kInitialCapacity, context_count());
  if (!index) return std::unexpected(std::move(index.error()));
  return std::make_unique<KeyspaceVectors::Impl>(std::move(*index));
}

SemanticResult<std::shared_ptr<KeyspaceVectors>> KeyspaceVectors::create(std::uint16_t model_id,
                                                                        std::uint16_t dims) {
  try {
    auto impl = empty_impl(dims);
    if (!impl) return std::unexpected(SemanticError::vector_index(std::move(impl.error())));
    return std::shared_ptr<KeyspaceVectors>(new KeyspaceVectors(model_id, dims, std::move(*impl)));
  } catch (const std::exception& error) {
    return std::unexpected(SemanticError::vector_index(fmt::format("create index: {}", error.what())));
  }
}

SemanticResult<std::shared_ptr<KeyspaceVectors>> KeyspaceVectors::load(std::uint16_t model_id, std::uint16_t dims,
                                                                      std::string_view payload) {
  const auto failed = [](std::string_view why) {
    return std::unexpected(SemanticError::vector_index(fmt::format("load graph: {}", why)));
  };
  try {
    auto made = empty_impl(dims);
    if (!made) return failed(made.error());
    Impl& impl = **made;
    std::size_t offset = 0;
    auto loaded = impl.index.load_from_stream([&](void* out, std::size_t length) {
      if (length > payload.size() - offset) return false;
      std::memcpy(out, payload.data() + offset, length);
      offset += length;
      return true;
    });
    if (!loaded) return failed(take(loaded.error));
    if (offset != payload.size()) return failed(fmt::format("{} bytes after the graph", payload.size() - offset));
    if (impl.index.dimensions() != dims || impl.index.scalar_kind() != us::scalar_kind_t::e4m3_k ||
        impl.index.metric_kind() != us::metric_kind_t::cos_k) {
      return failed(fmt::format("a graph of {} dimensions, not {} of e4m3 cosine", impl.index.dimensions(), dims));
    }
    // Loading puts in the library's own metric and search settings; ours go back in.
    if (!impl.index.try_change_metric(keyspace_metric(dims))) return failed("failed to set the metric");
    impl.index.change_expansion_add(kExpansionAdd);
    impl.index.change_expansion_search(kExpansionSearch);
    // A graph saved with vectors set aside keeps them aside, and hands out aside labels past theirs.
    std::vector<std::uint64_t> keys(impl.index.size());
    impl.index.export_keys(keys.data(), 0, keys.size());
    std::size_t aside = 0;
    for (const std::uint64_t key : keys) {
      if (!is_aside(key)) continue;
      ++aside;
      functions::raise_to(impl.next_aside, (graph_label(key) & ~kAsideBit) + 1);
    }
    impl.aside_count.store(aside, std::memory_order_relaxed);
    impl.live.store(keys.size() - aside, std::memory_order_relaxed);
    if (!impl.grow_to(impl.index.size() + impl.contexts_total)) return failed("failed to reserve memory");
    return std::shared_ptr<KeyspaceVectors>(new KeyspaceVectors(model_id, dims, std::move(*made)));
  } catch (const std::exception& error) {
    return failed(error.what());
  }
}

SemanticResult<SavedGraph> KeyspaceVectors::snapshot() const {
  const Impl& impl = *impl_;
  // Searches go on beside it: serialising only reads the graph, and the caller keeps adds and removals out.
  std::shared_lock shared(impl.growth);
  try {
    SavedGraph graph;
    graph.model_id = model_id_;
    graph.dims = dims_;
    graph.payload.reserve(impl.index.serialized_length());
    auto saved = impl.index.save_to_stream([&](const void* data, std::size_t length) {
      graph.payload.append(static_cast<const char*>(data), length);
      return true;
    });
    if (!saved) return std::unexpected(SemanticError::vector_index("serialise: " + take(saved.error)));
    graph.labels.reserve(impl.label_to_key.size());
    for (const auto& [label, key] : impl.label_to_key.snapshot()) graph.labels.push_back(label);
    std::ranges::sort(graph.labels);
    return graph;
  } catch (const std::exception& error) {
    return std::unexpected(SemanticError::vector_index(fmt::format("serialise: {}", error.what())));
  }
}

bool KeyspaceVectors::holds(std::uint64_t label, std::span<const float> vector) const {
  if (vector.size() != dims_) return false;
  // The library turns a float vector into its stored form component by component, as here.
  std::vector<us::e4m3_t> expected(vector.size());
  for (std::size_t i = 0; i < vector.size(); ++i) expected[i] = us::e4m3_t(vector[i]);
  std::vector<us::e4m3_t> held(vector.size());
  const Impl& impl = *impl_;
  std::shared_lock shared(impl.growth);
  if (impl.index.get(graph_key(label), held.data()) == 0) return false;
  return std::memcmp(held.data(), expected.data(), expected.size() * sizeof(us::e4m3_t)) == 0;
}

SemanticResult<void> KeyspaceVectors::add_vector(std::uint64_t label, std::span<const float> vector,
                                                 const char* what) {
  if (vector.size() != dims_) {
    return std::unexpected(SemanticError::vector_index(
        fmt::format("{} {}: vector has {} dimensions, the index {}", what, label, vector.size(), dims_)));
  }
  Impl& impl = *impl_;
  const auto add = [&] {
    std::lock_guard one_add(impl.adding);
    ContextLease context(impl.contexts);
    auto added = impl.index.add(graph_key(label), vector.data(), context.id());
    if (added) {
      impl.live.fetch_add(1, std::memory_order_relaxed);
      changes_.fetch_add(1, std::memory_order_relaxed);
    }
    return added;
  };
  {
    std::shared_lock shared(impl.growth);
    // Every operation in flight holds a context, so room for that many more vectors mostly covers them all.
    if (impl.index.capacity() >= impl.occupied() + impl.contexts_total) {
      auto added = add();
      if (added) return {};
      take(added.error);  // the room ran out after all, or the add fails again below and says why
    }
  }
  // Near the capacity the add runs alone, after growing: removals and other adds move the size both ways, so
  // room seen now could be gone again once the exclusive hold is let go.
  std::unique_lock exclusive(impl.growth);
  if (!impl.grow_to(impl.occupied() + impl.contexts_total)) {
    return std::unexpected(SemanticError::vector_index("reserve: failed to reserve memory"));
  }
  auto added = add();
  if (added) return {};
  return std::unexpected(SemanticError::vector_index(fmt::format("{} {}: {}", what, label, take(added.error))));
}

SemanticResult<std::uint64_t> KeyspaceVectors::upsert(Key key, std::span<const float> vector) {
  Impl& impl = *impl_;
  std::lock_guard key_lock(impl.key_lock(key));
  std::uint64_t label = 0;
  if (auto existing = impl.key_to_label.get(key)) {
    label = *existing;
    std::shared_lock shared(impl.growth);
    impl.move_aside(label);  // the new vector takes a place of its own
  } else {
    label = next_label_.fetch_add(1, std::memory_order_relaxed);
    impl.key_to_label.insert_or_assign(key, label);
    impl.label_to_key.insert_or_assign(label, key);
  }
  try {
    if (auto added = add_vector(label, vector, "add label"); !added) return std::unexpected(added.error());
  } catch (const std::exception& error) {
    return std::unexpected(SemanticError::vector_index(fmt::format("add label {}: {}", label, error.what())));
  }
  impl.rebuild_if_due();
  return label;
}

void KeyspaceVectors::adopt(Key key, std::uint64_t label) {
  Impl& impl = *impl_;
  impl.key_to_label.insert_or_assign(key, label);
  impl.label_to_key.insert_or_assign(label, key);
  functions::raise_to(next_label_, label + 1);
}

std::size_t KeyspaceVectors::set_aside(std::span<const std::uint64_t> labels, std::uint64_t first_free) {
  functions::raise_to(next_label_, first_free);
  Impl& impl = *impl_;
  std::size_t moved = 0;
  {
    std::shared_lock shared(impl.growth);
    for (const std::uint64_t label : labels) moved += impl.move_aside(label) ? 1 : 0;
  }
  changes_.fetch_add(moved, std::memory_order_relaxed);
  return moved;
}


SemanticResult<void> KeyspaceVectors::restore(Key key, std::uint64_t label, std::span<const float> vector) {
  std::lock_guard key_lock(impl_->key_lock(key));
  adopt(key, label);
  try {
    auto added = add_vector(label, vector, "restore label");
    if (added) return added;
    // A loaded graph may still hold a vector under the label that its table did not name.
    bool held = false;
    {
      std::shared_lock shared(impl_->growth);
      held = impl_->index.contains(graph_key(label));
    }
    if (!held) return added;
    const std::uint64_t label_list[] = {label};
    set_aside(label_list, label + 1);
    return add_vector(label, vector, "restore label");
  } catch (const std::exception& error) {
    return std::unexpected(SemanticError::vector_index(fmt::format("restore label {}: {}", label, error.what())));
  }
}

bool KeyspaceVectors::remove(Key key) {
  Impl& impl = *impl_;
  std::lock_guard key_lock(impl.key_lock(key));
  auto label = impl.key_to_label.erase(key);
  if (!label) return false;
  impl.label_to_key.erase(*label);
  {
    std::shared_lock shared(impl.growth);
    impl.move_aside(*label);  // on a failure the label has still left the maps: searches drop it
  }
  changes_.fetch_add(1, std::memory_order_relaxed);
  impl.rebuild_if_due();
  return true;
}

SemanticResult<void> KeyspaceVectors::reserve(std::size_t additional) {
  Impl& impl = *impl_;
  std::unique_lock exclusive(impl.growth);
  const std::size_t target = impl.occupied() + additional;
  if (impl.index.capacity() >= target) return {};
  try {
    if (impl.index.try_reserve(us::index_limits_t(target, impl.contexts_total))) return {};
    return std::unexpected(SemanticError::vector_index(fmt::format("reserve {}: failed to reserve memory", target)));
  } catch (const std::exception& error) {
    return std::unexpected(SemanticError::vector_index(fmt::format("reserve {}: {}", target, error.what())));
  }
}

namespace {

template <typename Search>
SemanticResult<std::vector<VectorHit>> run_search(const Index& index, std::size_t wanted, std::size_t context,
                                                  const LabelMap& label_to_key,
                                                  const char* what, Search&& search) {
  try {
    auto found = search(wanted, context);
    if (!found) return std::unexpected(SemanticError::vector_index(fmt::format("{}: {}", what, take(found.error))));
    std::vector<VectorHit> hits;
    hits.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      const auto match = found[i];
      const std::uint64_t label = graph_label(match.member.key);
      if (auto key = label_to_key.get(label)) hits.emplace_back(*key, 1.0F - match.distance);
    }
    return hits;
  } catch (const std::exception& error) {
    return std::unexpected(SemanticError::vector_index(fmt::format("{}: {}", what, error.what())));
  }
}

}  // namespace

SemanticResult<std::vector<VectorHit>> KeyspaceVectors::search(std::span<const float> query, std::size_t k) const {
  if (query.size() != dims_) {
    return std::unexpected(SemanticError::vector_index(
        fmt::format("search: query has {} dimensions, the index {}", query.size(), dims_)));
  }
  const Impl& impl = *impl_;
  std::shared_lock shared(impl.growth);
  const std::size_t wanted = std::min(k, impl.size());
  if (wanted == 0) return std::vector<VectorHit>{};
  ContextLease context(impl.contexts);
  return run_search(impl.index, wanted, context.id(), impl.label_to_key, "search",
                    [&](std::size_t n, std::size_t id) {
                      return impl.index.filtered_search(query.data(), n, NotAside{}, id);
                    });
}

SemanticResult<std::vector<VectorHit>> KeyspaceVectors::search_filtered(std::span<const float> query, std::size_t k,
                                                                        const LabelSet& allowed) const {
  if (query.size() != dims_) {
    return std::unexpected(SemanticError::vector_index(
        fmt::format("filtered search: query has {} dimensions, the index {}", query.size(), dims_)));
  }
  const Impl& impl = *impl_;
  std::shared_lock shared(impl.growth);
  const std::size_t wanted = std::min({k, impl.size(), allowed.size()});
  if (wanted == 0) return std::vector<VectorHit>{};
  ContextLease context(impl.contexts);
  return run_search(impl.index, wanted, context.id(), impl.label_to_key, "filtered search",
                    [&](std::size_t n, std::size_t id) {
                      return impl.index.filtered_search(
                          query.data(), n,
                          [&](std::uint64_t key) noexcept { return allowed.contains(graph_label(key)); }, id);
                    });
}

LabelSet KeyspaceVectors::labels_for_keys(std::span<const Key> keys) const {
  LabelSet labels;
  labels.reserve(keys.size());
  for (Key key : keys) {
    if (auto label = impl_->key_to_label.get(key)) labels.insert(*label);
  }
  return labels;
}

std::optional<std::uint64_t> KeyspaceVectors::label_of(Key key) const { return impl_->key_to_label.get(key); }

std::size_t KeyspaceVectors::size() const {
  return impl_->size();
}

std::size_t KeyspaceVectors::capacity() const {
  std::shared_lock shared(impl_->growth);
  return impl_->index.capacity();
}

}  // namespace kestrova::semantic::vector_index
