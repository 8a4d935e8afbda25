// The single writes: insert_value, insert_custom_key_value, insert_custom_key and update_value.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrova_external_utils/protocol/responses.hpp"
#include "src/crud/follow_up.hpp"
#include "src/crud/side.hpp"
#include "src/crud/support.hpp"
#include "src/crud/write/functions.hpp"
#include "src/crud/write/support.hpp"
#include "src/flags/structure.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/server/handles.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"

namespace kestrova::crud::write {
namespace {

using Handles = server::ServerArgsMainArgs;
using root_inmemory::InsertInput;
using root_inmemory::InsertOutcome;
using root_inmemory::UpdateOutcome;

// The follow-up of one stored record: the semantic hook, then the index work (applied at once or queued,
// as the side files it), the expiry, the counts and the snapshot mark where the side keeps them. The
// record's value and timestamps move into the index work.
asio::awaitable<void> follow_up_insert(const StoreRequest& request, const KeyspaceSide& side, const Handles& handles,
                                       InsertOutcome& inserted, std::optional<std::uint32_t> expiry, bool custom_key) {
  FollowUp& follow_up = *handles.follow_up;
  auto changes = IndexChanges::inserted(inserted.key, std::move(inserted.index_value), std::move(inserted.timestamps),
                                        request.schema);
  co_await follow_up.embed_on_write(request.store, request.keyspace, changes.keys, changes.new_values);
  const bool at_once = side.files_at_once(handles, store_of(request), keyspace_of(request));
  co_await side.file_index_changes(handles, request.store, request.keyspace, std::move(changes), at_once);
  if (expiry) {
    std::vector<Key> keys{inserted.key};
    co_await follow_up.register_expiry(request.store, request.keyspace, std::move(keys), 0, *expiry);
  }
  // Counted in the volume the record went to, which may have stopped being the current one meanwhile.
  follow_up.increase_counts(request.store, request.keyspace, side.persistent(), inserted.size, custom_key,
                            inserted.volume);
  side.mark_changed(handles, store_of(request), keyspace_of(request));
}

// insert_value and insert_custom_key_value. The record's follow-up is done before its client vector is
// tried, so a refused vector never leaves a stored record unindexed, unexpiring or uncounted.
asio::awaitable<std::string> insert_one(const StoreRequest& request, const Handles& handles, flags::Flags& flags,
                                        std::optional<std::string> custom_key, bool counted_on_volume_zero,
                                        bool with_vector) {
  const KeyspaceSide& side = side_of(request);
  auto expiry = side.admit_write(request, flags);
  if (!expiry) co_return failure_reply(expiry.error());
  InsertInput input{.store = request.store,
                    .keyspace = request.keyspace,
                    .value = request.value,
                    .custom_key = std::move(custom_key),
                    .expiry = *expiry,
                    .schema = request.schema};
  auto inserted = co_await side.insert(handles, std::move(input));
  if (!inserted) co_return failure_reply(inserted.error());

  co_await follow_up_insert(request, side, handles, *inserted, *expiry, counted_on_volume_zero);
  if (with_vector && request.semantic_vector) {
    std::vector<std::pair<Key, std::vector<float>>> vectors{{inserted->key, *request.semantic_vector}};
    auto refused = co_await apply_inline_vectors(std::move(vectors), request, handles);
    if (refused) co_return std::move(*refused);
  }
  if (auto stopped = co_await wait_if_asked(request, flags, *handles.follow_up)) co_return std::move(*stopped);
  co_return key_success(inserted->key);
}

// The in-memory form of insert_custom_key: an empty record under the client's key, in the volume that key
// names (volume 0 for keys below 2^32), since every read finds a record through its key's volume.
asio::awaitable<std::string> insert_empty_record(const StoreRequest& request, const Handles& handles,
                                                flags::Flags& flags) {
  auto expiry = inmemory_side().admit_write(request, flags);
  if (!expiry) co_return failure_reply(expiry.error());
  auto inserted =
      handles.root_inmemory->insert_empty_record_root_inmemory(request.store, request.keyspace, request.key, *expiry);
  if (!inserted) co_return failure_reply(inserted.error());

  if (*expiry) {
    std::vector<Key> keys{inserted->key};
    co_await handles.follow_up->register_expiry(request.store, request.keyspace, std::move(keys), 0, **expiry);
  }
  handles.root_inmemory_system->mark_snapshot_changed(store_of(request), keyspace_of(request));
  handles.follow_up->increase_counts(request.store, request.keyspace, false, inserted->size, true, inserted->volume);
  co_return key_success(inserted->key);
}

// The persistent form: the request's value under the client's key, registered in its volume's key
// positions but filed in no value, timestamp or schema index.
asio::awaitable<std::string> insert_unindexed_record(const StoreRequest& request, const Handles& handles,
                                                    flags::Flags& flags) {
  InsertInput input{.store = request.store,
                    .keyspace = request.keyspace,
                    .value = request.value,
                    .custom_key = request.key,
                    .schema = request.schema};
  auto inserted = co_await persistent_side().insert(handles, std::move(input));
  if (!inserted) co_return failure_reply(inserted.error());
  std::vector<Key> keys{inserted->key};
  std::vector<std::optional<value_types::IndexValue>> values{inserted->index_value};
  co_await handles.follow_up->embed_on_write(request.store, request.keyspace, keys, values);
  handles.follow_up->increase_counts(request.store, request.keyspace, true, inserted->size, true, inserted->volume);
  IndexChanges changes;
  changes.keys = keys;
  changes.register_keys = true;
  co_await handles.follow_up->queue_index_changes(request.store, request.keyspace, true, std::move(changes));
  if (auto stopped = co_await wait_if_asked(request, flags, *handles.follow_up)) co_return std::move(*stopped);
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

using IndexedValue = std::optional<value_types::IndexValue>;

// The follow-up of one merged record: the change of its size, the index work of what it forgot and learnt,
// and where the side keeps them the expiry move and the snapshot mark, which happen whether or not the
// merge changed anything.
asio::awaitable<void> follow_up_update(const StoreRequest& request, const KeyspaceSide& side, const Handles& handles,
                                       UpdateOutcome& updated, std::optional<std::uint32_t> expiry) {
  FollowUp& follow_up = *handles.follow_up;
  SizeChanges sizes;
  sizes.add(updated.volume, updated.previous_size, updated.size);
  co_await count_size_changes(follow_up, request.store, request.keyspace, side.persistent(), std::move(sizes));
  std::vector<Key> keys{updated.key};
  IndexChanges changes;
  changes.keys = keys;
  side.add_merged_values(updated, changes);
  changes.old_timestamps.push_back(std::move(updated.old_timestamps));
  changes.new_timestamps.push_back(std::move(updated.new_timestamps));
  std::vector<IndexedValue> values;  // filled by a move: a braced list would copy the text
  values.push_back(std::move(updated.new_values));
  const bool at_once = side.files_at_once(handles, store_of(request), keyspace_of(request));
  // Persistent index work is logged before the semantic hook, which may wait for room in the embedding
  // queue: a kill during that wait would otherwise leave the entries of the members the record no longer
  // holds, which nothing after the restart looks for. The hook reads the whole new value, the index work
  // only the members that changed, so neither is copied for the other.
  if (side.persistent()) {
    co_await side.file_index_changes(handles, request.store, request.keyspace, std::move(changes), at_once);
  }
  co_await follow_up.embed_on_write(request.store, request.keyspace, keys, std::move(values));
  if (!side.persistent()) {
    co_await side.file_index_changes(handles, request.store, request.keyspace, std::move(changes), at_once);
  }
  if (expiry) {
    co_await follow_up.register_expiry(request.store, request.keyspace, keys, updated.previous_expiry, *expiry);
  }
  side.mark_changed(handles, store_of(request), keyspace_of(request));
}

}  // namespace

asio::awaitable<std::string> insert_value(const StoreRequest& request, const Handles& handles, flags::Flags& flags) {
  return insert_one(request, handles, flags, std::nullopt, false, true);
}

asio::awaitable<std::string> insert_custom_key_value(const StoreRequest& request, const Handles& handles,
                                                     flags::Flags& flags) {
  return insert_one(request, handles, flags, request.key, true, false);
}

asio::awaitable<std::string> insert_custom_key(const StoreRequest& request, const Handles& handles,
                                               flags::Flags& flags) {
  if (request.persistent) return insert_unindexed_record(request, handles, flags);
  return insert_empty_record(request, handles, flags);
}

asio::awaitable<std::string> update_value(const StoreRequest& request, const Handles& handles, flags::Flags& flags) {
  const KeyspaceSide& side = side_of(request);
  const bool enforced =
      co_await side.enforced_schemas(handles).has_enforced_schemas(store_of(request), keyspace_of(request));
  auto key = request_key(request, kTarget);
  if (!key) co_return failure_reply(key.error());
  auto expiry = side.admit_write(request, flags);
  if (!expiry) co_return failure_reply(expiry.error());

  auto updated =
      co_await side.update(handles, request.store, request.keyspace, *key, request.value, *expiry, !enforced);
  if (!updated) co_return failure_reply(updated.error());
  // A refused merge changed nothing, so nothing follows it.
  if (updated->failed) co_return not_applied_reply(updated->key);

  co_await follow_up_update(request, side, handles, *updated, *expiry);
  if (request.semantic_vector) {
    std::vector<std::pair<Key, std::vector<float>>> vectors{{updated->key, *request.semantic_vector}};
    auto refused = co_await apply_inline_vectors(std::move(vectors), request, handles);
    if (refused) co_return std::move(*refused);
  }
  if (auto stopped = co_await wait_if_asked(request, flags, *handles.follow_up)) co_return std::move(*stopped);
  co_return updated->changed ? null_success() : no_changes_reply(updated->key);
}

}  // namespace kestrova::crud::write
