/*
 * Enrols a keyspace for snapshots, withdraws it, or cleans its snapshots. Each handler passes the
 * snapshot gate and takes the store and keyspace from the request. Enrolment also needs a snapshot
 * rate other than 0 and names that are fit for directories. Starting and stopping change the
 * structure in memory first and save it afterwards; cleaning does neither and hands the names on
 * to clean_snapshots.
 */
#include "src/raw_operations/conf_ops/snapshot_set.hpp"

#include "kestrova_external_utils/functions/identifier.hpp"
#include "src/main_server/connection/raw_request_ops.hpp"
#include "src/raw_operations/conf_ops/gate.hpp"
#include "src/raw_operations/conf_ops/replies.hpp"
#include "src/root_inmemory/implementations/snapshot_impl.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"

namespace kestrova::raw_operations::conf_ops {
namespace {

using main_server::connection::StoreKeyspaceInfo;

// The snapshot gate, then the store and keyspace words.
asio::awaitable<Result<StoreKeyspaceInfo>> admitted_names(const protocol::RawRequest& request,
                                                          credentials::SharedCredentials& credentials,
                                                          const SnapshotSetHandles& handles) {
  if (auto gate = co_await snapshot_authorized(request, credentials, handles.governance); !gate) {
    co_return std::unexpected(std::move(gate.error()));
  }
  // The names are parsed here even though the gate may have read them, because the gate returns
  // none and admits the superowner without looking at them. Missing names become this result's
  // error, so callers have one result to test for both steps.
  co_return main_server::connection::get_store_keyspace_info(request, false, false);
}

asio::awaitable<bool> snapshots_off(configuration::SharedConfiguration& configuration) {
  // The guard ends with this coroutine and only a bool leaves it, so the read lock is not still
  // held when the caller passes the same configuration to the save.
  auto config = co_await configuration.read();
  co_return config->snapshot_rate == 0;
}

// Snapshot files live in a directory named after the store and the keyspace.
Result<void> usable_as_directory_names(const StoreKeyspaceInfo& names) {
  // The store is tested first, so when both names are unusable the error is the one for the store.
  if (auto valid = functions::validate_identifier(names.store, "store", functions::kMaxIdentifierBytes); !valid) {
    return valid;
  }
  return functions::validate_identifier(names.keyspace, "keyspace", functions::kMaxIdentifierBytes);
}

}  // namespace

asio::awaitable<std::string> do_snapshots_raw_processing(protocol::RawRequest request,
                                                         credentials::SharedCredentials& credentials,
                                                         SnapshotSetHandles handles) {
  // Does not use admitted_names, because the rate is tested between the gate and the names. With a
  // rate of 0, a superowner's request without names is answered SnapshotRateNotSet, not with the
  // error for the names.
  if (auto gate = co_await snapshot_authorized(request, credentials, handles.governance); !gate) {
    co_return failure(gate.error());
  }
  const bool off = co_await snapshots_off(handles.configuration);
  if (off) co_return failure(CustomError(ErrorKind::SnapshotRateNotSet));
  auto names = main_server::connection::get_store_keyspace_info(request, false, false);
  if (!names) co_return failure(names.error());
  // Has to precede the enrolment, so that a name refused here never enters the structure or its
  // saved file.
  if (auto valid = usable_as_directory_names(*names); !valid) co_return failure(valid.error());
  // There is no test for an earlier enrolment: naming the same keyspace again goes on to the save
  // and gets the same answer.
  handles.structure.add_snapshot_keyspace(names->store, names->keyspace);
  // A failed save leaves the enrolment in memory: the snapshot loop writes the keyspace all the same.
  auto saved = co_await handles.structure.save_with_configured_flag(handles.configuration, handles.structure_path);
  co_return reply(saved, "Snapshots started for keyspace");
}

asio::awaitable<std::string> stop_snapshots_raw_processing(protocol::RawRequest request,
                                                           credentials::SharedCredentials& credentials,
                                                           SnapshotSetHandles handles) {
  auto names = co_await admitted_names(request, credentials, handles);
  if (!names) co_return failure(names.error());
  // False means that there was nothing to withdraw, and the handler returns without a save. The
  // names only serve as a lookup here, so they are not tested as directory names.
  if (!handles.structure.remove_snapshot_keyspace(names->store, names->keyspace)) {
    co_return failure(CustomError(ErrorKind::SnapshotNotEnabled));
  }
  // Nothing puts the keyspace back when the save fails: the reply is then the error, while the
  // removal stands in memory.
  auto saved = co_await handles.structure.save_with_configured_flag(handles.configuration, handles.structure_path);
  co_return reply(saved, "Snapshots stopped for keyspace");
}

asio::awaitable<std::string> clean_snapshots_raw_processing(protocol::RawRequest request,
                                                            credentials::SharedCredentials& credentials,
                                                            SnapshotSetHandles handles) {
  // Neither the snapshot rate nor the enrolment is asked for, so snapshots can also be cleaned
  // after they were stopped or while the rate is 0.
  auto names = co_await admitted_names(request, credentials, handles);
  if (!names) co_return failure(names.error());
  // The names are checked against the identifier rule before any path is made of them.
  auto cleaned = co_await root_inmemory::implementations::snapshot_impl::clean_snapshots(
      handles.root, handles.snapshot_directory, std::move(names->store), std::move(names->keyspace));
  co_return reply(cleaned, "Snapshots cleaned for keyspace");
}

}  // namespace kestrova::raw_operations::conf_ops
