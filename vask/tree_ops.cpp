// The public key-value operations of a tree, batches, compare-and-swap, the iterator constructors, the
// whole-tree queries and flushing.
#include <algorithm>
#include <cstddef>
#include <new>
#include <ranges>
#include <utility>

#include "vask/batch.hpp"
#include "vask/concurrency_control.hpp"
#include "vask/iter.hpp"
#include "vask/log.hpp"
#include "vask/tree_core.hpp"

namespace vask {
namespace {

constexpr std::string_view kTarget = "vask::tree";

}  // namespace

TreeInner::~TreeInner() {
  // One flush covers every write reserved by now. Flushing until a round reports 0 bytes would never end
  // while other trees of the database keep writing.
  if (auto flushed = context.pagecache().flush(); !flushed) {
    VASK_ERROR(kTarget, "failed to flush data to disk: {}", flushed.error().debug());
  }
}

Result<bool> TreeCore::link_write(const View& leaf, Bytes key, IVec stored_key, const std::optional<IVec>& value,
                              const ebr::Guard& guard) const {
  // Released unfilled when the write does not land.
  std::optional<ReservedBroadcast> reservation = inner_->subscribers.reserve(key);
  Link link = value ? Link{Link::Set{std::move(stored_key), *value}} : Link{Link::Del{std::move(stored_key)}};
  auto linked = pagecache().link(leaf.pid, leaf.node_view.view, std::move(link), guard);
  if (!linked) return make_unexpected(linked.error());
  if (!linked->ok()) return false;
  if (reservation) {
    const IVec full_key(key);
    std::move(*reservation).complete(value ? Event{Event::Insert{full_key, *value}} : Event{Event::Remove{full_key}});
  }
  return true;
}

Result<std::optional<IVec>> TreeCore::write(Bytes key, const std::optional<IVec>& value, const ebr::Guard& guard) const {
  while (true) {
    auto outcome = insert_inner(key, value, guard);
    if (!outcome) return make_unexpected(outcome.error());
    if (*outcome) return std::move(**outcome);
  }
}

// ---- single keys ----

Result<std::optional<IVec>> Tree::get(Bytes key) const {
  const ebr::Guard guard;
  const auto protector = concurrency_control::read();
  return TreeCore(*this).get_inner(key, guard);
}

Result<bool> Tree::contains_key(Bytes key) const {
  auto value = get(key);
  if (!value) return make_unexpected(value.error());
  return value->has_value();
}

Result<void> TreeCore::admit_growth() const { return pagecache().log().iobufs().admit_growth(); }

Result<std::optional<IVec>> Tree::insert(Bytes key, IVec value) const {
  const TreeCore core(*this);
  if (auto admitted = core.admit_growth(); !admitted) return make_unexpected(admitted.error());
  const std::optional<IVec> stored(std::move(value));
  const ebr::Guard guard;
  const auto protector = concurrency_control::read();
  VASK_TRACE(kTarget, "setting key {}", bytes_debug(key));
  return core.write(key, stored, guard);
}

Result<std::optional<IVec>> Tree::remove(Bytes key) const {
  const ebr::Guard guard;
  const auto protector = concurrency_control::read();
  VASK_TRACE(kTarget, "removing key {}", bytes_debug(key));
  return TreeCore(*this).write(key, std::nullopt, guard);
}

Result<CompareAndSwapResult> Tree::compare_and_swap(Bytes key, std::optional<Bytes> expected,
                                                    std::optional<IVec> proposed) const {
  VASK_TRACE(kTarget, "cas'ing key {}", bytes_debug(key));
  if (proposed) {
    if (auto admitted = TreeCore(*this).admit_growth(); !admitted) return make_unexpected(admitted.error());
  }
  const ebr::Guard guard;
  const auto protector = concurrency_control::read();
  return TreeCore(*this).compare_and_swap_inner(key, expected, std::move(proposed), nullptr, guard);
}

Result<CompareAndSwapResult> TreeCore::compare_and_swap_inner(Bytes key, std::optional<Bytes> expected,
                                                          std::optional<IVec> proposed, const View* leaf,
                                                          const ebr::Guard& guard) const {
  const auto matches = [&](const std::optional<IVec>& current) {
    return expected ? current && compare_bytes(current->bytes(), *expected) == 0 : !current;
  };
  if (leaf != nullptr) {
    // Only a landed write counts here: a view that no longer matches may be stale, and the walk below
    // decides on the leaf as it stands.
    auto [stored_key, current] = (*leaf)->node_kv_pair(key);
    if (matches(current)) {
      auto linked = link_write(*leaf, key, std::move(stored_key), proposed, guard);
      if (!linked) return make_unexpected(linked.error());
      if (*linked) return CompareAndSwapResult();
    }
  }
  while (true) {
    auto found = view_for_key(key, guard);
    if (!found) return make_unexpected(found.error());
    auto [stored_key, current] = (*found)->node_kv_pair(key);
    if (!matches(current)) {
      return CompareAndSwapResult(std::unexpect, CompareAndSwapError{std::move(current), std::move(proposed)});
    }
    auto linked = link_write(*found, key, std::move(stored_key), proposed, guard);
    if (!linked) return make_unexpected(linked.error());
    if (*linked) return CompareAndSwapResult();
  }
}

struct KeyRewrite::State {
  // Taken before the epoch guard: a batch in progress is waited for without holding back reclamation.
  concurrency_control::Protector protector = concurrency_control::read();
  ebr::Guard guard;
  // The leaf of the last read, until a swap uses it.
  std::optional<View> leaf;
};

KeyRewrite::KeyRewrite(const Tree& tree, Bytes key) : tree_(tree), key_(key) {
  static_assert(sizeof(State) <= kStateBytes && alignof(State) <= alignof(std::max_align_t));
  new (state_) State();
}

KeyRewrite::~KeyRewrite() { state().~State(); }

KeyRewrite::State& KeyRewrite::state() { return *std::launder(reinterpret_cast<State*>(state_)); }

Result<std::optional<IVec>> KeyRewrite::read() {
  State& state = this->state();
  state.leaf.reset();
  auto leaf = TreeCore(tree_).view_for_key(key_.bytes(), state.guard);
  if (!leaf) return make_unexpected(leaf.error());
  state.leaf = std::move(*leaf);
  const auto entry = (*state.leaf)->leaf_pair_for_key(key_.bytes());
  if (!entry) return std::optional<IVec>();
  return std::optional<IVec>(*entry->value);
}

Result<CompareAndSwapResult> KeyRewrite::compare_and_swap(std::optional<Bytes> expected, std::optional<IVec> proposed) {
  const TreeCore core(tree_);
  if (proposed) {
    if (auto admitted = core.admit_growth(); !admitted) return make_unexpected(admitted.error());
  }
  State& state = this->state();
  std::optional<View> leaf = std::exchange(state.leaf, std::nullopt);
  return core.compare_and_swap_inner(key_.bytes(), expected, std::move(proposed), leaf ? &*leaf : nullptr, state.guard);
}

// ---- batches ----

Result<void> Tree::apply_batch(Batch batch) const {
  if (concurrency_control::held_by_this_thread()) {
    return make_unexpected(Error::reportable_bug(
        "apply_batch called on a thread that holds a concurrency-control guard (inside a read or a batch)"));
  }
  // Refused whole before anything is written: undoing a half-applied batch needs the same room.
  if (std::ranges::any_of(batch.writes, [](const auto& write) { return write.second.has_value(); })) {
    if (auto admitted = TreeCore(*this).admit_growth(); !admitted) return make_unexpected(admitted.error());
  }
  const auto protector = concurrency_control::write();
  const ebr::Guard guard;
  const TreeCore core(*this);
  pagecache::PageCache& pagecache = inner_->context.pagecache();
  auto manifest = pagecache.pin_log(guard);
  if (!manifest) return make_unexpected(manifest.error());
  VASK_TRACE(kTarget, "applying batch {}", batch.debug());

  // The writes that changed their key, with the value each replaced, in the order applied.
  std::vector<std::pair<IVec, std::optional<IVec>>> applied;
  std::optional<Error> failure;
  for (auto& [key, value] : batch.writes) {
    auto previous = core.write(key.bytes(), value, guard);
    if (!previous) {
      failure = std::move(previous.error());
      break;
    }
    if (*previous != value) applied.emplace_back(key, std::move(*previous));
  }

  if (failure) {
    // Undo what was applied, newest first, so the batch leaves nothing behind; the manifest then spans
    // the writes and their undoing, so recovery replays both or neither.
    for (auto& [key, previous] : std::views::reverse(applied)) {
      if (auto undone = core.write(key.bytes(), previous, guard); !undone) {
        // The tree keeps part of the batch: stop the log before the open manifest reaches the disk, so
        // recovery drops the whole batch.
        pagecache.config().inner.set_global_error(undone.error());
        return make_unexpected(*failure);
      }
    }
  }
  auto sealed = std::move(*manifest).mark_writebatch(pagecache.log().max_reserved_lsn());
  if (failure) return make_unexpected(*failure);
  if (!sealed) return make_unexpected(sealed.error());
  return {};
}

// ---- iterators and whole-tree queries ----

Iter Tree::iter() const { return range(Bound::included(IVec()), Bound::unbounded()); }

Iter Tree::range(Bound lo, Bound hi) const { return Iter(*this, std::move(lo), std::move(hi)); }

Iter Tree::range(Bytes start, Bytes end) const { return range(Bound::included(IVec(start)), Bound::excluded(IVec(end))); }

Iter Tree::range_from(Bytes start) const { return range(Bound::included(IVec(start)), Bound::unbounded()); }

Iter Tree::range_to_inclusive(Bytes end) const { return range(Bound::included(IVec()), Bound::included(IVec(end))); }

Iter Tree::scan_prefix(Bytes prefix) const {
  // The least key above every key with the prefix: drop trailing 0xFF bytes and raise the last other one.
  std::vector<std::uint8_t> upper(prefix.begin(), prefix.end());
  while (!upper.empty() && upper.back() == 0xFF) upper.pop_back();
  if (upper.empty()) return range_from(prefix);
  ++upper.back();
  return range(prefix, upper);
}

std::size_t Tree::len() const {
  Iter all = iter();
  std::size_t count = 0;
  while (all.next()) ++count;
  return count;
}

Result<std::optional<std::pair<IVec, IVec>>> Tree::last() const {
  auto item = iter().next_back();
  if (!item) return std::optional<std::pair<IVec, IVec>>();
  if (!*item) return make_unexpected(item->error());
  return std::optional<std::pair<IVec, IVec>>(std::move(**item));
}

bool Tree::is_empty() const { return !iter().next().has_value(); }

// ---- flushing ----

Result<std::size_t> Tree::flush() const { return inner_->context.pagecache().flush(); }

OneShot<Result<std::size_t>> Tree::flush_async() const { return inner_->context.flush_async(); }

Result<std::size_t> flushed(std::optional<Result<std::size_t>> delivered) {
  if (!delivered) return make_unexpected(Error::reportable_bug("threadpool failed to complete action before shutdown"));
  return std::move(*delivered);
}

}  // namespace vask
