// The follow-up of this server: index work goes to the background index queues (or, for in-memory
// keyspaces with snapshots, straight into the in-memory indexes), usage changes to the count queues,
// single expiry changes to the expiry registry and batched ones to the timer queues, and written and
// removed records to the semantic-search hooks, and client vectors to semantic search's vector store.
// One instance serves every command of the main listener; all handles are shared with the background
// tasks that consume them.
#pragma once

#include <memory>

#include "src/crud/follow_up.hpp"
#include "src/server/handles.hpp"

namespace kestrova::crud {

class PipelineFollowUp final : public FollowUp {
 public:
  // Keeps a copy of the server's handles. The index, counting and timer queues, the expiry registry and
  // the in-memory indexes must be set; the two roots are where the vector store looks the records of
  // client vectors up. The copy's own `follow_up` is dropped, so the follow-up never owns itself.
  explicit PipelineFollowUp(server::ServerArgsMainArgs handles);

  asio::awaitable<void> embed_on_delete(std::string store, std::string keyspace, std::vector<Key> keys) override;
  asio::awaitable<void> remove_expiries(std::string store, std::string keyspace, ExpiryKeys expiries) override;
  asio::awaitable<void> decrease_counts(std::string store, std::string keyspace, bool persistent,
                                        VolumeSizes sizes) override;
  asio::awaitable<void> queue_index_removals(std::string store, std::string keyspace, bool persistent,
                                             const RemovedRecords& removed) override;
  asio::awaitable<void> remove_index_entries_now(std::string store, std::string keyspace,
                                                 const RemovedRecords& removed) override;
  asio::awaitable<void> queue_stale_value_removal(std::string store, std::string keyspace, std::vector<Key> keys,
                                                  std::vector<value_types::IndexValue> values) override;
  asio::awaitable<void> wait_for_index() override;

  asio::awaitable<void> embed_on_write(SharedText store, SharedText keyspace, const std::vector<Key>& keys,
                                       const std::vector<std::optional<value_types::IndexValue>>& values) override;
  bool embeds_on_write(const std::string& store, const std::string& keyspace) const override;
  asio::awaitable<std::string> upsert_vectors(server::requests::store::StoreRequest request) override;
  asio::awaitable<void> queue_index_changes(SharedText store, SharedText keyspace, bool persistent,
                                            IndexChanges changes) override;
  asio::awaitable<void> apply_index_changes_now(SharedText store, SharedText keyspace, IndexChanges changes) override;
  asio::awaitable<void> register_expiry(SharedText store, SharedText keyspace, std::vector<Key> keys,
                                        std::uint32_t previous, std::uint32_t second) override;
  void queue_expiry(SharedText store, SharedText keyspace, ExpiryKeys previous, std::uint32_t second) override;
  void increase_counts(SharedText store, SharedText keyspace, bool persistent, std::uint64_t size, bool custom_key,
                       std::optional<std::uint32_t> volume) override;

 private:
  server::ServerArgsMainArgs handles_;
};

}  // namespace kestrova::crud
