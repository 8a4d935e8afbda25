// make_snapshot: saves the in-memory data at the configured snapshot rate. A pass writes the snapshot
// files of the keyspaces that changed since their last snapshot and, at the same time, rewrites the
// in-memory structure file; a failure of either is logged and the other still completes. The rate
// (seconds from the end of one pass to the start of the next; 0 turns snapshots off) is read again
// before every pass, under the configuration's read lock only while it is copied. While snapshots are
// off the loop looks at the rate again every 50 check periods. The wait after a pass is cut into
// 10-period slices; the task ends at the first slice boundary, or the end of the off-period sleep, after
// the running flag is cleared. A pass in progress always finishes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/configuration/shared.hpp"
#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/server/handles_fwd.hpp"

namespace kestrova::tasks::snapshotting {

// Writes, into the snapshot directory it is given, the snapshot files of the keyspaces the snapshot set
// marks as changed, and marks them clean.
using SaveSnapshots = std::function<asio::awaitable<Result<void>>(std::string directory)>;

struct SnapshotSettings {
  std::chrono::milliseconds check_rate{static_values_global::DEFAULT_CHECK_RATE};
  std::string structure_path = static_values_global::DEFAULT_FILEPATH_SYSTEM_STRUCTURE_INMEM();
};

asio::awaitable<void> make_snapshot(std::string directory,
                                    std::shared_ptr<configuration::SharedConfiguration> configuration,
                                    SaveSnapshots save_snapshots,
                                    std::shared_ptr<system_structure::inmemory_structure::SystemStructureInmemory>
                                        structure,
                                    std::shared_ptr<flags::Flags> flags, SnapshotSettings settings = {});

}  // namespace kestrova::tasks::snapshotting
