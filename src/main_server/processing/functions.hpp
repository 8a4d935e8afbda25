// The two request dispatchers of the main listener. `process_store_request` admits a data request on its
// credentials or on the caller's recorded ownership of the keyspace, then routes it by its command word;
// `process_raw_request` routes an administrative request by its first token, each handler checking its
// caller itself. Both answer every outcome with one reply text and keep nothing between calls; any number
// of calls may run at once on any runtime threads.
#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/protocol/requests.hpp"
#include "src/server/arguments.hpp"
#include "src/server/requests/store/structure.hpp"

namespace kestrova::credentials {
class Credentials;
}

namespace kestrova::main_server::processing {

inline constexpr std::string_view kTarget = "kestrova_bin::main_server::processing";

// What the account's rights alone say of a data `command` on the keyspace: admitted (the superowner, or an
// owner with the right), refused (no account with that password), or for the keyspace's recorded owner in
// governance to decide (an account without the right). Allocates nothing and takes no lock.
enum class RightsVerdict { Admitted, Refused, OwnershipDecides };
RightsVerdict rights_verdict(const credentials::Credentials& credentials, const std::string& username,
                             const std::string& password, const std::string& store, const std::string& keyspace,
                             const std::string& command);

// Whether the account may run the data `command` on the keyspace: by its rights, or as a user of the
// keyspace's recorded owner in governance. Call it holding the credentials' read lock; the governance lock
// is taken inside, after it, the one order in which both are taken.
asio::awaitable<bool> data_access_allowed(const credentials::Credentials& credentials, const std::string& username,
                                          const std::string& password, const std::string& store,
                                          const std::string& keyspace, const std::string& command);

// The reply to one data request, without a line feed. With no superowner set up the reply is the bare
// text "Superowner does not exist"; otherwise a ServerResponse: "Invalid credentials" when neither the
// account's rights nor its ownership of the keyspace admit the request, "Invalid Command" for a word
// without a handler, else the handler's reply (bulk words only with a free bulk permit). The admission
// reads the credentials as the last finished change left them, without their lock.
asio::awaitable<std::string> process_store_request(const server::requests::store::StoreRequest& request,
                                                   const server::ServerArgsMainArgs& args, flags::Flags& flags);

// The reply to one administrative request: "Invalid Command" for an empty request or a first token
// without a handler, "Superowner setup is allowed only from loopback." for "create-superowner" from a
// peer that is not loopback, else the handler's reply.
asio::awaitable<std::string> process_raw_request(protocol::RawRequest request, const server::ServerArgsMainArgs& args,
                                                 flags::Flags& flags, bool is_loopback);

}  // namespace kestrova::main_server::processing
