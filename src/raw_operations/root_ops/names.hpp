// The naming rule of stores and keyspaces created by the administration commands: the identifier rule,
// plus the names whose directories would collide with others in the persistent data directory. Stores
// may not take the names of the data directory's system directories, and keyspaces may not end in the
// suffix that names a keyspace's index database directory. Both rules hold for either storage class, so a
// name never depends on the class it was first used in. Pure functions; callable from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "kestrova_external_utils/errors/custom_error.hpp"

namespace kestrova::raw_operations::root_ops {

// "Invalid store identifier: {}" with the first rule broken.
Result<void> validate_store_name(std::string_view store);
// "Invalid keyspace identifier: {}" with the first rule broken; the name has at most `max_bytes` bytes,
// which is less for a persistent keyspace by the length of its index directory's suffix.
Result<void> validate_keyspace_name(std::string_view keyspace, std::size_t max_bytes);

}  // namespace kestrova::raw_operations::root_ops
