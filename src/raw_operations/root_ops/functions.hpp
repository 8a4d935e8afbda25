// The store administration commands: creating and removing stores and keyspaces, enforcing and removing
// schemas, listing the structure and changing a persistent keyspace's cache and compression settings.
// Each admits its caller first and completes with its reply line (without the line feed); failures are
// replies too. The commands that create or remove stores and keyspaces run one at a time
// (structure_changes()); the others run alongside anything.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/protocol/requests.hpp"
#include "src/raw_operations/root_ops/handles.hpp"

namespace kestrova::raw_operations::root_ops {

asio::awaitable<std::string> create_store_raw_processing(protocol::RawRequest request, AdministrationHandles handles);
asio::awaitable<std::string> remove_store_raw_processing(protocol::RawRequest request, AdministrationHandles handles);

asio::awaitable<std::string> create_keyspace_raw_processing(protocol::RawRequest request,
                                                            AdministrationHandles handles);
asio::awaitable<std::string> remove_keyspace_raw_processing(protocol::RawRequest request,
                                                            AdministrationHandles handles);

asio::awaitable<std::string> enforce_schema_raw_processing(protocol::RawRequest request, AdministrationHandles handles);
asio::awaitable<std::string> remove_enforced_schema_raw_processing(protocol::RawRequest request,
                                                                   AdministrationHandles handles);

asio::awaitable<std::string> get_structure_available_raw_processing(protocol::RawRequest request,
                                                                    AdministrationHandles handles);

asio::awaitable<std::string> update_cache_and_compression_raw_processing(protocol::RawRequest request,
                                                                         AdministrationHandles handles);

}  // namespace kestrova::raw_operations::root_ops
