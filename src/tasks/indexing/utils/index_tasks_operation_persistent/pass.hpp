// What the persistent processors share: taking a kind pair's two queues in sequence order, and the
// bookkeeping of a pass (which numbers were taken, which writes failed) that ends it. Internal to the
// persistent processors; used by the indexer task alone.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "src/tasks/indexing/structure.hpp"

namespace kestrova::tasks::indexing::utils::index_tasks_operation_persistent {

// Per kind, the lowest number whose write failed in this run (0: none); the kind's watermark stays below
// it from then on.
using FailureFloors = std::array<std::uint64_t, kPersistentKinds>;

// One item taken from either queue of a pair.
template <typename AddItem, typename RemoveItem>
struct Taken {
  std::uint64_t seq = 0;
  std::variant<AddItem, RemoveItem> item;
  bool addition() const { return item.index() == 0; }
};

// Every item both queues hold now, in sequence order: each queue is in that order already, so the two
// are merged.
template <typename AddItem, typename RemoveItem>
std::vector<Taken<AddItem, RemoveItem>> take_in_order(FifoQueue<Numbered<AddItem>>& additions,
                                                      FifoQueue<Numbered<RemoveItem>>& removals) {
  auto added = additions.take_all();
  auto removed = removals.take_all();
  std::vector<Taken<AddItem, RemoveItem>> taken;
  taken.reserve(added.size() + removed.size());
  std::size_t a = 0;
  std::size_t r = 0;
  while (a < added.size() || r < removed.size()) {
    if (r == removed.size() || (a < added.size() && added[a].seq < removed[r].seq)) {
      taken.push_back({added[a].seq, std::variant<AddItem, RemoveItem>(std::in_place_index<0>, std::move(added[a].item))});
      ++a;
    } else {
      taken.push_back(
          {removed[r].seq, std::variant<AddItem, RemoveItem>(std::in_place_index<1>, std::move(removed[r].item))});
      ++r;
    }
  }
  return taken;
}

// The items a write carried, to be marked failed with it.
using Contributors = std::vector<std::pair<PersistentKind, std::uint64_t>>;

class Pass {
 public:
  explicit Pass(FailureFloors& floors) : floors_(floors) {}

  void taken(PersistentKind kind, std::uint64_t seq) {
    auto& highest = highest_[index_of(kind)];
    highest = std::max(highest, seq);
    seqs_.push_back(seq);
  }

  // A write failed in the engine: its items are not applied.
  void failed(const Contributors& items) {
    for (const auto& [kind, seq] : items) {
      auto& floor = floors_[index_of(kind)];
      floor = floor == 0 ? seq : std::min(floor, seq);
    }
  }

  // Records the outcome of a write that carried `items`. Only engine failures ("Internal system error")
  // leave items unapplied; a keyspace that went away meanwhile drops them.
  void written(const Result<void>& outcome, const Contributors& items) {
    if (!outcome && outcome.error().kind() == ErrorKind::InternalSystemError) failed(items);
  }

  // Raises each kind's watermark as far as the failures allow, then completes every number taken.
  void finish(IndexTasks& tasks) {
    for (std::size_t kind = 0; kind < kPersistentKinds; ++kind) {
      std::uint64_t mark = highest_[kind];
      if (floors_[kind] != 0) mark = std::min(mark, floors_[kind] - 1);
      if (mark != 0) tasks.raise_applied(static_cast<PersistentKind>(kind), mark);
    }
    tasks.complete_persistent_many(std::move(seqs_));
  }

 private:
  FailureFloors& floors_;
  std::array<std::uint64_t, kPersistentKinds> highest_{};
  std::vector<std::uint64_t> seqs_;
};

}  // namespace kestrova::tasks::indexing::utils::index_tasks_operation_persistent
