// "update-cache-compression": replaces the recorded cache size and compression switch of one persistent
// keyspace and saves the persistent structure file, so the next start opens the keyspace's databases with
// them. The engine fixes a database's compression mode when it creates the database and refuses to open it
// with the other mode, so the switch of a keyspace whose databases exist is never changed: recording it
// would keep the keyspace from opening at the next start.
#include "src/main_server/connection/raw_request_ops.hpp"
#include "src/raw_operations/root_ops/admission.hpp"
#include "src/raw_operations/root_ops/functions.hpp"
#include "src/raw_operations/root_ops/replies.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"

namespace kestrova::raw_operations::root_ops {

asio::awaitable<std::string> update_cache_and_compression_raw_processing(protocol::RawRequest request,
                                                                         AdministrationHandles handles) {
  auto caller = read_caller(request);
  if (!caller) co_return failure(caller.error());
  // Held until the reply is built, so account changes wait for a running update.
  auto admitted = co_await admit_superowner_holding(*caller, *handles.server.credentials);
  if (!admitted) co_return failure(admitted.error());
  auto names = main_server::connection::get_store_keyspace_info(request, false, false);
  if (!names) co_return failure(names.error());
  auto settings = main_server::connection::get_cache_and_compression(request);
  if (!settings) co_return failure(settings.error());

  auto& registry = *handles.server.root_persistent_system;
  {
    auto table = co_await registry.cache_compression.write();
    auto store = table->find(names->store);
    if (store == table->end()) co_return failure(CustomError::store_not_found(names->store));
    auto keyspace = store->second.find(names->keyspace);
    if (keyspace == store->second.end()) co_return failure(CustomError::keyspace_not_found(names->keyspace));
    auto& recorded = keyspace->second;
    if (recorded.cache_size == settings->cache_bytes && recorded.compression == settings->compression) {
      co_return failure("Cache and compression are already set to the provided values");
    }
    if (recorded.compression != settings->compression) {
      const bool exist = co_await handles.server.root_persistent->databases_exist(names->store, names->keyspace);
      if (exist) co_return failure("Compression cannot be changed for a keyspace whose databases already exist");
    }
    recorded = {settings->cache_bytes, settings->compression};
  }
  // The save waits for the table's read lock, so the write lock above is released first.
  auto saved = co_await registry.save_to_file(handles.persistent_structure_file);
  if (!saved) co_return failure(saved.error());
  co_return success("Cache/compression settings updated");
}

}  // namespace kestrova::raw_operations::root_ops
