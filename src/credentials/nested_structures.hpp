// The parts of the account record: the superowner, the owners and an owner's rights, with the rights tests
// and the two rights-map editors. Plain values: const members may be called from many threads at once;
// changing one needs the caller's exclusive access (the shared record's write lock).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestrova::credentials {

// Heterogeneous lookup, so that the checks on every request find names without allocating.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;
// Store name to the keyspace names of that store; the keyspace name "*" stands for every keyspace.
using RightsMap = std::unordered_map<std::string, NameSet, NameHash, std::equal_to<>>;

inline constexpr std::string_view kEveryKeyspace = "*";

// Byte-for-byte equality whose time does not depend on where two texts of equal length first differ.
bool secrets_equal(std::string_view a, std::string_view b);

struct Superowner {
  std::string username;
  std::string password;

  // No superowner is the empty user name with the empty password.
  bool exists() const { return !username.empty() || !password.empty(); }
  // True only when a superowner exists and both texts equal its own.
  bool matches(std::string_view username, std::string_view password) const;

  bool operator==(const Superowner&) const = default;
};

struct Owner {
  std::string username;
  std::string password;
  RightsMap read;
  RightsMap write;
  NameSet read_write_all_in_store;  // stores on which the owner holds every right

  bool can_read(std::string_view store, std::string_view keyspace) const;
  bool can_write(std::string_view store, std::string_view keyspace) const;
  // True when the map's set for the store holds "*" or the keyspace.
  static bool map_covers(const RightsMap& map, std::string_view store, std::string_view keyspace);

  // The map with every name added to the store's set (the set is created when missing).
  static RightsMap owner_add_item(RightsMap map, const std::string& store, const std::vector<std::string>& keyspaces);
  // The map with the listed names removed from the store's set, or without a list the whole store removed;
  // then every store whose set is empty is dropped, not only this one.
  static RightsMap owner_remove_item(RightsMap map, std::string_view store,
                                     const std::optional<std::vector<std::string>>& keyspaces);

  bool operator==(const Owner&) const = default;
};

struct OwnersList {
  std::vector<Owner> list;  // creation order; user names are unique

  bool operator==(const OwnersList&) const = default;
};

}  // namespace kestrova::credentials
