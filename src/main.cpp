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
// arena's threads are idle. Freed pages go back after one second instead of ten. The engine replaces a
// page's record and value on every write and frees the old ones later from another thread, while the
// values it keeps cached live on: the slabs of the small size classes end up sparsely used, and a
// million-record fill held twice the memory it had allocated, mostly in slabs of a few live regions
// each. Two arenas instead of eight, and one-page slabs for the classes up to 1 KiB (a slab with one
// live region then pins 4 KiB, not up to 28 KiB), kept that fill's peak and idle memory about a quarter
// lower at the same fill rate; the thread caches take the contention of fewer arenas.
extern "C" {
const char* malloc_conf = "background_thread:true,narenas:2,dirty_decay_ms:1000,slab_sizes:1-1024:1";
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
