#include "src/main_server/processing/command_table.hpp"

#include <algorithm>
#include <array>

#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/crud/delete/functions.hpp"
#include "src/crud/follow_up.hpp"
#include "src/crud/lookup/functions.hpp"
#include "src/crud/lookup/index_searches.hpp"
#include "src/crud/read/functions.hpp"
#include "src/crud/write/functions.hpp"
#include "src/raw_operations/conf_ops/permits_and_secret.hpp"
#include "src/raw_operations/conf_ops/tls_paths.hpp"
#include "src/raw_operations/cred_ops/functions.hpp"
#include "src/raw_operations/governance_ops/functions.hpp"
#include "src/raw_operations/root_ops/functions.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/root_inmemory_index/structure.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"

namespace kestrova::main_server::processing {
namespace {

using protocol::RawRequest;
using server::ServerArgsMainArgs;

// The administrative handlers that take only the request and the credentials.
template <asio::awaitable<std::string> (*Handler)(RawRequest, credentials::SharedCredentials&)>
asio::awaitable<std::string> with_credentials(RawRequest request, const ServerArgsMainArgs& args, flags::Flags&) {
  return Handler(std::move(request), *args.credentials);
}

// The policy handlers whose command word fixes two modes: add or remove, and the denials or the grants.
template <asio::awaitable<std::string> (*Handler)(RawRequest, credentials::SharedCredentials&, bool, bool), bool Add,
          bool Denials>
asio::awaitable<std::string> with_modes(RawRequest request, const ServerArgsMainArgs& args, flags::Flags&) {
  return Handler(std::move(request), *args.credentials, Add, Denials);
}

// A grant names a store, which must be registered in one of the two structure registries.
asio::awaitable<std::string> grant_to(RawRequest request, const ServerArgsMainArgs& args, flags::Flags&) {
  return raw_operations::cred_ops::grant_permission_to_raw_processing(
      std::move(request), *args.credentials, args.root_inmemory_system, args.root_persistent_system);
}

namespace cred_ops = raw_operations::cred_ops;
namespace governance_ops = raw_operations::governance_ops;
namespace root_ops = raw_operations::root_ops;

// The store administration handlers, with the listener's handles and the process-wide governance, semantic
// enrolment and structure file paths.
template <asio::awaitable<std::string> (*Handler)(RawRequest, root_ops::AdministrationHandles)>
asio::awaitable<std::string> administration(RawRequest request, const ServerArgsMainArgs& args, flags::Flags&) {
  return Handler(std::move(request),
                 root_ops::AdministrationHandles{args.credentials, args.configuration, args.root_inmemory_system,
                                                 args.root_persistent_system, args.root_persistent,
                                                 args.root_inmemory, args.timer_inmemory, args.index_inmemory,
                                                 governance::state::GOVERNANCE(),
                                                 root_ops::installed_semantic_enrolment(),
                                                 static_values_global::DEFAULT_FILEPATH_SYSTEM_STRUCTURE_INMEM(),
                                                 static_values_global::DEFAULT_FILEPATH_SYSTEM_STRUCTURE_PERS(),
                                                 static_values_global::DEFAULT_FILEPATH_SNAPSHOT_DATA()});
}

using server::requests::store::StoreRequest;

// The read, lookup and delete commands with the handles each needs.
asio::awaitable<std::string> get_len(const StoreRequest& request, const ServerArgsMainArgs& args, flags::Flags&) {
  return crud::read::get_len(request, *args.root_inmemory, *args.root_persistent);
}
asio::awaitable<std::string> get_value(const StoreRequest& request, const ServerArgsMainArgs& args, flags::Flags&) {
  return crud::read::get_value(request, *args.root_inmemory, *args.root_persistent);
}
asio::awaitable<std::string> get_keys(const StoreRequest& request, const ServerArgsMainArgs& args, flags::Flags&) {
  return crud::read::get_keys(request, *args.root_inmemory, *args.root_persistent, *args.root_persistent_system);
}
asio::awaitable<std::string> get_bulk(const StoreRequest& request, const ServerArgsMainArgs& args, flags::Flags&) {
  return crud::read::get_bulk(request, *args.root_inmemory, *args.root_persistent, *args.root_persistent_system);
}
asio::awaitable<std::string> list_all_depending_keys(const StoreRequest& request, const ServerArgsMainArgs& args,
                                                     flags::Flags&) {
  return crud::read::list_all_depending_keys(request, *args.root_inmemory, *args.root_persistent);
}
asio::awaitable<std::string> list_schemas(const StoreRequest& request, const ServerArgsMainArgs& args,
                                          flags::Flags&) {
  return crud::read::list_schemas_in_keyspace(request, *args.index_inmemory, *args.root_persistent,
                                              *args.root_inmemory_system, *args.root_persistent_system);
}

asio::awaitable<std::string> delete_key(const StoreRequest& request, const ServerArgsMainArgs& args,
                                        flags::Flags& flags) {
  return crud::deletion::delete_key(request, {*args.root_inmemory, *args.root_persistent, *args.root_inmemory_system,
                                              *args.follow_up, flags});
}
asio::awaitable<std::string> delete_bulk(const StoreRequest& request, const ServerArgsMainArgs& args,
                                         flags::Flags& flags) {
  return crud::deletion::delete_bulk(request, {*args.root_inmemory, *args.root_persistent, *args.root_inmemory_system,
                                               *args.follow_up, flags});
}

// The planner reads the in-memory index through its searches; the handler's frame owns them.
template <asio::awaitable<std::string> (*Handler)(const StoreRequest&, crud::lookup::LookupHandles)>
asio::awaitable<std::string> lookup(const StoreRequest& request, const ServerArgsMainArgs& args, flags::Flags&) {
  crud::lookup::IndexInmemorySearches index(*args.index_inmemory);
  crud::lookup::LookupHandles handles{*args.root_inmemory, *args.root_persistent, index, *args.follow_up};
  co_return co_await Handler(request, handles);
}

// The write commands, all with the same handles.
template <asio::awaitable<std::string> (*Handler)(const StoreRequest&, crud::write::WriteHandles)>
asio::awaitable<std::string> write(const StoreRequest& request, const ServerArgsMainArgs& args, flags::Flags& flags) {
  return Handler(request, {*args.root_inmemory, *args.root_persistent, *args.root_inmemory_system,
                           *args.root_persistent_system, *args.monotonic_counter, *args.follow_up, flags});
}

// Data words whose command bodies are not part of the server yet carry no handler.
constexpr std::array<DataCommand, 20> kDataCommands{{
    {"get_len", false, &get_len},
    {"get_keys", false, &get_keys},
    {"get_bulk", true, &get_bulk},
    {"get_value", false, &get_value},
    {"delete_key", false, &delete_key},
    {"lookup_keys", false, &lookup<crud::lookup::search_keys>},
    {"update_bulk", true, &write<crud::write::update_bulk>},
    {"insert_bulk", true, &write<crud::write::insert_bulk>},
    {"delete_bulk", true, &delete_bulk},
    {"insert_value", false, &write<crud::write::insert_value>},
    {"update_value", false, &write<crud::write::update_value>},
    {"lookup_values", true, &lookup<crud::lookup::search_values>},
    {"hybrid_search", false, nullptr},
    {"keyword_search", false, nullptr},
    {"semantic_search", false, nullptr},
    {"insert_custom_key", false, &write<crud::write::insert_custom_key>},
    {"insert_custom_key_value", false, &write<crud::write::insert_custom_key_value>},
    {"list_all_depending_keys", false, &list_all_depending_keys},
    {"semantic_upsert_vectors", false, nullptr},
    {"list_all_schemas_in_keyspace", false, &list_schemas},
}};

constexpr std::array<RawCommand, 54> kRawCommands{{
    {"setup", nullptr},
    {"grant-to", &grant_to},
    {"tls-paths", &with_credentials<raw_operations::conf_ops::set_tls_params_raw_processing>},
    {"node-info", nullptr},
    {"disable-tls", nullptr},
    {"revoke-from", &with_credentials<cred_ops::revoke_permission_from_raw_processing>},
    {"list-owners", &with_credentials<cred_ops::list_owners_raw_processing>},
    {"policy-view", &with_credentials<governance_ops::view>},
    {"policy-deny", &with_modes<governance_ops::mutate, true, true>},
    {"policy-plan", &with_credentials<governance_ops::plan_manifest>},
    {"queue-depths", nullptr},
    {"remove-store", &administration<root_ops::remove_store_raw_processing>},
    {"create-store", &administration<root_ops::create_store_raw_processing>},
    {"create-owner", &with_credentials<cred_ops::setup_owner_credentials_raw_processing>},
    {"remove-owner", &with_credentials<cred_ops::remove_owner_raw_processing>},
    {"policy-grant", &with_modes<governance_ops::mutate, true, false>},
    {"policy-apply", &with_credentials<governance_ops::apply_manifest>},
    {"init-self-tls", nullptr},
    {"reset-permits", nullptr},
    {"snapshot-rate", nullptr},
    {"policy-revoke", &with_modes<governance_ops::mutate, false, false>},
    {"policy-export", &with_credentials<governance_ops::export_manifest>},
    {"enable-reports", nullptr},
    {"allow-sharding", nullptr},
    {"enforce-schema", &administration<root_ops::enforce_schema_raw_processing>},
    {"policy-history", &with_credentials<governance_ops::history>},
    {"policy-explain", &with_credentials<governance_ops::explain>},
    {"set-prod-secret", &with_credentials<raw_operations::conf_ops::set_prod_secret_raw_processing>},
    {"default-permits", &with_credentials<raw_operations::conf_ops::set_default_permits_raw_processing>},
    {"disable-reports", nullptr},
    {"create-keyspace", &administration<root_ops::create_keyspace_raw_processing>},
    {"remove-keyspace", &administration<root_ops::remove_keyspace_raw_processing>},
    {"policy-validate", &with_credentials<governance_ops::validate_manifest>},
    {"expiration-check", nullptr},
    {"restrict-sharding", nullptr},
    {"create-superowner", &with_credentials<cred_ops::setup_superowner_credentials_raw_processing>, true},
    {"get-semantic-status", nullptr},
    {"allow-subscriptions", nullptr},
    {"policy-remove-denial", &with_modes<governance_ops::mutate, false, true>},
    {"policy-preview-grant", &with_modes<governance_ops::preview_mutation, true, false>},
    {"enable-wait-for-index", nullptr},
    {"policy-preview-revoke", &with_modes<governance_ops::preview_mutation, false, false>},
    {"enable-semantic-search", nullptr},
    {"disable-wait-for-index", nullptr},
    {"restrict-subscriptions", nullptr},
    {"remove-enforced-schema", &administration<root_ops::remove_enforced_schema_raw_processing>},
    {"disable-semantic-search", nullptr},
    {"reembed-semantic-search", nullptr},
    {"get-structure-available", &administration<root_ops::get_structure_available_raw_processing>},
    {"whitelist-sharding-nodes", nullptr},
    {"update-cache-compression", &administration<root_ops::update_cache_and_compression_raw_processing>},
    {"do-snapshots-for-keyspace", nullptr},
    {"stop-snapshots-for-keyspace", nullptr},
    {"clean-snapshots-for-keyspace", nullptr},
}};

template <typename Row, std::size_t N>
constexpr bool ordered_by_length(const std::array<Row, N>& rows) {
  return std::is_sorted(rows.begin(), rows.end(),
                        [](const Row& a, const Row& b) { return a.word.size() < b.word.size(); });
}
static_assert(ordered_by_length(kDataCommands) && ordered_by_length(kRawCommands));

// The rows of the word's length (found by binary search), then their bytes.
template <typename Row, std::size_t N>
const Row* find(const std::array<Row, N>& rows, std::string_view word) {
  auto row = std::lower_bound(rows.begin(), rows.end(), word.size(),
                              [](const Row& candidate, std::size_t length) { return candidate.word.size() < length; });
  for (; row != rows.end() && row->word.size() == word.size(); ++row) {
    if (row->word == word) return &*row;
  }
  return nullptr;
}

}  // namespace

std::span<const DataCommand> data_commands() { return kDataCommands; }
std::span<const RawCommand> raw_commands() { return kRawCommands; }

const DataCommand* find_data_command(std::string_view word) { return find(kDataCommands, word); }
const RawCommand* find_raw_command(std::string_view word) { return find(kRawCommands, word); }

}  // namespace kestrova::main_server::processing
