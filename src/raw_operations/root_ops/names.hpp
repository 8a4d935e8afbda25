// The naming rule of stores and keyspaces created by the administration commands: the identifier rule,
// plus the names whose directories would collide with others in the persistent data directory. Stores
// may not take the names of the data directory's system directories, and keyspaces may not end in the
// suffix that names a keyspace's index database directory. Both rules hold for either storage class, so a
// name never depends on the class it was first used in. Pure functions; callable from any thread.
#pragma once

#include <string_view>

#include "kestrova_external_utils/errors/custom_error.hpp"

namespace kestrova::raw_operations::root_ops {

// The directories that other parts of the server keep beside the store directories.
inline constexpr std::string_view kSystemDirectories[] = {"__index_wal__", "__embed_wal__", "__keyword_indexes__"};
// Appended to a keyspace's name to name its index database directory.
inline constexpr std::string_view kIndexDirectorySuffix = "__index__";

// "Invalid store identifier: {}" with the first rule broken.
Result<void> validate_store_name(std::string_view store);
// "Invalid keyspace identifier: {}" with the first rule broken.
Result<void> validate_keyspace_name(std::string_view keyspace);

}  // namespace kestrova::raw_operations::root_ops
