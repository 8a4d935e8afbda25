#include "src/semantic/worker/cycle_plan.hpp"

#include <algorithm>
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
    auto [group, fresh] = groups_.try_emplace({*store, *keyspace}, work_.size());
    if (fresh) {
      work_.push_back(KeyspaceWork{store, keyspace, {}, 0});
      positions_.emplace_back();
    }
    KeyspaceWork& work = work_[group->second];
    if (is_add) ++work.adds;
    auto [position, new_key] = positions_[group->second].try_emplace(key, work.keys.size());
    if (new_key) work.keys.push_back(KeyChange{key, std::nullopt, false, false});
    return work.keys[position->second];
  }

  std::vector<KeyspaceWork> take() { return std::move(work_); }

 private:
  std::unordered_map<std::pair<std::string_view, std::string_view>, std::size_t, NamesHash> groups_;
  std::vector<KeyspaceWork> work_;
  std::vector<std::unordered_map<Key, std::size_t, KeyHash>> positions_;
};

}  // namespace

std::vector<KeyspaceWork> plan_live_cycle(std::vector<tasks::AddTask> adds,
                                          const std::vector<tasks::RemoveTask>& removes) {
  // Each queue is in the order its producers pushed, which two producers can make differ from the order
  // of their numbers: the fold goes by number.
  struct Step {
    std::uint64_t seq;
    tasks::AddTask* add;
    const tasks::RemoveTask* remove;
  };
  std::vector<Step> steps;
  steps.reserve(adds.size() + removes.size());
  for (auto& task : adds) steps.push_back({task.seq, &task, nullptr});
  for (const auto& task : removes) steps.push_back({task.seq, nullptr, &task});
  std::ranges::sort(steps, {}, &Step::seq);

  Grouper grouper;
  for (const Step& step : steps) {
    if (step.add != nullptr) {
      KeyChange& change = grouper.change(step.add->store, step.add->keyspace, step.add->key, true);
      change.text = std::move(step.add->text);
      change.removed_last = false;
    } else {
      KeyChange& change = grouper.change(step.remove->store, step.remove->keyspace, step.remove->key, false);
      change.removed_last = true;
      change.had_remove = true;
    }
  }
  return grouper.take();
}

std::vector<KeyspaceWork> plan_backfill_cycle(std::vector<tasks::BackfillTask> tasks) {
  Grouper grouper;
  for (auto& task : tasks) grouper.change(task.store, task.keyspace, task.key, true).text = std::move(task.text);
  return grouper.take();
}

}  // namespace kestrova::semantic::worker
