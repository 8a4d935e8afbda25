// Process entry of the Kestrova server: builds the runtime, installs the daily log, runs the start-up
// sequence to its end (the graceful shutdown), then stops the runtime and drains the log.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <tbb/global_control.h>

#include "kestrova_external_utils/functions/cpus.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/logging/file_log.hpp"
#include "src/semantic/state/startup.hpp"
#include "src/startup/functions.hpp"

// Read by jemalloc when the server is built with it (ignored otherwise). Without background threads an
// arena gives the pages of freed memory back to the system only when it next allocates, so what a burst of
// writes freed (request buffers, replaced values, the index's batches) stays resident for as long as that
// arena's threads are idle: a sixth of what filling a million records added. The default of four arenas
// per CPU spreads the long-lived pages of the engine's cache over dozens of arenas whose slabs the
// short-lived request data then leaves mostly empty; eight arenas (the thread caches take the contention)
// and freed pages handed back after one second instead of ten kept a million-record fill 20 % smaller.
extern "C" {
const char* malloc_conf = "background_thread:true,narenas:8,dirty_decay_ms:1000";
}

int main() {
  namespace g = kestrova::static_values_global;
  // The data-parallel pool counts the CPUs of the affinity mask but not a CPU quota.
  const tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism,
                                        kestrova::functions::available_cpus());
  const std::uint64_t workers = g::RUNTIMEWORKERS();
  // Built before the log, examined after it: a refused runtime is then reported in the log.
  auto runtime = kestrova::runtime::Runtime::create(workers, workers * g::DEFAULTSCALEFACTOR);

  auto log = kestrova::logging::FileLog::install(g::DEFAULT_FILEPATH_LOGS(), std::string(g::DEFAULT_FILE_NAME_LOGS));
  if (!log) {
    std::fprintf(stderr, "Cannot set up the log: %s\n", log.error().c_str());
    return 1;
  }
  if (!runtime) {
    LOG_INFO(kestrova::startup::kTarget, "{}", runtime.error());
    (*log)->drain();
    return 1;
  }

  (void)(*runtime)->block_on(kestrova::startup::startup_sequence());
  // Everything durable is closed by now. A model still loading would hold the runtime's shutdown for
  // seconds for an engine nobody will use, so the process then ends at once, without unwinding.
  if (kestrova::semantic::state::model_loads_in_progress() != 0) {
    (*log)->drain();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  (*runtime)->shutdown();
  (*log)->drain();
  return 0;
}
