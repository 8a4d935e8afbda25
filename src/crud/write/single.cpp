// The single writes: insert_value, insert_custom_key_value, insert_custom_key and update_value.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova_external_utils/protocol/responses.hpp"
#include "kestrova_external_utils/traits/generic.hpp"
#include "src/crud/follow_up.hpp"
#include "src/crud/support.hpp"
#include "src/crud/write/functions.hpp"
#include "src/crud/write/support.hpp"
#include "src/flags/structure.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"

namespace kestrova::crud::write {
namespace {

using root_inmemory::InsertInput;
using root_inmemory::InsertOutcome;
using root_inmemory::UpdateOutcome;

// The follow-up of one stored record. In memory the index work of a keyspace with snapshots is applied
// at once, so the snapshot taken after the reply agrees with the indexes; any other keyspace's is queued.
// The record's value and timestamps move into the index work.
asio::awaitable<void> follow_up_insert(const StoreRequest& request, WriteHandles& handles, InsertOutcome& inserted,
                                       std::optional<std::uint32_t> expiry, bool custom_key) {
  FollowUp& follow_up = handles.follow_up;
  auto changes = IndexChanges::inserted(inserted.key, std::move(inserted.index_value), std::move(inserted.timestamps),
                                        request.schema);
  co_await follow_up.embed_on_write(request.store, request.keyspace, changes.keys, changes.new_values);
  if (request.persistent) {
    co_await follow_up.queue_index_changes(request.store, request.keyspace, true, std::move(changes));
    follow_up.increase_counts(request.store, request.keyspace, true, inserted.size, custom_key, inserted.volume);
    co_return;
  }
  if (handles.structure_inmemory.is_snapshot_keyspace(store_of(request), keyspace_of(request))) {
    co_await follow_up.apply_index_changes_now(request.store, request.keyspace, std::move(changes));
  } else {
    co_await follow_up.queue_index_changes(request.store, request.keyspace, false, std::move(changes));
  }
  if (expiry) {
    std::vector<Key> keys{inserted.key};
    co_await follow_up.register_expiry(request.store, request.keyspace, std::move(keys), 0, *expiry);
  }
  // Counted in the volume the record went to, which may have stopped being the current one meanwhile.
  follow_up.increase_counts(request.store, request.keyspace, false, inserted.size, custom_key, inserted.volume);
  handles.structure_inmemory.mark_snapshot_changed(store_of(request), keyspace_of(request));
}

// insert_value and insert_custom_key_value. The record's follow-up is done before its client vector is
// tried, so a refused vector never leaves a stored record unindexed, unexpiring or uncounted.
asio::awaitable<std::string> insert_one(const StoreRequest& request, WriteHandles handles,
                                        std::optional<std::string> custom_key, bool counted_on_volume_zero,
                                        bool with_vector) {
  InsertInput input{.store = request.store,
                    .keyspace = request.keyspace,
                    .value = request.value,
                    .custom_key = std::move(custom_key),
                    .schema = request.schema};
  std::optional<std::uint32_t> expiry;
  Result<InsertOutcome> inserted;
  if (request.persistent) {
    inserted = co_await handles.root_persistent.insert_key_value_root_persistent(std::move(input), handles.counter,
                                                                                handles.structure_persistent);
  } else {
    if (handles.flags.memory_overflow_risk()) co_return failure_reply(ErrorKind::MemoryOverflowRisk);
    auto computed = expiry_of(request);
    if (!computed) co_return failure_reply(computed.error());
    expiry = *computed;
    input.expiry = expiry;
    inserted = co_await handles.root_inmemory.insert_key_value_root_inmemory(std::move(input), handles.counter,
                                                                            handles.structure_inmemory);
  }
  if (!inserted) co_return failure_reply(inserted.error());

  co_await follow_up_insert(request, handles, *inserted, expiry, counted_on_volume_zero);
  if (with_vector && request.semantic_vector) {
    std::vector<std::pair<Key, std::vector<float>>> vectors{{inserted->key, *request.semantic_vector}};
    auto refused = co_await apply_inline_vectors(std::move(vectors), request, handles);
    if (refused) co_return std::move(*refused);
  }
  co_await wait_if_asked(request, handles.flags, handles.follow_up);
  co_return key_success(inserted->key);
}

// The in-memory form of insert_custom_key: an empty record under the client's key, in the volume that key
// names (volume 0 for keys below 2^32), since every read finds a record through its key's volume.
asio::awaitable<std::string> insert_empty_record(const StoreRequest& request, WriteHandles handles) {
  if (handles.flags.memory_overflow_risk()) co_return failure_reply(ErrorKind::MemoryOverflowRisk);
  auto expiry = expiry_of(request);
  if (!expiry) co_return failure_reply(expiry.error());
  auto inserted =
      handles.root_inmemory.insert_empty_record_root_inmemory(request.store, request.keyspace, request.key, *expiry);
  if (!inserted) co_return failure_reply(inserted.error());

  if (*expiry) {
    std::vector<Key> keys{inserted->key};
    co_await handles.follow_up.register_expiry(request.store, request.keyspace, std::move(keys), 0, **expiry);
  }
  handles.structure_inmemory.mark_snapshot_changed(store_of(request), keyspace_of(request));
  handles.follow_up.increase_counts(request.store, request.keyspace, false, inserted->size, true, inserted->volume);
  co_return key_success(inserted->key);
}

// The persistent form: the request's value under the client's key, registered in its volume's key
// positions but filed in no value, timestamp or schema index.
asio::awaitable<std::string> insert_unindexed_record(const StoreRequest& request, WriteHandles handles) {
  InsertInput input{.store = request.store,
                    .keyspace = request.keyspace,
                    .value = request.value,
                    .custom_key = request.key,
                    .schema = request.schema};
  auto inserted = co_await handles.root_persistent.insert_key_value_root_persistent(std::move(input), handles.counter,
                                                                                  handles.structure_persistent);
  if (!inserted) co_return failure_reply(inserted.error());
  std::vector<Key> keys{inserted->key};
  std::vector<std::optional<value_types::IndexValue>> values{inserted->index_value};
  co_await handles.follow_up.embed_on_write(request.store, request.keyspace, keys, values);
  handles.follow_up.increase_counts(request.store, request.keyspace, true, inserted->size, true, inserted->volume);
  IndexChanges changes;
  changes.keys = keys;
  changes.register_keys = true;
  co_await handles.follow_up.queue_index_changes(request.store, request.keyspace, true, std::move(changes));
  co_await wait_if_asked(request, handles.flags, handles.follow_up);
  co_return key_success(inserted->key);
}

// The persistent merge refused the update: status false with the key, and "Unable to update the value".
std::string not_applied_reply(Key key) {
  return protocol::ServerResponse<std::string>{false, key_to_string(key),
                                               CustomError(ErrorKind::UpdateValueFailed).stringify()}
      .prepare_for_sending();
}

std::string no_changes_reply(Key key) {
  using Payload = std::map<std::string, std::vector<std::string>>;
  return protocol::ServerResponse<Payload>::success(Payload{{"no_changes", {key_to_string(key)}}});
}

// What a persistent merge's value index forgets and learns: the record's values before and after without
// the top-level members the merge kept. A member it did not replace is stored as it was, so its entry is
// the same before and after and the indexer need neither remove nor add it. Values that are not both
// parsed objects are taken whole.
using IndexedValue = std::optional<value_types::IndexValue>;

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

// The follow-up of one merged record: the index work of what it forgot and learnt, the change of its size,
// and in memory the expiry move and the snapshot mark, which happen whether or not the merge changed
// anything.
asio::awaitable<void> follow_up_update(const StoreRequest& request, WriteHandles& handles, UpdateOutcome& updated,
                                       std::optional<std::uint32_t> expiry) {
  FollowUp& follow_up = handles.follow_up;
  SizeChanges sizes;
  sizes.add(updated.volume, updated.previous_size, updated.size);
  co_await count_size_changes(follow_up, request.store, request.keyspace, request.persistent, std::move(sizes));
  std::vector<Key> keys{updated.key};
  IndexChanges changes;
  changes.keys = keys;
  if (request.persistent) {
    auto [forgotten, learnt] = changed_members(updated.old_values, updated.new_values);
    changes.old_values.push_back(std::move(forgotten));
    changes.new_values.push_back(std::move(learnt));
  } else {
    changes.old_values.push_back(std::move(updated.old_values));
    changes.new_values.push_back(updated.new_values);
  }
  changes.old_timestamps.push_back(std::move(updated.old_timestamps));
  changes.new_timestamps.push_back(std::move(updated.new_timestamps));
  std::vector<IndexedValue> values;  // filled by a move: a braced list would copy the text
  values.push_back(std::move(updated.new_values));
  if (request.persistent) {
    // Logged before the semantic hook, which may wait for room in the embedding queue: a kill during that
    // wait would otherwise leave the entries of the members the record no longer holds, which nothing
    // after the restart looks for. The hook reads the whole new value, the index work only the members
    // that changed, so neither is copied for the other.
    co_await follow_up.queue_index_changes(request.store, request.keyspace, true, std::move(changes));
    co_await follow_up.embed_on_write(request.store, request.keyspace, keys, std::move(values));
    co_return;
  }
  co_await follow_up.embed_on_write(request.store, request.keyspace, keys, std::move(values));
  if (handles.structure_inmemory.is_snapshot_keyspace(store_of(request), keyspace_of(request))) {
    co_await follow_up.apply_index_changes_now(request.store, request.keyspace, std::move(changes));
  } else {
    co_await follow_up.queue_index_changes(request.store, request.keyspace, false, std::move(changes));
  }
  if (expiry) co_await follow_up.register_expiry(request.store, request.keyspace, keys, updated.previous_expiry, *expiry);
  handles.structure_inmemory.mark_snapshot_changed(store_of(request), keyspace_of(request));
}

}  // namespace

asio::awaitable<std::string> insert_value(const StoreRequest& request, WriteHandles handles) {
  return insert_one(request, handles, std::nullopt, false, true);
}

asio::awaitable<std::string> insert_custom_key_value(const StoreRequest& request, WriteHandles handles) {
  return insert_one(request, handles, request.key, true, false);
}

asio::awaitable<std::string> insert_custom_key(const StoreRequest& request, WriteHandles handles) {
  if (request.persistent) return insert_unindexed_record(request, handles);
  return insert_empty_record(request, handles);
}

asio::awaitable<std::string> update_value(const StoreRequest& request, WriteHandles handles) {
  auto& schemas = request.persistent ? handles.structure_persistent.enforced_schemas
                                     : handles.structure_inmemory.enforced_schemas;
  const bool enforced = co_await schemas.has_enforced_schemas(store_of(request), keyspace_of(request));
  auto key = request_key(request, kTarget);
  if (!key) co_return failure_reply(key.error());

  std::optional<std::uint32_t> expiry;
  Result<UpdateOutcome> updated;
  if (request.persistent) {
    updated = co_await handles.root_persistent.update_key_value_root_persistent(request.store, request.keyspace, *key,
                                                                                request.value, !enforced);
    // A refused merge changed nothing, so nothing follows it.
    if (updated && updated->failed) co_return not_applied_reply(updated->key);
  } else {
    if (handles.flags.memory_overflow_risk()) co_return failure_reply(ErrorKind::MemoryOverflowRisk);
    auto computed = expiry_of(request);
    if (!computed) co_return failure_reply(computed.error());
    expiry = *computed;
    updated = handles.root_inmemory.update_item_root_inmemory(request.store, request.keyspace, *key, request.value,
                                                              expiry, !enforced);
  }
  if (!updated) co_return failure_reply(updated.error());

  co_await follow_up_update(request, handles, *updated, expiry);
  if (request.semantic_vector) {
    std::vector<std::pair<Key, std::vector<float>>> vectors{{updated->key, *request.semantic_vector}};
    auto refused = co_await apply_inline_vectors(std::move(vectors), request, handles);
    if (refused) co_return std::move(*refused);
  }
  co_await wait_if_asked(request, handles.flags, handles.follow_up);
  co_return updated->changed ? null_success() : no_changes_reply(updated->key);
}

}  // namespace kestrova::crud::write
