/*
 * Maps command words to handlers through two constant tables, one for data requests and one for
 * administrative ones. The functions above the tables adapt handlers with differing parameters to
 * one signature per table, picking what each handler needs out of the listener's arguments, the
 * flags and process-wide state. Rows are ordered by word length, which is checked at compile time
 * because `find` does a binary search on it. A caller looks a word up, gets a row or null, and
 * runs the row's handler with the request, the arguments and the flags.
 */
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
#include "src/raw_operations/conf_ops/address_and_tls.hpp"
#include "src/raw_operations/conf_ops/flag_commands.hpp"
#include "src/raw_operations/conf_ops/permits_and_secret.hpp"
#include "src/raw_operations/conf_ops/rates.hpp"
#include "src/raw_operations/conf_ops/sharding.hpp"
#include "src/raw_operations/conf_ops/snapshot_set.hpp"
#include "src/raw_operations/conf_ops/status.hpp"
#include "src/raw_operations/cred_ops/functions.hpp"
#include "src/raw_operations/governance_ops/functions.hpp"
#include "src/raw_operations/root_ops/functions.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/root_inmemory_index/structure.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/semantic/raw_ops/functions.hpp"
#include "src/semantic/raw_ops/vector_trees.hpp"
#include "src/semantic/search/functions.hpp"
#include "src/semantic/state/structure.hpp"
#include "src/semantic/vectors/functions.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"
#include "src/tasks/sharding/structure.hpp"

namespace kestrova::main_server::processing {
namespace {

using protocol::RawRequest;
using server::ServerArgsMainArgs;

// The administrative handlers that take only the request and the credentials.
template <asio::awaitable<std::string> (*Handler)(RawRequest, credentials::SharedCredentials&)>
asio::awaitable<std::string> with_credentials(RawRequest request, const ServerArgsMainArgs& args, flags::Flags&) {
  // The request is moved into the handler's own by-value parameter, so nothing refers to this
  // function's copy once it has returned. The credentials go by reference and have to outlive the
  // awaitable. The flags parameter is unnamed because it is there just to fit the table's
  // signature.
  return Handler(std::move(request), *args.credentials);
}

// The policy handlers whose command word fixes two modes: add or remove, and the denials or the grants.
template <asio::awaitable<std::string> (*Handler)(RawRequest, credentials::SharedCredentials&, bool, bool), bool Add,
          bool Denials>
asio::awaitable<std::string> with_modes(RawRequest request, const ServerArgsMainArgs& args, flags::Flags&) {
  // The modes are template arguments because a table row holds a plain function pointer and has no
  // place for extra values. The four `mutate` rows cover the combinations: policy-grant is (true,
  // false), policy-deny (true, true), policy-revoke (false, false) and policy-remove-denial
  // (false, true).
  return Handler(std::move(request), *args.credentials, Add, Denials);
}

// A grant names a store, which must be registered in one of the two structure registries.
asio::awaitable<std::string> grant_to(RawRequest request, const ServerArgsMainArgs& args, flags::Flags&) {
  // Both registries are passed as the handles held in the arguments, whereas the credentials are
  // dereferenced here and so must not be null.
  return raw_operations::cred_ops::grant_permission_to_raw_processing(
      std::move(request), *args.credentials, args.root_inmemory_system, args.root_persistent_system);
}

namespace conf_ops = raw_operations::conf_ops;
namespace cred_ops = raw_operations::cred_ops;
namespace governance_ops = raw_operations::governance_ops;
namespace root_ops = raw_operations::root_ops;

// The store administration handlers, with the listener's handles and the process-wide governance, semantic
// enrolment and structure file paths.
template <asio::awaitable<std::string> (*Handler)(RawRequest, root_ops::AdministrationHandles)>
asio::awaitable<std::string> administration(RawRequest request, const ServerArgsMainArgs& args, flags::Flags&) {
  // The governance, the enrolment and the paths are fetched anew for each command, when this
  // function is called and before its awaitable is awaited. Nothing is cached between commands.
  // The order of the braces must follow the members of AdministrationHandles; the three paths at
  // the end are the easiest to swap by mistake.
  return Handler(std::move(request),
                 root_ops::AdministrationHandles{args, governance::state::GOVERNANCE(),
                                                 root_ops::installed_semantic_enrolment(),
                                                 static_values_global::DEFAULT_FILEPATH_SYSTEM_STRUCTURE_INMEM(),
                                                 static_values_global::DEFAULT_FILEPATH_SYSTEM_STRUCTURE_PERS(),
                                                 static_values_global::DEFAULT_FILEPATH_SNAPSHOT_DATA()});
}

// The configuration handlers that also read or change the shared configuration.
template <asio::awaitable<std::string> (*Handler)(RawRequest, credentials::SharedCredentials&,
                                                  configuration::SharedConfiguration&)>
asio::awaitable<std::string> with_configuration(RawRequest request, const ServerArgsMainArgs& args, flags::Flags&) {
  // Both pointers are dereferenced before the handler starts, so the arguments must carry
  // credentials and a configuration.
  return Handler(std::move(request), *args.credentials, *args.configuration);
}

// The flag commands, whose command word fixes the value.
template <asio::awaitable<std::string> (*Handler)(RawRequest, credentials::SharedCredentials&, flags::Flags&, bool),
          bool On>
asio::awaitable<std::string> with_flag(RawRequest request, const ServerArgsMainArgs& args, flags::Flags& flags) {
  // enable-reports and disable-reports, for example, are the same handler with `On` true and
  // false. The flags object is the listener's own, passed by reference, not a copy.
  return Handler(std::move(request), *args.credentials, flags, On);
}

// `auto` spares spelling out the handler's type. The call in the body is what constrains it: a
// handler must accept the request, the credentials, the sharding tasks and the flags in that
// order, or its table row does not compile.
template <auto Handler>
asio::awaitable<std::string> sharding(RawRequest request, const ServerArgsMainArgs& args, flags::Flags& flags) {
  return Handler(std::move(request), *args.credentials, *args.sharding_tasks, flags);
}

// Needs the flags but no fixed value, so neither `with_flag` nor `with_credentials` fits.
asio::awaitable<std::string> reset_permits(RawRequest request, const ServerArgsMainArgs& args, flags::Flags& flags) {
  return conf_ops::revert_to_default_permits_raw_processing(std::move(request), *args.credentials, flags);
}

// The one administrative adapter here that hands over both the flags and the configuration.
asio::awaitable<std::string> node_info(RawRequest request, const ServerArgsMainArgs& args, flags::Flags& flags) {
  return conf_ops::node_info_raw_processing(std::move(request), *args.credentials, flags, *args.configuration);
}

asio::awaitable<std::string> queue_depths(RawRequest request, const ServerArgsMainArgs& args, flags::Flags&) {
  // The handler gets the queues as one braced group in the order index, timer, counting. Keep that
  // order when changing it, as it is positional.
  return conf_ops::queue_depths_raw_processing(std::move(request), *args.credentials,
                                               {*args.index_tasks, *args.timer_tasks, *args.counting_tasks});
}

// The snapshot-set commands, with the process-wide governance and the snapshot and structure file paths.
template <asio::awaitable<std::string> (*Handler)(RawRequest, credentials::SharedCredentials&,
                                                  conf_ops::SnapshotSetHandles)>
asio::awaitable<std::string> snapshot_set(RawRequest request, const ServerArgsMainArgs& args, flags::Flags&) {
  // These commands receive the in-memory registry, data root and structure path and nothing of the
  // persistent side, unlike the `administration` commands, which get the structure paths of both.
  return Handler(std::move(request), *args.credentials,
                 conf_ops::SnapshotSetHandles{*args.configuration, *args.root_inmemory_system, *args.root_inmemory,
                                              governance::state::GOVERNANCE(),
                                              static_values_global::DEFAULT_FILEPATH_SYSTEM_STRUCTURE_INMEM(),
                                              static_values_global::DEFAULT_FILEPATH_SNAPSHOT_DATA()});
}

// The semantic administration commands, with the installed semantic state and the shared handles.
template <asio::awaitable<std::string> (*Handler)(RawRequest, semantic::raw_ops::SemanticCommandHandles)>
asio::awaitable<std::string> semantic_command(RawRequest request, const ServerArgsMainArgs& args, flags::Flags&) {
  // The semantic state and the vector trees are looked up per command, so a command sees what is
  // installed when it is called. The trees are derived from the same persistent root that goes
  // into DataRoots, which keeps the two handles on the same data.
  return Handler(std::move(request),
                 semantic::raw_ops::SemanticCommandHandles{
                     semantic::state::semantic_state(), args.credentials, governance::state::GOVERNANCE(),
                     semantic::records::DataRoots{args.root_inmemory, args.root_persistent}, args.root_inmemory_system,
                     args.root_persistent_system, semantic::raw_ops::persistent_vector_trees(args.root_persistent),
                     static_values_global::DEFAULT_FILEPATH_SEMANTIC_CONFIGS()});
}

using server::requests::store::StoreRequest;

// The read commands need no flags.
template <asio::awaitable<std::string> (*Handler)(const StoreRequest&, const ServerArgsMainArgs&)>
asio::awaitable<std::string> read(const StoreRequest& request, const ServerArgsMainArgs& args, flags::Flags&) {
  // The request is passed by reference here, not moved as in the administrative adapters, so the
  // caller has to keep it and the arguments alive until the awaitable has finished.
  return Handler(request, args);
}

// The planner reads the in-memory index through its searches; the handler's frame owns them.
template <asio::awaitable<std::string> (*Handler)(const StoreRequest&, const ServerArgsMainArgs&,
                                                  const crud::lookup::IndexSearches&)>
asio::awaitable<std::string> lookup(const StoreRequest& request, const ServerArgsMainArgs& args, flags::Flags&) {
  // This has to be a coroutine. An asio awaitable does not start until it is awaited, so a plain
  // function returning `Handler(request, args, index)` would destroy `index` before the handler
  // first read it. With co_await, `index` lives in this frame until the handler is done.
  crud::lookup::IndexInmemorySearches index(*args.index_inmemory);
  co_return co_await Handler(request, args, index);
}

// Serves three words: hybrid_search, keyword_search and semantic_search. The word is not passed
// separately, so the handler has nothing but the request itself to tell them apart by.
asio::awaitable<std::string> semantic_search(const StoreRequest& request, const ServerArgsMainArgs& args,
                                             flags::Flags&) {
  // Kept in this coroutine's frame for the same reason as in `lookup`: the search uses it while
  // suspended and resumed.
  crud::lookup::IndexInmemorySearches index(*args.index_inmemory);
  co_return co_await semantic::search::semantic_search(
      request, {semantic::state::semantic_state(), *args.root_inmemory, *args.root_persistent, index});
}
asio::awaitable<std::string> semantic_upsert_vectors(const StoreRequest& request, const ServerArgsMainArgs& args,
                                                     flags::Flags&) {
  // Writing vectors takes the two data roots and no index searches. The roots are handed over as
  // the handles themselves, while the search above dereferences them.
  return semantic::vectors::upsert_vectors(request, semantic::state::semantic_state(),
                                           {args.root_inmemory, args.root_persistent});
}

// Data words whose command bodies are not part of the server yet carry no handler.
constexpr std::array<DataCommand, 20> kDataCommands{{
    {"get_len", false, &read<crud::read::get_len>},
    {"get_keys", false, &read<crud::read::get_keys>},
    {"get_bulk", true, &read<crud::read::get_bulk>},
    {"get_value", false, &read<crud::read::get_value>},
    {"delete_key", false, &crud::deletion::delete_key},
    {"lookup_keys", false, &lookup<crud::lookup::search_keys>},
    {"update_bulk", true, &crud::write::update_bulk},
    {"insert_bulk", true, &crud::write::insert_bulk},
    {"delete_bulk", true, &crud::deletion::delete_bulk},
    {"insert_value", false, &crud::write::insert_value},
    {"update_value", false, &crud::write::update_value},
    {"lookup_values", true, &lookup<crud::lookup::search_values>},
    {"hybrid_search", false, &semantic_search},
    {"keyword_search", false, &semantic_search},
    {"semantic_search", false, &semantic_search},
    {"insert_custom_key", false, &crud::write::insert_custom_key},
    {"insert_custom_key_value", false, &crud::write::insert_custom_key_value},
    {"list_all_depending_keys", false, &read<crud::read::list_all_depending_keys>},
    {"semantic_upsert_vectors", false, &semantic_upsert_vectors},
    {"list_all_schemas_in_keyspace", false, &read<crud::read::list_schemas_in_keyspace>},
}};

// A new row goes among the words of its own length and the array size goes up with it, since one
// initialiser too many does not compile. Rows of equal length may stand in any order.
// create-superowner is the one row that sets the third field; the others leave it at its default.
constexpr std::array<RawCommand, 54> kRawCommands{{
    {"setup", &with_credentials<conf_ops::change_host_port_raw_processing>},
    {"grant-to", &grant_to},
    {"tls-paths", &with_credentials<conf_ops::set_tls_params_raw_processing>},
    {"node-info", &node_info},
    {"disable-tls", &with_credentials<conf_ops::disable_tls_raw_processing>},
    {"revoke-from", &with_credentials<cred_ops::revoke_permission_from_raw_processing>},
    {"list-owners", &with_credentials<cred_ops::list_owners_raw_processing>},
    {"policy-view", &with_credentials<governance_ops::view>},
    {"policy-deny", &with_modes<governance_ops::mutate, true, true>},
    {"policy-plan", &with_credentials<governance_ops::plan_manifest>},
    {"queue-depths", &queue_depths},
    {"remove-store", &administration<root_ops::remove_store_raw_processing>},
    {"create-store", &administration<root_ops::create_store_raw_processing>},
    {"create-owner", &with_credentials<cred_ops::setup_owner_credentials_raw_processing>},
    {"remove-owner", &with_credentials<cred_ops::remove_owner_raw_processing>},
    {"policy-grant", &with_modes<governance_ops::mutate, true, false>},
    {"policy-apply", &with_credentials<governance_ops::apply_manifest>},
    {"init-self-tls", &with_credentials<conf_ops::init_self_tls_raw_processing>},
    {"reset-permits", &reset_permits},
    {"snapshot-rate", &with_configuration<conf_ops::set_snapshot_rate>},
    {"policy-revoke", &with_modes<governance_ops::mutate, false, false>},
    {"policy-export", &with_credentials<governance_ops::export_manifest>},
    {"enable-reports", &with_flag<conf_ops::manage_logging_raw_processing, true>},
    {"allow-sharding", &sharding<conf_ops::allow_sharding_raw_processing>},
    {"enforce-schema", &administration<root_ops::enforce_schema_raw_processing>},
    {"policy-history", &with_credentials<governance_ops::history>},
    {"policy-explain", &with_credentials<governance_ops::explain>},
    {"set-prod-secret", &with_credentials<conf_ops::set_prod_secret_raw_processing>},
    {"default-permits", &with_credentials<conf_ops::set_default_permits_raw_processing>},
    {"disable-reports", &with_flag<conf_ops::manage_logging_raw_processing, false>},
    {"create-keyspace", &administration<root_ops::create_keyspace_raw_processing>},
    {"remove-keyspace", &administration<root_ops::remove_keyspace_raw_processing>},
    {"policy-validate", &with_credentials<governance_ops::validate_manifest>},
    {"expiration-check", &with_configuration<conf_ops::change_expiration_raw_processing>},
    {"restrict-sharding", &sharding<conf_ops::restrict_sharding_raw_processing>},
    {"create-superowner", &with_credentials<cred_ops::setup_superowner_credentials_raw_processing>, true},
    {"get-semantic-status", &semantic_command<semantic::raw_ops::semantic_status_raw_processing>},
    {"allow-subscriptions", &with_flag<conf_ops::manage_subscription_raw_processing, true>},
    {"policy-remove-denial", &with_modes<governance_ops::mutate, false, true>},
    {"policy-preview-grant", &with_modes<governance_ops::preview_mutation, true, false>},
    {"enable-wait-for-index", &with_flag<conf_ops::set_wait_for_index_raw_processing, true>},
    {"policy-preview-revoke", &with_modes<governance_ops::preview_mutation, false, false>},
    {"enable-semantic-search", &semantic_command<semantic::raw_ops::enable_semantic_search_raw_processing>},
    {"disable-wait-for-index", &with_flag<conf_ops::set_wait_for_index_raw_processing, false>},
    {"restrict-subscriptions", &with_flag<conf_ops::manage_subscription_raw_processing, false>},
    {"remove-enforced-schema", &administration<root_ops::remove_enforced_schema_raw_processing>},
    {"disable-semantic-search", &semantic_command<semantic::raw_ops::disable_semantic_search_raw_processing>},
    {"reembed-semantic-search", &semantic_command<semantic::raw_ops::reembed_semantic_search_raw_processing>},
    {"get-structure-available", &administration<root_ops::get_structure_available_raw_processing>},
    {"whitelist-sharding-nodes", &sharding<conf_ops::whitelist_sharding_nodes_raw_processing>},
    {"update-cache-compression", &administration<root_ops::update_cache_and_compression_raw_processing>},
    {"do-snapshots-for-keyspace", &snapshot_set<conf_ops::do_snapshots_raw_processing>},
    {"stop-snapshots-for-keyspace", &snapshot_set<conf_ops::stop_snapshots_raw_processing>},
    {"clean-snapshots-for-keyspace", &snapshot_set<conf_ops::clean_snapshots_raw_processing>},
}};

// std::is_sorted accepts neighbours of equal length, so this checks a non-descending order and
// says nothing about duplicates: of two rows with the same word, `find` would return the first.
template <typename Row, std::size_t N>
constexpr bool ordered_by_length(const std::array<Row, N>& rows) {
  return std::is_sorted(rows.begin(), rows.end(),
                        [](const Row& a, const Row& b) { return a.word.size() < b.word.size(); });
}
// A row placed out of order stops the build here. Without this check the binary search could step
// over such a row and report a known word as unknown.
static_assert(ordered_by_length(kDataCommands) && ordered_by_length(kRawCommands));

// The rows of the word's length (found by binary search), then their bytes.
template <typename Row, std::size_t N>
const Row* find(const std::array<Row, N>& rows, std::string_view word) {
  // Lands on the first row whose word is not shorter. For "get_bulk" (8 characters) that is
  // "get_keys", the first of the two 8-character data words.
  auto row = std::lower_bound(rows.begin(), rows.end(), word.size(),
                              [](const Row& candidate, std::size_t length) { return candidate.word.size() < length; });
  // The end test must come first: a word longer than the longest row puts `row` at the end, where
  // it must not be dereferenced. If no row has the word's length, as with an empty word, the loop
  // body does not run.
  for (; row != rows.end() && row->word.size() == word.size(); ++row) {
    // The comparison is byte for byte, so case counts. Continuing the example, "get_keys" differs,
    // the next row "get_bulk" matches, and the address returned points into the table itself.
    if (row->word == word) return &*row;
  }
  return nullptr;
}

}  // namespace

// The spans view constant arrays with static storage, so they stay valid for the life of the
// process and can be read from several threads without a lock.
std::span<const DataCommand> data_commands() { return kDataCommands; }
std::span<const RawCommand> raw_commands() { return kRawCommands; }

// Null means the word is not a data command. The two tables are searched separately, so an
// administrative word such as "setup" gives null here, and the caller must choose the function
// that fits the kind of request.
const DataCommand* find_data_command(std::string_view word) { return find(kDataCommands, word); }
// The row belongs to the table: callers must not free it and may keep the pointer. Null stands for
// an unknown word and has to be tested before the handler is used.
const RawCommand* find_raw_command(std::string_view word) { return find(kRawCommands, word); }

}  // namespace kestrova::main_server::processing
