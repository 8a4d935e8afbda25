// SubscriptionRequest: the one request a subscription connection sends, and its strict reader. Pure
// functions; callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrova_external_utils/json/error.hpp"
#include "kestrova_external_utils/keys/key.hpp"

namespace kestrova::server::requests::sub {

struct SubscriptionRequest {
  // Must be present; its value is not consulted.
  bool subscribe = false;
  std::string store;
  std::string keyspace;
  // One record to follow; none follows every record of the keyspace.
  std::optional<Key> key;
  std::string username;
  std::string password;
  // A persistent keyspace, or an in-memory one.
  bool persistent = true;

  bool operator==(const SubscriptionRequest&) const = default;
};

// Reads one SubscriptionRequest object from the whole text (white space may surround it). Unknown members
// are skipped; a member given twice, a required one missing or a value of another type fails. "key" is null
// or an unsigned integer of up to 128 bits, so ordered keys can be named.
json::Result<SubscriptionRequest> read_subscription_request(std::string_view text);

}  // namespace kestrova::server::requests::sub
