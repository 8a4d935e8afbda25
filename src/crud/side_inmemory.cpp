// The in-memory side: records in the in-memory root, which keep an expiry; index work of keyspaces with
// snapshots is applied at once, so the snapshot taken after the reply agrees with the indexes.
#include <utility>

#include "src/crud/side.hpp"
#include "src/crud/support.hpp"
#include "src/crud/write/support.hpp"
#include "src/flags/structure.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/root_inmemory_index/structure.hpp"
#include "src/server/handles.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"

namespace kestrova::crud {
namespace {

// Holds no data members: each method works on the handles or request it is given, which is why
// inmemory_side can share one const instance among all callers.
class InmemorySide final : public KeyspaceSide {
 public:
  bool persistent() const override { return false; }

  // A missing store and a missing keyspace give different errors, while a keyspace without volumes
  // is a success with zero for both counts. Volumes holding 3 and 5 keys give len 8 and volumes 2.
  Result<RecordCount> count_records(const Handles& handles, const std::string& store,
                                    const std::string& keyspace) const override {
    auto keyspaces = handles.root_inmemory->find_store(store);
    if (!keyspaces) return std::unexpected(CustomError::store_not_found(store));
    auto volumes = root_inmemory::find_level(*keyspaces, keyspace);
    if (!volumes) return std::unexpected(CustomError::keyspace_not_found(keyspace));
    RecordCount count;
    for (const auto& [number, keys] : volumes->snapshot()) {
      count.len += keys->size();
      ++count.volumes;
    }
    return count;
  }

  Result<std::string> read_value(const Handles& handles, const std::string& store, const std::string& keyspace,
                                 Key key, ValueOptions options) const override {
    return handles.root_inmemory->get_value_root_inmemory(store, keyspace, key, options);
  }

  asio::awaitable<Listing> list_window(const Handles& handles, const StoreRequest& request,
                                       std::optional<ValueOptions> options) const override {
    root_inmemory::KeyListing listing{request.volumes, request.latest_volume, std::nullopt, request.order, options};
    // The limit stays nullopt when the request brings no limit_output, so the root can tell a
    // missing window from a given one. The persistent side resolves get_limit(0) in either case.
    if (!request.limit_output.empty()) listing.limit = request.get_limit(0);
    // The names are copied and the listing is moved into the callable, so the pool's thread reads
    // nothing from the request. The root is held by reference and must outlive the work. The call
    // moves the listing out, hence mutable, and the callable is good for one run.
    auto list = [&root = *handles.root_inmemory, store = store_of(request), keyspace = keyspace_of(request),
                 listing = std::move(listing)]() mutable {
      return root.get_keys_root_inmemory(store, keyspace, std::move(listing));
    };
    // An exception in the work arrives as text in the outer layer of the Listing; what the root
    // itself returns, errors included, sits inside it.
    co_return co_await on_blocking_pool(std::move(list));
  }

  Result<std::map<std::string, std::vector<Key>>> depending_keys(const Handles& handles, const std::string& store,
                                                                  const std::string& keyspace,
                                                                  Key key) const override {
    auto item = handles.root_inmemory->get_item_root_inmemory(store, keyspace, key);
    if (!item) return std::unexpected(item.error());
    std::map<std::string, std::vector<Key>> listed;
    // A record without depending keys is a success with an empty map; an error means that the item
    // could not be fetched.
    if (!item->depending_keys) return listed;
    for (const auto& [name, keys] : *item->depending_keys) listed.emplace(name, std::vector<Key>(keys.begin(), keys.end()));
    return listed;
  }

  // The names filed in the schema index and the enforced ones.
  asio::awaitable<Result<SchemaListing>> list_schemas(const Handles& handles,
                                                      const StoreRequest& request) const override {
    std::string store = store_of(request);
    std::string keyspace = keyspace_of(request);
    auto listing = co_await handles.index_inmemory->list_all_schemas(std::move(store), std::move(keyspace),
                                                                     *handles.root_inmemory_system);
    if (!listing) co_return std::unexpected(listing.error());
    SchemaListing schemas;
    schemas.names.insert(listing->names.begin(), listing->names.end());
    schemas.enforced = std::move(listing->definitions);
    co_return schemas;
  }

  // Refused while memory runs short.
  Result<std::optional<std::uint32_t>> admit_write(const StoreRequest& request, flags::Flags& flags) const override {
    // Memory is checked before the expiry is read, so a request refused here fails with
    // MemoryOverflowRisk whatever expiry it carries.
    if (flags.memory_overflow_risk()) return std::unexpected(CustomError(ErrorKind::MemoryOverflowRisk));
    return write::expiry_of(request);
  }

  // Not a coroutine: it passes on the root's own awaitable, and the input is moved on to the root.
  asio::awaitable<Result<keyspace_common::InsertOutcome>> insert(const Handles& handles,
                                                                keyspace_common::InsertInput input) const override {
    return handles.root_inmemory->insert_key_value_root_inmemory(std::move(input), *handles.monotonic_counter,
                                                                 *handles.root_inmemory_system);
  }

  traits::enforced_schemas::RootEnforcedSchemas& enforced_schemas(const Handles& handles) const override {
    return handles.root_inmemory_system->enforced_schemas;
  }

  // The merge is a plain call wrapped in a coroutine, which asio starts when it is awaited. The
  // store, keyspace and value are references, so the caller must keep them alive until then.
  asio::awaitable<Result<keyspace_common::UpdateOutcome>> update(const Handles& handles, const SharedText& store,
                                                                const SharedText& keyspace, Key key,
                                                                const std::string& value,
                                                                std::optional<std::uint32_t> expiry,
                                                                bool allow_new_fields) const override {
    co_return handles.root_inmemory->update_item_root_inmemory(store, keyspace, key, value, expiry, allow_new_fields);
  }

  // A record may gain fields only while the keyspace enforces no schema.
  asio::awaitable<MergeRule> merge_rule(const Handles& handles, std::string store,
                                        std::string keyspace) const override {
    const bool enforced =
        co_await enforced_schemas(handles).has_enforced_schemas(std::move(store), std::move(keyspace));
    // Just the flag is filled, since update_chunk on this side reads nothing else of the rule; the
    // persistent side fills the schema definitions instead.
    co_return MergeRule{.allow_new_fields = !enforced};
  }

  // One record at a time; a record that cannot be merged fails alone.
  asio::awaitable<MergedChunk> update_chunk(const Handles& handles, const SharedText& store,
                                            const SharedText& keyspace,
                                            std::vector<std::pair<Key, std::string>> entries,
                                            std::optional<std::uint32_t> expiry,
                                            const MergeRule& rule) const override {
    // Each entry ends in exactly one of the two lists, both in the order of the entries. If keys
    // 1, 2 and 3 come in and 2 cannot be merged, updated holds the outcomes of 1 and 3 and failed
    // holds 2. The error itself is dropped, and refusal is left unset, unlike on the persistent
    // side, where a whole batch can be refused.
    MergedChunk chunk;
    chunk.updated.reserve(entries.size());
    for (const auto& [key, value] : entries) {
      auto updated =
          handles.root_inmemory->update_item_root_inmemory(store, keyspace, key, value, expiry, rule.allow_new_fields);
      if (updated) {
        chunk.updated.push_back(std::move(*updated));
      } else {
        chunk.failed.push_back(key);
      }
    }
    co_return chunk;
  }

  // The whole values before and after: the in-memory indexer takes out what it filed and files anew.
  void add_merged_values(keyspace_common::UpdateOutcome& updated, IndexChanges& changes) const override {
    // Both lists grow by one per record, so equal positions belong to the same record. The old
    // value is moved out of the outcome, while the new one is copied and stays there for the
    // caller.
    changes.old_values.push_back(std::move(updated.old_values));
    changes.new_values.push_back(updated.new_values);
  }

  // True for keyspaces with snapshots; file_index_changes and follow_up_removed take such a flag
  // as at_once to choose between applying and queueing.
  bool files_at_once(const Handles& handles, const std::string& store, const std::string& keyspace) const override {
    return handles.root_inmemory_system->is_snapshot_keyspace(store, keyspace);
  }

  asio::awaitable<void> file_index_changes(const Handles& handles, const SharedText& store,
                                           const SharedText& keyspace, IndexChanges changes,
                                           bool at_once) const override {
    // The follow-up's own task is handed back, so filing costs no frame of its own.
    if (at_once) return handles.follow_up->apply_index_changes_now(store, keyspace, std::move(changes));
    // The false names the in-memory side; the persistent side passes true in this place.
    return handles.follow_up->queue_index_changes(store, keyspace, false, std::move(changes));
  }

  // follow_up_removed sets the same mark itself as its last step.
  void mark_changed(const Handles& handles, const std::string& store, const std::string& keyspace) const override {
    handles.root_inmemory_system->mark_snapshot_changed(store, keyspace);
  }

  // Takes the record out of the root and nothing more; counts, expiry registrations and index
  // entries are left to follow_up_removed.
  keyspace_common::Removal remove(const Handles& handles, const SharedText& store, const SharedText& keyspace,
                                  Key key) const override {
    return handles.root_inmemory->remove_key_root_inmemory(store, keyspace, key);
  }

  // The semantic hook, the expiry registrations, the counts, the index work and the snapshot mark.
  asio::awaitable<void> follow_up_removed(const Handles& handles, const std::string& store,
                                          const std::string& keyspace, const RemovedRecords& removed,
                                          bool at_once) const override {
    // The steps below are awaited one after another, and all read the removed records by
    // reference, so the caller must keep them until the whole follow-up is done.
    FollowUp& follow_up = *handles.follow_up;
    co_await follow_up.embed_on_delete(store, keyspace, removed.keys);
    if (!removed.expiries.empty()) co_await follow_up.remove_expiries(store, keyspace, removed.expiries);
    co_await follow_up.decrease_counts(store, keyspace, false, removed.sizes);
    // At once, the index entries are handled before this coroutine goes on; otherwise it waits for
    // the queueing alone, so its end does not mean that the entries are gone.
    if (at_once) {
      co_await follow_up.remove_index_entries_now(store, keyspace, removed);
    } else {
      co_await follow_up.queue_index_removals(store, keyspace, false, removed);
    }
    // Set last, so that a snapshot taken because of the mark finds the counts already lowered and,
    // with at_once, the index entries already removed.
    handles.root_inmemory_system->mark_snapshot_changed(store, keyspace);
  }
};

}  // namespace

// The class is local to this file, so other code reaches it through this function. The static is
// built on the first call, which C++ makes safe across threads, and later calls return the same
// object.
const KeyspaceSide& inmemory_side() {
  static const InmemorySide side;
  return side;
}

}  // namespace kestrova::crud
