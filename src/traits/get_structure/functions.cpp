/*
 * Walks the stores and their keyspaces, asks the credentials and then governance about each
 * keyspace, and lists the records that pass. Records are read one after another, each under its
 * own locks, so the listing does not show a single instant while usage is changing.
 */
#include "src/traits/get_structure/functions.hpp"

#include <utility>

#include "src/governance/resources/functions.hpp"

namespace kestrova::traits::get_structure {

using traits::keyspace_record::KeyspaceMap;
using traits::keyspace_record::KeyspaceRecord;

namespace {

asio::awaitable<KeyspaceListing> list_keyspace(KeyspaceRecord& record) {
  KeyspaceListing listing;
  {
    // The block ends this hold before the key counters' lock is awaited, so the two are not held
    // together.
    auto volumes = co_await record.volume_usage.read();
    for (const auto& [volume, bytes] : *volumes) listing.volumes.emplace(volume, bytes);
  }
  // Overwrites the copied entry, which is stale for the current volume, or adds a missing one:
  // with 0 in the map and 700 in the counter, 700 is listed.
  listing.volumes.insert_or_assign(record.current_volume.load(), record.usage_counter.load());
  if (record.volume_key_counters) {
    auto counters = co_await record.volume_key_counters->read();
    for (const auto& [volume, pair] : *counters) listing.index_counts.emplace(volume, pair.count.load());
  }
  co_return listing;
}

}  // namespace

asio::awaitable<StructureListing> get_structure(traits::keyspace_record::StructureMap& map,
                                                credentials::SharedCredentials& credentials,
                                                std::optional<std::string> filter, std::string username,
                                                std::string password, std::string command,
                                                governance::state::GovernanceHandle governance) {
  StructureListing listing;
  auto accounts = co_await credentials.read();
  for (const auto& [store, keyspaces] : map.snapshot()) {
    if (filter && *filter != store) continue;
    // Makes the store's entry before any keyspace is judged, so a store with none visible still
    // appears.
    auto& store_listing = listing[store];
    for (const auto& [keyspace, record] : keyspaces->snapshot()) {
      bool visible = accounts->match_credentials(username, password, store, keyspace, command);
      if (!visible) {
        // Asked only when the credentials refuse, so an ordinary reader costs no governance
        // lookup.
        visible = co_await governance::resources::creator_data_allowed(governance, username, store, keyspace, command);
      }
      if (!visible) continue;
      auto entry = co_await list_keyspace(*record);
      store_listing.emplace(keyspace, std::move(entry));
    }
  }
  co_return listing;
}

}  // namespace kestrova::traits::get_structure
