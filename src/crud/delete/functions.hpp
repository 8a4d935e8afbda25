// The delete commands of the data dispatcher: "delete_key" removes one record, "delete_bulk" many, from the
// side of the keyspace that the request's `persistent` flag names. The root's removal takes each record
// out, unlinks it from the records it points to and tells the subscribers of its volume; then the follow-up
// work runs in a fixed order: the semantic hook, (in memory) the expiry registrations, then the counts and
// index work together. Only persistent deletes may then wait for the indexers (the request's
// `wait_for_index`, else the flags' default). Every failure is a failure reply. The request and the handles
// must outlive the call; any number of calls may run at once.
// (The namespace is `deletion` because `delete` is a keyword.)
#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "src/server/handles_fwd.hpp"
#include "src/server/requests/store/structure.hpp"

namespace kestrova::crud::deletion {

inline constexpr std::string_view kTarget = "kestrova_bin::crud::delete";

// Removes the record of `key`; success carries a null payload.
asio::awaitable<std::string> delete_key(const server::requests::store::StoreRequest& request,
                                        const server::ServerArgsMainArgs& handles, flags::Flags& flags);

// Removes the records of `bulk_keys` in chunks, with the follow-up batched per chunk. Success (null payload)
// when every key went; otherwise status false with {"failed": [keys not removed, then texts that are no
// keys]}, or, when no text was a key, {"failed": texts, "succeeded": []} with nothing touched. Runs under a
// bulk permit taken by the dispatcher.
asio::awaitable<std::string> delete_bulk(const server::requests::store::StoreRequest& request,
                                         const server::ServerArgsMainArgs& handles, flags::Flags& flags);

}  // namespace kestrova::crud::deletion
