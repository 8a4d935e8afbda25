/*
 * Decides whether a login may run a data command on a keyspace, edits an owner's rights, and turns
 * the accounts into JSON text and back. A check goes from the login, superowner first, through the
 * class of the command word to the owner's whole-store set and then the map for reading or
 * writing. Edits build a changed copy of a rights map and assign it back to the owner. The JSON
 * writers and readers repeat the same key names by hand, so a field added to one side must be
 * added to the other.
 */
#include "src/credentials/structure.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <openssl/crypto.h>

#include "kestrova_external_utils/json/record.hpp"
#include "kestrova_external_utils/json/text_cursor.hpp"
#include "kestrova_external_utils/json/writer.hpp"

namespace kestrova::credentials {

bool secrets_equal(std::string_view a, std::string_view b) {
  // Only the length may show; CRYPTO_memcmp reads every byte whatever they hold.
  if (a.size() != b.size()) return false;
  // Two empty texts count as equal. They are answered before the call because an empty view may
  // hold a null data pointer.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool Superowner::matches(std::string_view user, std::string_view pass) const {
  // Tested first because secrets_equal would accept an empty login against empty fields.
  if (!exists()) return false;
  // Both comparisons run before their results are joined. In a single && expression, a wrong user
  // name would skip the password comparison, and the time taken would tell the two cases apart.
  const bool user_ok = secrets_equal(username, user);
  const bool pass_ok = secrets_equal(password, pass);
  return user_ok && pass_ok;
}

// A store that is not in the map gives no right. With {"s": {"a"}}, keyspace "a" of "s" is covered
// but "b" is not; with kEveryKeyspace in the set, both are.
bool Owner::map_covers(const RightsMap& map, std::string_view store, std::string_view keyspace) {
  const auto entry = map.find(store);
  if (entry == map.end()) return false;
  return entry->second.contains(kEveryKeyspace) || entry->second.contains(keyspace);
}

// The whole-store set gives reading and writing alike. Otherwise only the read map counts, so a
// write right alone does not allow reading.
bool Owner::can_read(std::string_view store, std::string_view keyspace) const {
  return read_write_all_in_store.contains(store) || map_covers(read, store, keyspace);
}

bool Owner::can_write(std::string_view store, std::string_view keyspace) const {
  return read_write_all_in_store.contains(store) || map_covers(write, store, keyspace);
}

// Works on its own copy of the map, so the caller must assign the result back. Names already
// present stay once, and an empty list still creates the store's entry, with a set that covers
// nothing.
RightsMap Owner::owner_add_item(RightsMap map, const std::string& store, const std::vector<std::string>& keyspaces) {
  auto& names = map[store];
  names.insert(keyspaces.begin(), keyspaces.end());
  return map;
}

// No list means the whole store goes; a list takes out just those names, ignoring ones that are
// not there. From {"s": {"a", "b"}}, removing ["a"] leaves {"s": {"b"}}, and removing both drops
// "s" itself.
RightsMap Owner::owner_remove_item(RightsMap map, std::string_view store,
                                   const std::optional<std::vector<std::string>>& keyspaces) {
  if (const auto entry = map.find(store); entry != map.end()) {
    if (!keyspaces) {
      map.erase(entry);
    } else {
      for (const auto& name : *keyspaces) entry->second.erase(name);
    }
  }
  // Runs over the whole map, so empty sets left under other stores by an earlier grant go as well.
  std::erase_if(map, [](const auto& item) { return item.second.empty(); });
  return map;
}

namespace {

// Grouped by length, so a lookup compares bytes only against words of the same length.
struct CommandWord {
  std::string_view word;
  CommandClass kind;
};
// A command word without a row here is classed as None, which match_credentials refuses to every
// owner, so a new data command needs its row. Spelling counts exactly, including case and the
// hyphens in "get-structure-available".
constexpr std::array kCommandWords = {
    CommandWord{"get_len", CommandClass::Read},
    CommandWord{"get_keys", CommandClass::Read},
    CommandWord{"get_bulk", CommandClass::Read},
    CommandWord{"get_value", CommandClass::Read},
    CommandWord{"subscribe", CommandClass::Read},
    CommandWord{"delete_key", CommandClass::Write},
    CommandWord{"lookup_keys", CommandClass::Read},
    CommandWord{"insert_bulk", CommandClass::Write},
    CommandWord{"delete_bulk", CommandClass::Write},
    CommandWord{"update_bulk", CommandClass::Write},
    CommandWord{"insert_value", CommandClass::Write},
    CommandWord{"update_value", CommandClass::Write},
    CommandWord{"lookup_values", CommandClass::Read},
    CommandWord{"hybrid_search", CommandClass::Read},
    CommandWord{"keyword_search", CommandClass::Read},
    CommandWord{"semantic_search", CommandClass::Read},
    CommandWord{"insert_custom_key", CommandClass::Write},
    CommandWord{"list_all_depending_keys", CommandClass::Read},
    CommandWord{"get-structure-available", CommandClass::Read},
    CommandWord{"insert_custom_key_value", CommandClass::Write},
    CommandWord{"semantic_upsert_vectors", CommandClass::Write},
    CommandWord{"list_all_schemas_in_keyspace", CommandClass::Read},
};

}  // namespace

// The scan never stops early at a longer word, so a row out of length order would still be found.
CommandClass classify_command(std::string_view command) {
  for (const auto& entry : kCommandWords) {
    if (entry.word.size() == command.size() && entry.word == command) return entry.kind;
  }
  return CommandClass::None;
}

// Returns null when no owner has the name. The pointer leads into owners.list, so it must not be
// kept across a change that removes owners or moves the list's storage.
const Owner* Credentials::find_owner(std::string_view username) const {
  const auto it = std::ranges::find_if(owners.list, [&](const Owner& owner) { return owner.username == username; });
  return it == owners.list.end() ? nullptr : &*it;
}

Owner* Credentials::find_owner(std::string_view username) {
  // The cast only takes off the const that as_const put on, since this object is not const here;
  // the search itself stays in one place.
  return const_cast<Owner*>(std::as_const(*this).find_owner(username));
}

// The superowner passes before the command word is even looked at. An owner needs the right
// password first, then the right for the word's class: with only read {"s": {"a"}}, "get_value" on
// "s" and "a" passes and "update_value" fails.
bool Credentials::match_credentials(std::string_view username, std::string_view password, std::string_view store,
                                    std::string_view keyspace, std::string_view command) const {
  if (superowner.matches(username, password)) return true;
  const Owner* owner = find_owner(username);
  if (owner == nullptr || !secrets_equal(owner->password, password)) return false;
  switch (classify_command(command)) {
    case CommandClass::Read: return owner->can_read(store, keyspace);
    case CommandClass::Write: return owner->can_write(store, keyspace);
    case CommandClass::None: return false;
  }
  // Each named class has returned above; a value outside the enum's names would end here and be
  // refused.
  return false;
}

bool Credentials::match_username_password(std::string_view username, std::string_view password) const {
  if (superowner.matches(username, password)) return true;
  // A matching name with a wrong password does not end the search; later owners are still tried.
  return std::ranges::any_of(owners.list, [&](const Owner& owner) {
    return owner.username == username && secrets_equal(owner.password, password);
  });
}

std::vector<std::string> Credentials::owner_names() const {
  std::vector<std::string> names;
  names.reserve(owners.list.size());
  for (const auto& owner : owners.list) names.push_back(owner.username);
  return names;
}

std::vector<ListedOwner> Credentials::list_owners() const {
  const auto to_list = [](const NameSet& names) { return std::vector<std::string>(names.begin(), names.end()); };
  std::vector<ListedOwner> listed;
  listed.reserve(owners.list.size());
  for (const auto& owner : owners.list) {
    // Filled by position, so the order must follow ListedOwner's fields. The two empty maps are
    // read and then write, which share a type, so the compiler would not notice a swap.
    ListedOwner entry{owner.username, to_list(owner.read_write_all_in_store), {}, {}};
    for (const auto& [store, names] : owner.read) entry.read.emplace(store, to_list(names));
    for (const auto& [store, names] : owner.write) entry.write.emplace(store, to_list(names));
    listed.push_back(std::move(entry));
  }
  return listed;
}

// What a missing keyspace list means depends on the permission. Granting "read" or "write" then
// stores kEveryKeyspace under the store, while granting "all" puts the store in
// read_write_all_in_store and leaves both maps alone.
Result<void> Credentials::apply_permission_change(Owner& owner, const std::string& store,
                                                  const std::optional<std::vector<std::string>>& keyspaces,
                                                  std::string_view permission, PermissionDirection direction) {
  const bool grant = direction == PermissionDirection::Grant;
  const std::vector<std::string> whole_store{std::string(kEveryKeyspace)};
  // Refers to the caller's list or to whole_store without copying, so whole_store must live as
  // long as this reference.
  const auto& added = keyspaces ? *keyspaces : whole_store;
  if (permission == "read" || permission == "write") {
    RightsMap& map = permission == "read" ? owner.read : owner.write;
    // Revoking passes the optional itself, not `added`: without a list the store's entry must go
    // entirely, whereas `added` would take out just kEveryKeyspace and leave names granted singly.
    map = grant ? Owner::owner_add_item(map, store, added) : Owner::owner_remove_item(map, store, keyspaces);
    return {};
  }
  if (permission != "all") return std::unexpected(CustomError(ErrorKind::InvalidCommand));
  if (grant) {
    if (keyspaces) {
      owner.read = Owner::owner_add_item(owner.read, store, *keyspaces);
      owner.write = Owner::owner_add_item(owner.write, store, *keyspaces);
    } else {
      owner.read_write_all_in_store.insert(store);
    }
    return {};
  }
  owner.read = Owner::owner_remove_item(owner.read, store, keyspaces);
  owner.write = Owner::owner_remove_item(owner.write, store, keyspaces);
  // Revoking named keyspaces leaves the whole-store right in place; it goes only when the store is
  // revoked without a list.
  if (!keyspaces) owner.read_write_all_in_store.erase(store);
  return {};
}

// ---- JSON form ----

namespace {

void write_key(std::string& out, std::string_view key) {
  json::write_string(out, key);
  out.push_back(':');
}

void write_names(std::string& out, const NameSet& names) {
  out.push_back('[');
  bool first = true;
  for (const auto& name : names) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, name);
  }
  out.push_back(']');
}

void write_rights(std::string& out, const RightsMap& map) {
  out.push_back('{');
  bool first = true;
  for (const auto& [store, names] : map) {
    if (!first) out.push_back(',');
    first = false;
    write_key(out, store);
    write_names(out, names);
  }
  out.push_back('}');
}

// The members every account opens with, superowner and owner alike.
void write_login(std::string& out, std::string_view username, std::string_view password) {
  write_key(out, "username");
  json::write_string(out, username);
  out.push_back(',');
  write_key(out, "password");
  json::write_string(out, password);
}

// These keys must match the names in read_owner's kFields, or text written here could not be read
// back.
void write_owner(std::string& out, const Owner& owner) {
  out.push_back('{');
  write_login(out, owner.username, owner.password);
  out.push_back(',');
  write_key(out, "read");
  write_rights(out, owner.read);
  out.push_back(',');
  write_key(out, "write");
  write_rights(out, owner.write);
  out.push_back(',');
  write_key(out, "read_write_all_in_store");
  write_names(out, owner.read_write_all_in_store);
  out.push_back('}');
}

using Cursor = json::TextCursor;

json::Status read_names(Cursor& cursor, NameSet& out) {
  return json::read_elements(cursor, [&]() -> json::Status {
    auto name = cursor.read_string();
    if (!name) return std::unexpected(std::move(name.error()));
    out.insert(std::move(*name));
    return {};
  });
}

// A store named twice in one map is refused, like any other key given twice.
json::Status read_rights(Cursor& cursor, RightsMap& out) {
  return json::read_entries(cursor, [&](std::string store) -> json::Status {
    if (out.contains(store)) return std::unexpected(cursor.error(json::duplicate_field_message(store)));
    // Indexing creates the entry, so it has to come after the duplicate test. A store with an
    // empty array therefore stays in the map with an empty set.
    return read_names(cursor, out[store]);
  });
}

json::Status read_superowner(Cursor& cursor, Superowner& out) {
  static constexpr json::Field kFields[] = {{"username"}, {"password"}};
  static constexpr json::RecordShape kShape{"struct Superowner", kFields};
  return json::read_record(cursor, kShape, [&](std::size_t field, Cursor& c) -> json::Status {
    return json::read_into(c, field == 0 ? out.username : out.password);
  });
}

json::Status read_owner(Cursor& cursor, Owner& out) {
  // The positions in this array are the case numbers below, so reordering the fields means
  // renumbering the switch; position 4 is the default case.
  static constexpr json::Field kFields[] = {
      {"username"}, {"password"}, {"read"}, {"write"}, {"read_write_all_in_store"}};
  static constexpr json::RecordShape kShape{"struct Owner", kFields};
  return json::read_record(cursor, kShape, [&](std::size_t field, Cursor& c) -> json::Status {
    switch (field) {
      case 0: return json::read_into(c, out.username);
      case 1: return json::read_into(c, out.password);
      case 2: return read_rights(c, out.read);
      case 3: return read_rights(c, out.write);
      default: return read_names(c, out.read_write_all_in_store);
    }
  });
}

json::Status read_owners(Cursor& cursor, OwnersList& out) {
  static constexpr json::Field kFields[] = {{"list"}};
  static constexpr json::RecordShape kShape{"struct OwnersList", kFields};
  return json::read_record(cursor, kShape, [&](std::size_t, Cursor& c) -> json::Status {
    // Each owner is filled in place at the end of the list. If one fails halfway it stays there,
    // but from_json_text then drops the whole record.
    return json::read_elements(c, [&] { return read_owner(c, out.list.emplace_back()); });
  });
}

}  // namespace

std::expected<std::string, std::string> Credentials::to_json_text() const {
  std::string out;
  // A first guess to save reallocations, not a limit: ten owners reserve 128 + 960 = 1088 bytes,
  // and longer text still grows the string.
  out.reserve(128 + 96 * owners.list.size());
  out.push_back('{');
  write_key(out, "superowner");
  out.push_back('{');
  write_login(out, superowner.username, superowner.password);
  out += "},";
  write_key(out, "owners");
  out.push_back('{');
  write_key(out, "list");
  out.push_back('[');
  for (std::size_t i = 0; i < owners.list.size(); ++i) {
    if (i != 0) out.push_back(',');
    write_owner(out, owners.list[i]);
  }
  // Closes the list array, the owners object and the outer object, in that order.
  out += "]}}";
  return out;
}

std::expected<Credentials, std::string> Credentials::from_json_text(std::string_view text) {
  static constexpr json::Field kFields[] = {{"superowner"}, {"owners"}};
  static constexpr json::RecordShape kShape{"struct Credentials", kFields};
  Credentials record;
  Cursor cursor(text);
  auto status = json::read_record(cursor, kShape, [&](std::size_t field, Cursor& c) -> json::Status {
    return field == 0 ? read_superowner(c, record.superowner) : read_owners(c, record.owners);
  });
  // finish() runs only after a good read, so it cannot replace an earlier error. The record is
  // returned only when both succeed, and callers never get a half-filled one.
  if (status) status = cursor.finish();
  if (!status) return std::unexpected(status.error().to_string());
  return record;
}

}  // namespace kestrova::credentials
