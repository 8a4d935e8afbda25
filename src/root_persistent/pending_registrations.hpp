// PendingRegistrations: the volumes of persistent keyspaces whose global-key registrations wait in the
// index write-ahead log, as its replay at start-up finds them. A plain value type.
#pragma once

#include <compare>
#include <cstdint>
#include <set>
#include <string>

namespace kestrova::root_persistent {

struct VolumeName {
  std::string store;
  std::string keyspace;
  std::uint32_t volume = 0;
  auto operator<=>(const VolumeName&) const = default;
};

using PendingRegistrations = std::set<VolumeName>;

}  // namespace kestrova::root_persistent
