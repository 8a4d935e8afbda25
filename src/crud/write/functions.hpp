// The write commands of the data dispatcher: "insert_value", "insert_custom_key_value" and
// "insert_custom_key" store one record, "update_value" merges a value into one, "insert_bulk" and
// "update_bulk" do the same for many, on the side of the keyspace that the request's `persistent` flag
// names. The root stores the record and tells the subscribers of its volume; then the follow-up runs
// (semantic hook, index work, expiry, usage counts, snapshot mark) and a client vector is handed to the
// vector store, whose refusal becomes the reply. Only persistent writes may then wait for the indexers
// (the request's `wait_for_index`, else the flags' default). Every failure is a failure reply. The request
// and the handles must outlive the call; any number of calls may run at once.
#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "src/server/handles_fwd.hpp"
#include "src/server/requests/store/structure.hpp"

namespace kestrova::crud::write {

inline constexpr std::string_view kTarget = "kestrova_bin::crud::write";

// Every command takes the server's handles, which must outlive the call, and the flags it reads (memory
// pressure, the default wait for the indexers).
using server::ServerArgsMainArgs;
using server::requests::store::StoreRequest;

// Stores `value` under a new ordered key; success carries the key as decimal text.
asio::awaitable<std::string> insert_value(const StoreRequest& request, const ServerArgsMainArgs& handles,
                                          flags::Flags& flags);
// The same under the request's `key` (a new ordered key when it has none), counted on volume 0; a vector
// in the request is ignored.
asio::awaitable<std::string> insert_custom_key_value(const StoreRequest& request, const ServerArgsMainArgs& handles,
                                                     flags::Flags& flags);
// A record under the request's `key` without index entries: persistent, the request's value; in memory,
// an empty record (the value and schema are not read).
asio::awaitable<std::string> insert_custom_key(const StoreRequest& request, const ServerArgsMainArgs& handles,
                                               flags::Flags& flags);
// Merges `value` into the record of `key`: success with a null payload, or {"no_changes": [key]} when
// nothing changed.
asio::awaitable<std::string> update_value(const StoreRequest& request, const ServerArgsMainArgs& handles,
                                          flags::Flags& flags);

// Stores every text of `bulk_values` under a new ordered key, in chunks spread over the workers; status
// false with {"failed": [texts refused]} when some were refused. Runs under a bulk permit taken by the
// dispatcher.
asio::awaitable<std::string> insert_bulk(const StoreRequest& request, const ServerArgsMainArgs& handles,
                                         flags::Flags& flags);
// Merges each value of `bulk_keys_values` into the record of its key, in chunks; the keys that failed (and
// the texts that are no keys) under "failed", those that did not change under "no_changes". Runs under a
// bulk permit taken by the dispatcher.
asio::awaitable<std::string> update_bulk(const StoreRequest& request, const ServerArgsMainArgs& handles,
                                         flags::Flags& flags);

}  // namespace kestrova::crud::write
