// What the write commands share: the expiry second of a request, the client vectors handed to the vector
// store, and the key reply. Internal to crud::write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/keys/key.hpp"
#include "src/crud/write/functions.hpp"

namespace kestrova::crud::write {

// The request's expiry second: none for `expire` 0, else now plus `expire`. A second past 4294967295
// (early 2106), which the stored field cannot hold, is refused rather than wrapped or clamped.
Result<std::optional<std::uint32_t>> expiry_of(const StoreRequest& request);
// The same against a given current time, in Unix seconds.
Result<std::optional<std::uint32_t>> expiry_at(std::uint64_t expire, std::uint64_t now_seconds);

// True when the reply text is a JSON object whose "status" is the boolean true.
bool status_is_true(std::string_view reply);

// Stores the vectors of the keys through the vector store in one call, with a copy of the request that
// carries only them. Nothing when they were stored; otherwise the vector store's reply, unchanged.
asio::awaitable<std::optional<std::string>> apply_inline_vectors(std::vector<std::pair<Key, std::vector<float>>> vectors,
                                                                 const StoreRequest& request,
                                                                 const ServerArgsMainArgs& handles);

// Success whose payload is the key as decimal text.
std::string key_success(Key key);

}  // namespace kestrova::crud::write
