// "get-structure-available": the stores and the keyspaces the caller may read in both registries, with
// their volumes and index counts, and the snapshot state of the visible in-memory keyspaces.
#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova_external_utils/protocol/responses.hpp"
#include "src/raw_operations/root_ops/admission.hpp"
#include "src/raw_operations/root_ops/functions.hpp"
#include "src/raw_operations/root_ops/replies.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"
#include "src/traits/get_structure/functions.hpp"

namespace kestrova::raw_operations::root_ops {
namespace {

using traits::get_structure::StoreListing;
using traits::get_structure::StructureListing;

// JSON object keys are strings, so volume numbers are written in decimal: {3: 10} becomes {"3":
// 10}. Starting from an object makes an empty map read {} and not null.
nlohmann::json counts(const std::map<std::uint32_t, std::uint64_t>& by_volume) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [volume, count] : by_volume) object[std::to_string(volume)] = count;
  return object;
}

// A null `listing` stands for a store absent from that registry and gives {}, so callers need no
// separate case for it.
nlohmann::json keyspaces(const StoreListing* listing) {
  nlohmann::json object = nlohmann::json::object();
  if (listing == nullptr) return object;
  for (const auto& [keyspace, entry] : *listing) {
    object[keyspace] = {{"index_counts", counts(entry.index_counts)}, {"volumes", counts(entry.volumes)}};
  }
  return object;
}

// The result points into `listing`, so it is valid only while that map lives and keeps the entry;
// null when the store is not there.
const StoreListing* find_store(const StructureListing& listing, const std::string& store) {
  const auto found = listing.find(store);
  return found == listing.end() ? nullptr : &found->second;
}

// The visible in-memory keyspaces of each listed store that are snapshotted, by name.
nlohmann::json snapshot_map(system_structure::inmemory_structure::SystemStructureInmemory& registry,
                            const StructureListing& inmemory) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [store, visible] : inmemory) {
    // The lambda returns its list by value, so the filtering and sorting below leave the
    // registry's set untouched. The result is empty when the registry has no set for this store.
    auto elements = registry.snapshot.with(store, [&](const auto& set) { return set->snapshot(); });
    if (!elements) continue;
    // The registry's set is not limited to what this caller may read; names missing from the
    // caller's listing are dropped here so that the reply does not reveal them.
    std::erase_if(*elements, [&](const auto& element) { return !visible.contains(element.first); });
    if (elements->empty()) continue;
    // Pairs compare by keyspace name first, so the reply's order does not depend on the order in
    // which the set yields them.
    std::ranges::sort(*elements);
    nlohmann::json pairs = nlohmann::json::array();
    for (const auto& [keyspace, changed] : *elements) pairs.push_back(nlohmann::json::array({keyspace, changed}));
    object[store] = std::move(pairs);
  }
  return object;
}

}  // namespace

asio::awaitable<std::string> get_structure_available_raw_processing(protocol::RawRequest request,
                                                                    AdministrationHandles handles) {
  auto caller = read_caller(request);
  if (!caller) co_return failure(caller.error());
  std::optional<std::string> filter;
  // Only the second token is checked: "store" followed by s1 limits the listing to s1, while
  // "store" with nothing after it sets no filter.
  if (request.raw.size() > 2 && request.raw[1] == "store") filter = request.raw[2];
  auto admitted = co_await admit_account(*caller, *handles.server.credentials);
  if (!admitted) co_return failure(admitted.error());

  const std::string command = request.raw.front();
  auto& inmemory_registry = *handles.server.root_inmemory_system;
  auto& persistent_registry = *handles.server.root_persistent_system;
  // Both listings are made with the same filter and caller, so they differ only by registry; a
  // store may turn up in either one alone.
  auto inmemory = co_await traits::get_structure::get_structure(inmemory_registry.root_inmemory_current,
                                                                *handles.server.credentials, filter, caller->username,
                                                                caller->password, command, handles.governance);
  auto persistent = co_await traits::get_structure::get_structure(persistent_registry.root_persistent_current,
                                                                  *handles.server.credentials, filter, caller->username,
                                                                  caller->password, command, handles.governance);

  nlohmann::json structure = nlohmann::json::object();
  // With a and b in memory and b and c persistent, this loop writes a with an empty persistent
  // side and b with both sides; the next loop skips b and adds c.
  for (const auto& [store, listing] : inmemory) {
    structure[store] = {{"inmemory", keyspaces(&listing)}, {"persistent", keyspaces(find_store(persistent, store))}};
  }
  for (const auto& [store, listing] : persistent) {
    if (!structure.contains(store)) {
      structure[store] = {{"inmemory", nlohmann::json::object()}, {"persistent", keyspaces(&listing)}};
    }
  }
  // The snapshot part is built from the in-memory listing already narrowed to the filter and the
  // caller, so it names no store or keyspace outside that listing.
  nlohmann::json payload = {{"snapshot", snapshot_map(inmemory_registry, inmemory)},
                            {"structure", std::move(structure)}};
  co_return protocol::ServerResponse<nlohmann::json>::success(payload);
  // g++ 12 takes the coroutine frame's release here for a mismatch with its allocation (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

}  // namespace kestrova::raw_operations::root_ops
