// The persistent side: records in the engine through the persistent root, without expiry or snapshots;
// all index work goes to the persistent indexer's log and queues.
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "kestrova_external_utils/traits/generic.hpp"
#include "src/crud/side.hpp"
#include "src/crud/support.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/server/handles.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"

namespace kestrova::crud {
namespace {

using IndexedValue = std::optional<value_types::IndexValue>;

// What a merge's value index forgets and learns: the record's values before and after without the
// top-level members the merge kept. A member it did not replace is stored as it was, so its entry is the
// same before and after and the indexer need neither remove nor add it. Values that are not both parsed
// objects are taken whole.
std::pair<IndexedValue, IndexedValue> changed_members(const IndexedValue& before, const IndexedValue& after) {
  const nlohmann::json* old_object = before ? before->parsed_value() : nullptr;
  const nlohmann::json* new_object = after ? after->parsed_value() : nullptr;
  if (old_object == nullptr || new_object == nullptr || !old_object->is_object() || !new_object->is_object()) {
    return {before, after};
  }
  // One walk over both objects' members in name order, each pair of one name compared once.
  using Members = nlohmann::json::object_t;
  const Members& old_members = old_object->get_ref<const Members&>();
  const Members& new_members = new_object->get_ref<const Members&>();
  Members forgotten;
  Members learnt;
  auto old_member = old_members.begin();
  auto new_member = new_members.begin();
  while (old_member != old_members.end() || new_member != new_members.end()) {
    if (new_member == new_members.end() || (old_member != old_members.end() && old_member->first < new_member->first)) {
      forgotten.emplace_hint(forgotten.end(), *old_member++);
    } else if (old_member == old_members.end() || new_member->first < old_member->first) {
      learnt.emplace_hint(learnt.end(), *new_member++);
    } else {
      if (!traits::same_json(old_member->second, new_member->second)) {
        forgotten.emplace_hint(forgotten.end(), *old_member);
        learnt.emplace_hint(learnt.end(), *new_member);
      }
      ++old_member;
      ++new_member;
    }
  }
  const auto indexed = [](Members members) -> IndexedValue {
    if (members.empty()) return std::nullopt;
    return value_types::IndexValue::parsed(nlohmann::json(std::move(members)));
  };
  return {indexed(std::move(forgotten)), indexed(std::move(learnt))};
}

class PersistentSide final : public KeyspaceSide {
 public:
  bool persistent() const override { return true; }

  // The volume trees less one.
  Result<RecordCount> count_records(const Handles& handles, const std::string& store,
                                    const std::string& keyspace) const override {
    auto count = handles.root_persistent->count_records_root_persistent(store, keyspace);
    if (!count) return std::unexpected(count.error());
    return RecordCount{count->len, count->volumes};
  }

  Result<std::string> read_value(const Handles& handles, const std::string& store, const std::string& keyspace,
                                 Key key, ValueOptions options) const override {
    return handles.root_persistent->get_value_root_persistent(store, keyspace, key, options);
  }

  // Only the persistent listing refuses a window that ends before it starts.
  asio::awaitable<Listing> list_window(const Handles& handles, const StoreRequest& request,
                                       std::optional<ValueOptions> options) const override {
    const auto [start, stop] = request.get_limit(0);
    if (stop < start) co_return Result<std::vector<std::string>>(std::unexpected(CustomError(ErrorKind::InvalidKeyRange)));
    auto list = [&root = *handles.root_persistent, &registry = *handles.root_persistent_system,
                 store = store_of(request), keyspace = keyspace_of(request), start, stop,
                 order = request.order.value_or(server::requests::store::ResultOrder::Descending),
                 volumes = request.volumes, latest = request.latest_volume, options] {
      return root.get_keys_root_persistent(store, keyspace, start, stop, order, volumes, latest, options, registry);
    };
    co_return co_await on_blocking_pool(std::move(list));
  }

  Result<std::map<std::string, std::vector<Key>>> depending_keys(const Handles& handles, const std::string& store,
                                                                  const std::string& keyspace,
                                                                  Key key) const override {
    return handles.root_persistent->list_depending_keys_root_persistent(store, keyspace, key);
  }

  // The enforced names only, read from the registry's table under its lock.
  asio::awaitable<Result<SchemaListing>> list_schemas(const Handles& handles,
                                                      const StoreRequest& request) const override {
    auto found = handles.root_persistent->find_index_keyspace(store_of(request), keyspace_of(request));
    if (!found) co_return std::unexpected(found.error());
    SchemaListing schemas;
    auto table = co_await handles.root_persistent_system->enforced_schemas.table().read();
    auto keyspaces = table->find(store_of(request));
    if (keyspaces == table->end()) co_return schemas;
    auto definitions = keyspaces->second.find(keyspace_of(request));
    if (definitions == keyspaces->second.end()) co_return schemas;
    for (const auto& [name, definition] : definitions->second) schemas.names.insert(name);
    schemas.enforced.push_back(definitions->second);
    co_return schemas;
  }

  // Persistent records carry no expiry.
  Result<std::optional<std::uint32_t>> admit_write(const StoreRequest&, flags::Flags&) const override {
    return std::optional<std::uint32_t>{};
  }

  asio::awaitable<Result<keyspace_common::InsertOutcome>> insert(const Handles& handles,
                                                                keyspace_common::InsertInput input) const override {
    return handles.root_persistent->insert_key_value_root_persistent(std::move(input), *handles.monotonic_counter,
                                                                     *handles.root_persistent_system);
  }

  traits::enforced_schemas::RootEnforcedSchemas& enforced_schemas(const Handles& handles) const override {
    return handles.root_persistent_system->enforced_schemas;
  }

  asio::awaitable<Result<keyspace_common::UpdateOutcome>> update(const Handles& handles, const SharedText& store,
                                                                const SharedText& keyspace, Key key,
                                                                const std::string& value, std::optional<std::uint32_t>,
                                                                bool allow_new_fields) const override {
    return handles.root_persistent->update_key_value_root_persistent(store, keyspace, key, value, allow_new_fields);
  }

  // A record filed under an enforced schema must keep passing it.
  asio::awaitable<MergeRule> merge_rule(const Handles& handles, std::string store,
                                        std::string keyspace) const override {
    auto definitions = co_await enforced_schemas(handles).keyspace_schemas(std::move(store), std::move(keyspace));
    co_return MergeRule{.enforced = std::make_shared<const traits::enforced_schemas::SchemaDefinitions>(
                            std::move(definitions))};
  }

  // One engine batch; the root refuses it as a whole when the store or keyspace is missing.
  asio::awaitable<MergedChunk> update_chunk(const Handles& handles, const SharedText& store,
                                            const SharedText& keyspace,
                                            std::vector<std::pair<Key, std::string>> entries,
                                            std::optional<std::uint32_t>, const MergeRule& rule) const override {
    std::vector<Key> keys;
    keys.reserve(entries.size());
    for (const auto& entry : entries) keys.push_back(entry.first);
    auto result =
        co_await handles.root_persistent->bulk_update_root_persistent(store, keyspace, std::move(entries), rule.enforced);
    if (!result) co_return MergedChunk{.failed = std::move(keys), .refusal = std::move(result.error())};
    co_return MergedChunk{.updated = std::move(result->updated), .failed = std::move(result->failed)};
  }

  // Only the members the merge changed.
  void add_merged_values(keyspace_common::UpdateOutcome& updated, IndexChanges& changes) const override {
    auto [forgotten, learnt] = changed_members(updated.old_values, updated.new_values);
    changes.old_values.push_back(std::move(forgotten));
    changes.new_values.push_back(std::move(learnt));
  }

  bool files_at_once(const Handles&, const std::string&, const std::string&) const override { return false; }

  asio::awaitable<void> file_index_changes(const Handles& handles, const SharedText& store,
                                           const SharedText& keyspace, IndexChanges changes, bool) const override {
    return handles.follow_up->queue_index_changes(store, keyspace, true, std::move(changes));
  }

  void mark_changed(const Handles&, const std::string&, const std::string&) const override {}

  keyspace_common::Removal remove(const Handles& handles, const SharedText& store, const SharedText& keyspace,
                                  Key key) const override {
    return handles.root_persistent->remove_key_root_persistent(store, keyspace, key);
  }

  // The counts, the index work, then the semantic hook, which may wait for room in its own queue: the
  // index work is in its log by then, so a kill meanwhile cannot leave the deleted records registered and
  // indexed.
  asio::awaitable<void> follow_up_removed(const Handles& handles, const std::string& store,
                                          const std::string& keyspace, const RemovedRecords& removed,
                                          bool) const override {
    FollowUp& follow_up = *handles.follow_up;
    co_await follow_up.decrease_counts(store, keyspace, true, removed.sizes);
    co_await follow_up.queue_index_removals(store, keyspace, true, removed);
    co_await follow_up.embed_on_delete(store, keyspace, removed.keys);
  }
};

}  // namespace

const KeyspaceSide& persistent_side() {
  static const PersistentSide side;
  return side;
}

}  // namespace kestrova::crud
