// KeyspaceSide: one of the two classes of keyspace, in memory or persistent, as the data commands see it:
// the record operations of its root and the follow-up rules in which the classes differ. A command is
// written once against this interface and takes the side its request names from `side_of`, one choice per
// request. The two implementations hold no state; every call takes the server's handles, which must
// outlive it. Any number of threads may call them at once.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/keys/key.hpp"
#include "src/crud/follow_up.hpp"
#include "src/keyspace_common/structure.hpp"
#include "src/server/handles_fwd.hpp"
#include "src/server/requests/store/structure.hpp"
#include "src/traits/enforced_schemas/structure.hpp"

namespace kestrova::crud {

using server::requests::store::StoreRequest;

// Records and volumes of one keyspace, as "get_len" answers them.
struct RecordCount {
  std::uint64_t len = 0;
  std::uint64_t volumes = 0;
};

// A key listing worked out on the blocking pool: the texts, the side's refusal, or the text of the
// exception that ended the work.
using Listing = std::expected<Result<std::vector<std::string>>, std::string>;

// The schemas of one keyspace, as "list_all_schemas_in_keyspace" answers them.
struct SchemaListing {
  std::set<std::string> names;
  // The keyspace's enforced definitions; none when it has none.
  std::vector<traits::enforced_schemas::SchemaDefinitions> enforced;
};

// How the records of a bulk update take their new values: whether a record may gain fields, and the enforced
// schemas a record filed under one must keep passing (none: not checked).
struct MergeRule {
  bool allow_new_fields = true;
  std::shared_ptr<const traits::enforced_schemas::SchemaDefinitions> enforced{};
};

// The merges of one chunk of a bulk update, in the entries' order.
struct MergedChunk {
  std::vector<keyspace_common::UpdateOutcome> updated{};
  std::vector<Key> failed{};
  // Why the chunk was refused as a whole: nothing of it was written and every key is in `failed`.
  std::optional<CustomError> refusal{};
};

class KeyspaceSide {
 public:
  using Handles = server::ServerArgsMainArgs;
  using ValueOptions = keyspace_common::ValueOptions;

  virtual ~KeyspaceSide() = default;

  // The flag volume accounting and the index queues take for this side.
  virtual bool persistent() const = 0;

  // ---- Reads. ----

  virtual Result<RecordCount> count_records(const Handles& handles, const std::string& store,
                                            const std::string& keyspace) const = 0;
  // The record of `key` as text, shaped by `options`.
  virtual Result<std::string> read_value(const Handles& handles, const std::string& store,
                                         const std::string& keyspace, Key key, ValueOptions options) const = 0;
  // The keys (with `options`, the records) of the window "get_keys" names, listed on the blocking pool.
  virtual asio::awaitable<Listing> list_window(const Handles& handles, const StoreRequest& request,
                                               std::optional<ValueOptions> options) const = 0;
  // keyspace name -> keys of the records that point to the record of `key`.
  virtual Result<std::map<std::string, std::vector<Key>>> depending_keys(const Handles& handles,
                                                                          const std::string& store,
                                                                          const std::string& keyspace,
                                                                          Key key) const = 0;
  virtual asio::awaitable<Result<SchemaListing>> list_schemas(const Handles& handles,
                                                              const StoreRequest& request) const = 0;

  // ---- Writes. ----

  // What a write must pass before it touches the root, and the expiry second its records get (none for
  // `expire` 0, always none where records carry no expiry).
  virtual Result<std::optional<std::uint32_t>> admit_write(const StoreRequest& request,
                                                           flags::Flags& flags) const = 0;
  virtual asio::awaitable<Result<keyspace_common::InsertOutcome>> insert(const Handles& handles,
                                                                        keyspace_common::InsertInput input) const = 0;
  // The enforced-schema table of the side's registry.
  virtual traits::enforced_schemas::RootEnforcedSchemas& enforced_schemas(const Handles& handles) const = 0;
  // Merges `value` into the record of `key`, moving its expiry to `expiry` when the side keeps one.
  virtual asio::awaitable<Result<keyspace_common::UpdateOutcome>> update(const Handles& handles,
                                                                        const SharedText& store,
                                                                        const SharedText& keyspace, Key key,
                                                                        const std::string& value,
                                                                        std::optional<std::uint32_t> expiry,
                                                                        bool allow_new_fields) const = 0;
  // The merge rule of the keyspace's bulk updates.
  virtual asio::awaitable<MergeRule> merge_rule(const Handles& handles, std::string store,
                                                std::string keyspace) const = 0;
  // Merges each entry's value into the record of its key under `rule`, moving expiries to `expiry` as
  // `update` does.
  virtual asio::awaitable<MergedChunk> update_chunk(const Handles& handles, const SharedText& store,
                                                    const SharedText& keyspace,
                                                    std::vector<std::pair<Key, std::string>> entries,
                                                    std::optional<std::uint32_t> expiry,
                                                    const MergeRule& rule) const = 0;
  // Adds what a merge made the value index forget and learn to `changes`, taking it out of `updated`.
  virtual void add_merged_values(keyspace_common::UpdateOutcome& updated, IndexChanges& changes) const = 0;

  // ---- Follow-up. ----

  // Whether index work of the keyspace is applied before the command answers rather than queued.
  virtual bool files_at_once(const Handles& handles, const std::string& store, const std::string& keyspace) const = 0;
  // Applies (`at_once`) or queues index work of written records.
  virtual asio::awaitable<void> file_index_changes(const Handles& handles, const SharedText& store,
                                                   const SharedText& keyspace, IndexChanges changes,
                                                   bool at_once) const = 0;
  // The keyspace's records changed since its last snapshot, where the side takes snapshots.
  virtual void mark_changed(const Handles& handles, const std::string& store, const std::string& keyspace) const = 0;

  // ---- Deletes. ----

  // One record's removal. A record that went although its removal could not finish comes with the error.
  virtual keyspace_common::Removal remove(const Handles& handles, const SharedText& store, const SharedText& keyspace,
                                          Key key) const = 0;
  // Everything that follows records already gone, in the side's order.
  virtual asio::awaitable<void> follow_up_removed(const Handles& handles, const std::string& store,
                                                  const std::string& keyspace, const RemovedRecords& removed,
                                                  bool at_once) const = 0;
};

const KeyspaceSide& inmemory_side();
const KeyspaceSide& persistent_side();
// The side the request's `persistent` flag names.
inline const KeyspaceSide& side_of(const StoreRequest& request) {
  return request.persistent ? persistent_side() : inmemory_side();
}

}  // namespace kestrova::crud
