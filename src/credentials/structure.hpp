// Credentials: every account of the server (the superowner and the owners with their rights), its compact
// JSON form (the plaintext of the credentials file) and the access checks that every data request and
// subscription passes. The server shares one instance behind an async read/write lock (see shared.hpp):
// the checks are const and run under the read lock or on a published copy; every change runs under the
// write lock.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "src/credentials/nested_structures.hpp"

namespace kestrova::credentials {

enum class PermissionDirection { Grant, Revoke };

// One owner as "list-owners" shows it: never the password.
struct ListedOwner {
  std::string username;
  std::vector<std::string> all;                         // read_write_all_in_store
  std::map<std::string, std::vector<std::string>> read;  // sorted by store name
  std::map<std::string, std::vector<std::string>> write;
};

// Whether a data command word reads or writes; `None` for every other word, administrative ones included.
enum class CommandClass { None, Read, Write };
CommandClass classify_command(std::string_view command);

class Credentials {
 public:
  Superowner superowner;
  OwnersList owners;

  // True when the pair is the superowner's (any command), or an owner's whose rights cover the command
  // word on the store and keyspace. Allocates nothing.
  bool match_credentials(std::string_view username, std::string_view password, std::string_view store,
                         std::string_view keyspace, std::string_view command) const;
  // True when the pair belongs to the superowner or to any owner.
  bool match_username_password(std::string_view username, std::string_view password) const;
  bool is_superowner(std::string_view username, std::string_view password) const {
    return superowner.matches(username, password);
  }

  // The first owner with exactly this user name.
  const Owner* find_owner(std::string_view username) const;
  Owner* find_owner(std::string_view username);
  std::vector<std::string> owner_names() const;
  std::vector<ListedOwner> list_owners() const;

  // The rule that edits one owner's rights; `permission` is already trimmed and lowercased ("all", "read"
  // or "write", anything else is InvalidCommand and leaves the owner unchanged).
  static Result<void> apply_permission_change(Owner& owner, const std::string& store,
                                              const std::optional<std::vector<std::string>>& keyspaces,
                                              std::string_view permission, PermissionDirection direction);

  // Compact JSON, keys in field order; stores and names in their containers' order.
  std::expected<std::string, std::string> to_json_text() const;
  // Strict reader: every key required, no key twice in one object, exact JSON types; unknown keys are
  // skipped and a name repeated in one array is kept once. Fails with the JSON reader's message.
  static std::expected<Credentials, std::string> from_json_text(std::string_view text);

  bool operator==(const Credentials&) const = default;
};

}  // namespace kestrova::credentials
