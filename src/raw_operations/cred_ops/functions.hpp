// The six owner commands ("create-superowner", "create-owner", "remove-owner", "grant-to", "revoke-from",
// "list-owners"). Each reads its arguments from the request, checks the caller (all but
// "create-superowner" admit only the superowner; the loopback rule of "create-superowner" is the
// dispatcher's), changes or reads the shared credentials and completes with the reply line without its
// line feed. Account changes reach the credentials file, then the shared record, then (create and remove)
// the governance principals; the credentials lock is released before any governance step. Many requests
// may run these at once.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/protocol/requests.hpp"
#include "src/credentials/shared.hpp"
#include "src/governance/state/structure.hpp"
#include "src/server/handles_fwd.hpp"

namespace kestrova::raw_operations::cred_ops {

using credentials::SharedCredentials;
using governance::state::GovernanceHandle;

// `credentials` (and the registries) must stay alive until the returned task has completed.

asio::awaitable<std::string> setup_superowner_credentials_raw_processing(protocol::RawRequest request,
                                                                         SharedCredentials& credentials);

// With the installed governance, or with the given one.
asio::awaitable<std::string> setup_owner_credentials_raw_processing(protocol::RawRequest request,
                                                                    SharedCredentials& credentials);
asio::awaitable<std::string> setup_owner_credentials_raw_processing(protocol::RawRequest request,
                                                                    SharedCredentials& credentials,
                                                                    GovernanceHandle governance);

asio::awaitable<std::string> remove_owner_raw_processing(protocol::RawRequest request, SharedCredentials& credentials);
asio::awaitable<std::string> remove_owner_raw_processing(protocol::RawRequest request, SharedCredentials& credentials,
                                                         GovernanceHandle governance);

// The store must be registered in one of the two structure registries (a null registry holds no store).
asio::awaitable<std::string> grant_permission_to_raw_processing(
    protocol::RawRequest request, SharedCredentials& credentials,
    std::shared_ptr<system_structure::inmemory_structure::SystemStructureInmemory> root_inmemory_system,
    std::shared_ptr<system_structure::persistent_structure::SystemStructurePersisted> root_persistent_system);

// Rights on a store that no longer exists can still be revoked.
asio::awaitable<std::string> revoke_permission_from_raw_processing(protocol::RawRequest request,
                                                                   SharedCredentials& credentials);

asio::awaitable<std::string> list_owners_raw_processing(protocol::RawRequest request, SharedCredentials& credentials);

}  // namespace kestrova::raw_operations::cred_ops
