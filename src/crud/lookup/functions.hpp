// The lookup commands of the data dispatcher: "lookup_keys" answers the keys, "lookup_values" the records,
// of the keyspace's records that meet the request's `search_criteria` (and `schema`), ascending by key or,
// with `order` "descending", the reverse, cut to the `limit_output` window. The planner finds the
// candidates; "lookup_values" then reads them and queues the removal of index entries whose record is gone.
// Every failure is a failure reply. The request and the handles must outlive the call; any number of calls
// may run at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/keys/key.hpp"
#include "src/server/handles_fwd.hpp"
#include "src/server/requests/store/structure.hpp"

namespace kestrova::crud::lookup {

inline constexpr std::string_view kTarget = "kestrova_bin::crud::lookup";

class IndexSearches;

// Positions [start, end) of the candidates, end being stop when it is not 0 and not past the last key. A
// persistent window whose start is not before its end takes every candidate; in memory it takes none.
std::span<const Key> window(const std::vector<Key>& keys, std::uint64_t start, std::uint64_t stop, bool persistent);

// The selected keys as decimal strings.
// Both commands take the server's handles and the searches of the in-memory indexes; all must outlive the
// call.
asio::awaitable<std::string> search_keys(const server::requests::store::StoreRequest& request,
                                         const server::ServerArgsMainArgs& handles, const IndexSearches& index);

// The selected records' texts, shaped by the three value options; keys whose record cannot be read are left
// out. Runs under a bulk permit taken by the dispatcher.
asio::awaitable<std::string> search_values(const server::requests::store::StoreRequest& request,
                                           const server::ServerArgsMainArgs& handles, const IndexSearches& index);

}  // namespace kestrova::crud::lookup
