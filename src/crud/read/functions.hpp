// The read commands of the data dispatcher: "get_len", "get_value", "get_keys", "get_bulk",
// "list_all_depending_keys" and "list_all_schemas_in_keyspace". Each reads the side of the keyspace that
// the request's `persistent` flag names and completes with its finished reply text; every failure is a
// failure reply. Nothing here changes stored data, except the roots' own clean-up of pointers to records
// that are gone. Key listings, bulk reads and large replies are built on the blocking pool. The request
// and the handles must outlive the call; any number of calls may run at once.
#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "src/server/handles_fwd.hpp"
#include "src/server/requests/store/structure.hpp"

namespace kestrova::crud::read {

inline constexpr std::string_view kTarget = "kestrova_bin::crud::read";

using server::requests::store::StoreRequest;
// Every command takes the server's handles, which must outlive the call.
using server::ServerArgsMainArgs;

// {"len": records, "volumes": count}: in memory the volume maps, persistent the volume trees less one.
asio::awaitable<std::string> get_len(const StoreRequest& request, const ServerArgsMainArgs& handles);

// The record of `key` as a JSON string, shaped by the three value options.
asio::awaitable<std::string> get_value(const StoreRequest& request, const ServerArgsMainArgs& handles);

// The keys of the selected volumes as decimal strings, ordered and cut to the window.
asio::awaitable<std::string> get_keys(const StoreRequest& request, const ServerArgsMainArgs& handles);

// {"succeeded": record texts, "failed": key texts}: the records of `bulk_keys`, or without keys those of
// the window that "get_keys" would list. Runs under a bulk permit taken by the dispatcher.
asio::awaitable<std::string> get_bulk(const StoreRequest& request, const ServerArgsMainArgs& handles);

// keyspace name -> decimal keys of the records that point to the record of `key`.
asio::awaitable<std::string> list_all_depending_keys(const StoreRequest& request, const ServerArgsMainArgs& handles);

// {"enforced": [the keyspace's enforced definitions] or [], "schemas": names}: in memory the names filed in
// the schema index and the enforced ones, persistent the enforced ones.
asio::awaitable<std::string> list_schemas_in_keyspace(const StoreRequest& request, const ServerArgsMainArgs& handles);

}  // namespace kestrova::crud::read
