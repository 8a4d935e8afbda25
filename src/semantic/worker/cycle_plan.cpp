/*
 * Folds the tasks of one cycle into a list of keyspaces, each with its distinct keys. Each plan
 * function feeds its tasks to a fresh Grouper, whose hash maps hold positions in the result
 * vectors, so lookups are quick and the order of first appearance is kept.
 */
#include "src/semantic/worker/cycle_plan.hpp"

#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kestrova::semantic::worker {

namespace {

struct NamesHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& names) const noexcept {
    const std::hash<std::string_view> hash;
    return hash(names.first) * 31 + hash(names.second);
  }
};

// Builds the groups; the entries point into the tasks' shared names, which the groups keep alive.
class Grouper {
 public:
  KeyChange& change(const tasks::SharedText& store, const tasks::SharedText& keyspace, Key key, bool is_add) {
    // A new group's position is the current size, so `work_` and `positions_` must each grow by
    // one right after.
    auto [group, fresh] = groups_.try_emplace({*store, *keyspace}, work_.size());
    if (fresh) {
      work_.push_back(KeyspaceWork{store, keyspace, {}, 0});
      positions_.emplace_back();
    }
    KeyspaceWork& work = work_[group->second];
    if (is_add) ++work.adds;
    // Keys 5, 9, 5 get positions 0, 1, 0, leaving two entries.
    auto [position, new_key] = positions_[group->second].try_emplace(key, work.keys.size());
    if (new_key) work.keys.push_back(KeyChange{key, false});
    // The reference holds until the next call, which may grow the vectors and move their elements.
    return work.keys[position->second];
  }

  std::vector<KeyspaceWork> take() { return std::move(work_); }

 private:
  std::unordered_map<std::pair<std::string_view, std::string_view>, std::size_t, NamesHash> groups_;
  std::vector<KeyspaceWork> work_;
  std::vector<std::unordered_map<Key, std::size_t, KeyHash>> positions_;
};

}  // namespace

std::vector<KeyspaceWork> plan_live_cycle(const std::vector<tasks::AddTask>& adds,
                                          const std::vector<tasks::RemoveTask>& removes) {
  Grouper grouper;
  for (const auto& task : adds) grouper.change(task.store, task.keyspace, task.key, true);
  // The flag is set and never cleared, so an add and a remove of key 5 give one entry with
  // had_remove true.
  for (const auto& task : removes) grouper.change(task.store, task.keyspace, task.key, false).had_remove = true;
  return grouper.take();
}

std::vector<KeyspaceWork> plan_backfill_cycle(const std::vector<tasks::BackfillTask>& tasks) {
  Grouper grouper;
  for (const auto& task : tasks) grouper.change(task.store, task.keyspace, task.key, true);
  return grouper.take();
}

}  // namespace kestrova::semantic::worker
