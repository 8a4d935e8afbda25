// KeyspaceClass: one storage class of keyspaces, in memory or persistent, as the keyspace and schema
// administration commands see it: its registry and structure file, what stands behind a registered keyspace
// (records and indexes in memory, databases and directories on disk) and its enforced-schema table. A
// command is written once against this interface and takes the class its request names from
// `keyspace_class`, one choice per request. The two implementations hold no state; every call takes the
// command's handles, which must outlive it. Any number of tasks may call them at once; the ones that
// create or remove keyspaces are called under `structure_changes()`.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/protocol/requests.hpp"
#include "src/main_server/connection/raw_request_ops.hpp"
#include "src/raw_operations/root_ops/admission.hpp"
#include "src/raw_operations/root_ops/handles.hpp"
#include "src/raw_operations/root_ops/names.hpp"
#include "src/raw_operations/root_ops/removal.hpp"

namespace kestrova::raw_operations::root_ops {

using main_server::connection::StoreKeyspaceInfo;
using KeyspaceRemoval = Removal<system_structure::inmemory_structure::RemovedInmemoryKeyspace,
                                system_structure::persistent_structure::RemovedPersistentKeyspace>;

class KeyspaceClass {
 public:
  virtual ~KeyspaceClass() = default;

  // "in-memory" or "persistent", as replies name the class.
  std::string_view name() const { return name_; }
  // The type governance records a keyspace of this class under, unless it is distributed.
  KeyspaceType keyspace_type() const { return type_; }
  // The class's registry of stores and keyspaces.
  virtual const traits::keyspace_record::StructureMap& registered(const AdministrationHandles& handles) const = 0;
  virtual traits::enforced_schemas::RootEnforcedSchemas& enforced_schemas(const AdministrationHandles& handles) const = 0;
  // Saves the class's structure file.
  virtual asio::awaitable<Result<void>> save_structure(const AdministrationHandles& handles) const = 0;

  // "Invalid store identifier" / "Invalid keyspace identifier" with the first rule the names break.
  Result<void> validate_names(const StoreKeyspaceInfo& info) const {
    if (auto valid = validate_store_name(info.store); !valid) return valid;
    return validate_keyspace_name(info.keyspace, max_keyspace_name_bytes_);
  }

  // Registers the keyspace and sets up what stands behind it; on failure nothing of it stays registered.
  // `request` carries the class's own creation settings.
  virtual asio::awaitable<Result<void>> create_keyspace(const AdministrationHandles& handles,
                                                        const protocol::RawRequest& request,
                                                        const StoreKeyspaceInfo& info) const = 0;
  // The removal's steps that can be undone, recorded in `removal`; the reply that ends the command when one
  // fails, with every step before it undone.
  virtual asio::awaitable<std::optional<std::string>> take_keyspace(KeyspaceRemoval& removal,
                                                                    const StoreKeyspaceInfo& info) const = 0;
  // The removal's steps that cannot fail or be undone, once every step of `take_keyspace` stands.
  virtual asio::awaitable<void> drop_keyspace(KeyspaceRemoval& removal, const StoreKeyspaceInfo& info) const = 0;

  // "Store {} not found" / "Keyspace {} not found" when the keyspace's schema index is missing, "Some keys
  // belonging to the schema detected" when records are filed under `schema`. `must_exist` false lets a
  // missing in-memory store or keyspace through (a removal looks only for filed records there).
  virtual asio::awaitable<Result<void>> check_no_records(const AdministrationHandles& handles,
                                                         const StoreKeyspaceInfo& info, const std::string& schema,
                                                         bool must_exist) const = 0;

  // The class of the other storage class, whose names a new keyspace must not take.
  virtual const KeyspaceClass& other() const = 0;

 protected:
  // `max_keyspace_name_bytes`: the longest keyspace name the class can hold.
  KeyspaceClass(std::string_view name, KeyspaceType type, std::size_t max_keyspace_name_bytes)
      : name_(name), type_(type), max_keyspace_name_bytes_(max_keyspace_name_bytes) {}

 private:
  std::string_view name_;
  KeyspaceType type_;
  std::size_t max_keyspace_name_bytes_;
};

const KeyspaceClass& inmemory_class();
const KeyspaceClass& persistent_class();
// The class the request's persistent flag names; the flag must have been read.
inline const KeyspaceClass& keyspace_class(const StoreKeyspaceInfo& info) {
  return *info.persistent ? persistent_class() : inmemory_class();
}

}  // namespace kestrova::raw_operations::root_ops
