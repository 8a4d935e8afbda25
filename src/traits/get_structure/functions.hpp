// GetStructure: the listing of one structure registry's map (store -> keyspace -> record) as a caller may
// see it: every store, and of each store the keyspaces the caller may read, each with its per-volume usage
// and, for persistent keyspaces, its per-volume key counts. Reads only; any task may call it at any time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "src/credentials/shared.hpp"
#include "src/governance/state/structure.hpp"
#include "src/traits/keyspace_record/structure.hpp"

namespace kestrova::traits::get_structure {

struct KeyspaceListing {
  std::map<std::uint32_t, std::uint64_t> volumes;       // the current volume with its live count
  std::map<std::uint32_t, std::uint64_t> index_counts;  // keys per volume; empty for in-memory keyspaces
};
using StoreListing = std::map<std::string, KeyspaceListing>;
using StructureListing = std::map<std::string, StoreListing>;

// A keyspace is listed when the caller's credentials may read it or governance records the caller's
// principal as its owner (for `command`). Stores are listed, also with no visible keyspace, unless
// `filter` names another. The credentials are held shared for the whole listing.
asio::awaitable<StructureListing> get_structure(traits::keyspace_record::StructureMap& map,
                                                credentials::SharedCredentials& credentials,
                                                std::optional<std::string> filter, std::string username,
                                                std::string password, std::string command,
                                                governance::state::GovernanceHandle governance);

}  // namespace kestrova::traits::get_structure
