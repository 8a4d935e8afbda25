// The global-key processor: each record of a persistent keyspace has a position in its volume, kept in
// the volume's forward tree (position -> key) and reverse tree (key -> position), and the volume's counters
// (keys registered, last position handed out) in the keyspace's record.
//
// Registration is idempotent, so an item replayed from the write-ahead log changes nothing: a key that
// has a reverse entry keeps its position, and only the others get new ones. Like the other processors,
// this one applies an item only as far as the key's record allows when the pass reaches it: a key is
// registered only while its record exists and unregistered only while it does not, so a delete and an
// insert of one key whose work is queued in the other order still leave the registration (and the
// counters) as the record stands; the work of a record's last write is queued after that write. A volume without counters
// continues from the highest position in its forward tree; it gets counters then, unless its trees are
// marked for a rebuild at the next start (they cannot be trusted, and its listings walk meanwhile).
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/root_persistent/global_keys.hpp"
#include "src/root_persistent/layout.hpp"
#include "src/root_persistent/maps.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"
#include "src/tasks/indexing/log_target.hpp"
#include "src/tasks/indexing/utils/index_tasks_operation_persistent/tree_processors.hpp"
#include "vask/batch.hpp"
#include "vask/iter.hpp"

namespace kestrova::tasks::indexing::utils::index_tasks_operation_persistent {
namespace {

namespace layout = root_persistent::layout;
using traits::keyspace_record::KeyspaceRecord;

struct VolumeKeys {
  std::string store;
  std::string keyspace;
  std::uint32_t volume = 0;
  bool addition = true;
  std::vector<Key> keys;
  Contributors items;
};

// What a registration found in the trees before positions are handed out.
struct RegistrationRead {
  std::vector<Key> new_keys;
  // Forward entries of keys registered already that a kill lost (global_keys.hpp), to write again.
  vask::Batch lost_forward;
  // Read only for a volume without counters:
  bool marked = false;              // its trees wait for a rebuild
  std::uint64_t last_position = 0;  // the highest position its trees name
  std::uint64_t registered = 0;     // the keys its trees register
};

// The volume's data tree, which holds its records; none when the volume is not open.
std::optional<vask::Tree> data_tree(const root_persistent::PersistentMaps& maps, const VolumeKeys& group) {
  const auto volumes = maps.volume_trees(group.store, group.keyspace);
  if (!volumes) return std::nullopt;
  return volumes->get(group.volume);
}

// Whether the record of `key` exists now. A volume that is not open holds no record.
vask::Result<bool> record_exists(const std::optional<vask::Tree>& data, Key key) {
  if (!data) return false;
  return data->contains_key(layout::key_bytes(key));
}

std::optional<vask::Error> read_registration(const root_persistent::PersistentMaps& maps, const VolumeKeys& group,
                                             bool has_counters, RegistrationRead& read) {
  const auto reverse = maps.index_tree(group.store, group.keyspace, layout::global_keys_rev_tree(group.volume));
  const auto forward = maps.index_tree(group.store, group.keyspace, layout::global_keys_tree(group.volume));
  const auto data = data_tree(maps, group);
  std::set<Key> seen;
  for (const Key key : group.keys) {
    if (!seen.insert(key).second) continue;
    if (reverse) {
      auto position = reverse->get(layout::key_bytes(key));
      if (!position) return position.error();
      if (*position) {
        // Registered: only a kill between the two trees' writes, whose work is replayed now, leaves its
        // position without the forward entry.
        auto named = forward ? forward->contains_key((*position)->bytes()) : vask::Result<bool>(false);
        if (!named) return named.error();
        if (!*named) read.lost_forward.insert((*position)->bytes(), layout::key_bytes(key));
        continue;
      }
    }
    auto exists = record_exists(data, key);
    if (!exists) return exists.error();
    if (!*exists) continue;  // deleted since: its removal has been or will be applied
    read.new_keys.push_back(key);
  }
  if (has_counters || read.new_keys.empty()) return std::nullopt;

  if (const auto database = maps.index_database(group.store, group.keyspace)) {
    auto metadata = database->open_tree(layout::kIndexMetadataTree);
    if (!metadata) return metadata.error();
    const std::string marker = layout::global_keys_rebuild_marker(group.volume);
    auto marked = metadata->get({reinterpret_cast<const std::uint8_t*>(marker.data()), marker.size()});
    if (!marked) return marked.error();
    read.marked = marked->has_value();
  }
  if (!forward) return std::nullopt;
  if (read.marked || !reverse) {
    // A marked volume is renumbered by the rebuild at the next start and its keys are not counted, so its
    // trees are not walked on every registration; without a reverse tree no key is registered yet.
    auto last = forward->last();
    if (!last) return last.error();
    if (*last) read.last_position = layout::position_from_bytes((*last)->first.bytes()).value_or(0);
    return std::nullopt;
  }
  auto registered = root_persistent::read_registered_keys(*forward, *reverse);
  if (!registered) return registered.error();
  read.last_position = registered->last_position;
  read.registered = registered->count;
  return std::nullopt;
}

// Unregistration's look-up: the two removals per registered key, and how many keys were registered.
struct UnregistrationRead {
  vask::Batch forward;
  vask::Batch reverse;
  std::uint64_t found = 0;
  bool volume_known = false;  // the reverse tree is registered
};

UnregistrationRead read_unregistration(const root_persistent::PersistentMaps& maps, const VolumeKeys& group) {
  UnregistrationRead read;
  const auto reverse = maps.index_tree(group.store, group.keyspace, layout::global_keys_rev_tree(group.volume));
  if (!reverse) return read;
  read.volume_known = true;
  const auto data = data_tree(maps, group);
  std::set<Key> seen;
  for (const Key key : group.keys) {
    if (!seen.insert(key).second) continue;
    const auto key_bytes = layout::key_bytes(key);
    auto position = reverse->get(key_bytes);
    if (!position) {
      LOG_ERROR(kLogTarget, "{}", position.error().display());
      continue;
    }
    if (!*position) continue;
    auto exists = record_exists(data, key);
    if (!exists) {
      LOG_ERROR(kLogTarget, "{}", exists.error().display());
      continue;
    }
    if (*exists) continue;  // stored again since: it keeps its position
    read.forward.remove((*position)->bytes());
    read.reverse.remove(key_bytes);
    ++read.found;
  }
  return read;
}

class GlobalKeysPass {
 public:
  GlobalKeysPass(root_persistent::RootPersistent& root,
                 system_structure::persistent_structure::SystemStructurePersisted& registry, Pass& pass)
      : root_(root), registry_(registry), pass_(pass) {}

  asio::awaitable<void> write(VolumeKeys& group) {
    if (!group.keys.empty()) {
      if (group.addition) {
        co_await register_keys(group);
      } else {
        co_await unregister_keys(group);
      }
    }
    group.keys.clear();
    group.items.clear();
  }

 private:
  std::shared_ptr<KeyspaceRecord> record_of(const VolumeKeys& group) const {
    return traits::keyspace_record::find_record(registry_.root_persistent_current, group.store,
                                                          group.keyspace)
        .record;
  }

  asio::awaitable<void> register_keys(VolumeKeys& group) {
    const auto record = record_of(group);
    if (!record || !record->volume_key_counters) {
      LOG_ERROR(kLogTarget, "global keys of {}/{} v{} not registered: the keyspace is no longer recorded", group.store,
                group.keyspace, group.volume);
      co_return;
    }
    auto& counters = *record->volume_key_counters;
    bool has_counters = false;
    {
      auto held = co_await counters.read();
      has_counters = held->contains(group.volume);
    }
    RegistrationRead read;
    auto work = [&] { return read_registration(root_.maps(), group, has_counters, read); };
    auto failure = co_await runtime::run_blocking(work);
    if (failure) {
      LOG_ERROR(kLogTarget, "{}", failure->display());
      pass_.failed(group.items);
      co_return;
    }
    const std::uint64_t added = read.new_keys.size();
    if (added == 0 && read.lost_forward.writes.empty()) co_return;

    std::uint64_t base = read.last_position;
    bool counted = false;
    if (added != 0) {
      auto held = co_await counters.write();
      if (auto found = held->find(group.volume); found != held->end()) {
        base = found->second.sequence.fetch_add(added);
        found->second.count.fetch_add(added);
        counted = true;
      } else if (!read.marked) {
        auto& pair = (*held)[group.volume];
        pair.count.store(read.registered + added);
        pair.sequence.store(read.last_position + added);
        counted = true;
      }
    }
    vask::Batch forward = std::move(read.lost_forward);
    vask::Batch reverse;
    for (std::uint64_t k = 0; k < added; ++k) {
      const auto position = layout::position_bytes(base + 1 + k);
      const auto key = layout::key_bytes(read.new_keys[k]);
      forward.insert(position, key);
      reverse.insert(key, position);
    }
    auto written = co_await root_.apply_batch_global_keys(group.store, group.keyspace, group.volume,
                                                          std::move(forward), std::move(reverse));
    pass_.written(written, group.items);
    if (!written && counted) {
      // The positions stay used; the count follows what the trees hold.
      auto held = co_await counters.write();
      if (auto found = held->find(group.volume); found != held->end()) found->second.count.fetch_sub(added);
    }
  }

  asio::awaitable<void> unregister_keys(VolumeKeys& group) {
    auto work = [&] { return read_unregistration(root_.maps(), group); };
    UnregistrationRead read = co_await runtime::run_blocking(work);
    if (!read.volume_known || read.found == 0) co_return;
    const std::uint64_t found = read.found;
    auto written = co_await root_.apply_batch_global_keys(group.store, group.keyspace, group.volume,
                                                          std::move(read.forward), std::move(read.reverse));
    pass_.written(written, group.items);
    if (!written) co_return;
    const auto record = record_of(group);
    if (!record || !record->volume_key_counters) co_return;
    auto held = co_await record->volume_key_counters->write();
    if (auto pair = held->find(group.volume); pair != held->end()) {
      auto& count = pair->second.count;
      count.store(count.load() - std::min(count.load(), found));
    }
  }

  root_persistent::RootPersistent& root_;
  system_structure::persistent_structure::SystemStructurePersisted& registry_;
  Pass& pass_;
};

}  // namespace

asio::awaitable<void> process_global_keys_operations_persistent(
    root_persistent::RootPersistent& root, system_structure::persistent_structure::SystemStructurePersisted& registry,
    IndexTasks& tasks, FailureFloors& floors) {
  Pass pass(floors);
  GlobalKeysPass writer(root, registry, pass);
  const std::size_t batch_limit = std::max<std::uint64_t>(static_values_global::DEFAULT_CHUNK_SIZE(), 1);
  std::map<std::tuple<std::string, std::string, std::uint32_t>, VolumeKeys> pending;

  auto taken = take_in_order(tasks.queue_add_global_keys_persistent, tasks.queue_remove_global_keys_persistent);
  for (auto& entry : taken) {
    const bool addition = entry.addition();
    const PersistentKind kind = addition ? PersistentKind::AddGlobalKeys : PersistentKind::RemoveGlobalKeys;
    pass.taken(kind, entry.seq);
    const GlobalKeysTask& task = addition ? std::get<0>(entry.item) : std::get<1>(entry.item);
    if (!root.maps().data_database(*task.store, *task.keyspace)) continue;  // not open: dropped

    std::map<std::uint32_t, std::vector<Key>> by_volume;
    for (const Key key : task.keys) by_volume[key_volume(key)].push_back(key);
    for (auto& [volume, keys] : by_volume) {
      VolumeKeys& group = pending[{*task.store, *task.keyspace, volume}];
      if (!group.keys.empty() && group.addition != addition) co_await writer.write(group);
      group.store = *task.store;
      group.keyspace = *task.keyspace;
      group.volume = volume;
      group.addition = addition;
      group.keys.insert(group.keys.end(), keys.begin(), keys.end());
      group.items.emplace_back(kind, entry.seq);
      if (group.keys.size() >= batch_limit) co_await writer.write(group);
    }
  }
  for (auto& [volume, group] : pending) co_await writer.write(group);
  pass.finish(tasks);
}

}  // namespace kestrova::tasks::indexing::utils::index_tasks_operation_persistent
