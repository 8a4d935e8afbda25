/*
 * Derives process-wide settings from the worker count, the memory size, the environment and a list
 * of paths. The first functions are plain arithmetic; the accessors after them supply the inputs
 * and keep each result in a function-local static. A value is thus computed on the first call,
 * with concurrent first callers waiting for that one initialisation, and then stays fixed for the
 * life of the process. Accessors that build on others call them in their own initialiser, which
 * settles the order without a start-up step; such dependencies must not form a cycle.
 */
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "kestrova_external_utils/functions/environment.hpp"
#include "kestrova_external_utils/functions/functions.hpp"
#include "kestrova_external_utils/functions/machine_id.hpp"

namespace kestrova::static_values_global {

// With 8 workers this gives a chunk size of 2000, concurrency 8, 4 embed threads and 4 query embed
// threads. With 1 worker the floors apply: 500, 4, 1 and 1. With 64 workers the caps give 5000, 32
// and 4, while embed_threads has no cap and becomes 32.
WorkerDerived derive_from_workers(std::uint64_t w) {
  const auto at_least_one = [](std::uint64_t x, std::uint64_t cap) { return x == 0 ? 1 : std::min(x, cap); };
  return WorkerDerived{
      .bulk_ops_chunk_size = std::min<std::uint64_t>(5000, std::max<std::uint64_t>(500, w * 250)),
      .bulk_concurrency = std::min<std::uint64_t>(32, std::max<std::uint64_t>(4, w)),
      .embed_threads = std::max<std::uint64_t>(1, w / 2),
      .query_embed_threads = at_least_one(w / 2, 4),
  };
}

std::uint64_t memory_bound(double ram) {
  const double t = ram * SAFE_PERCENTAGE;
  // The negated comparison also catches NaN, for which t > 0 is false, so it yields 0 just as zero
  // and negative input do.
  if (!(t > 0)) return 0;
  // 2^64 as a double; anything at or above it saturates.
  if (t >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // Drops the fraction. The checks above keep t in range, because converting a double that does
  // not fit the integer type is undefined behaviour.
  return static_cast<std::uint64_t>(t);
}

std::uint64_t volume_inmemory_size(std::uint64_t bound) {
  // A bound of 0 still yields MINIMAL_VOLUME_SIZE.
  return std::max(MINIMAL_VOLUME_SIZE, bound / SCALE_POINT);
}

std::uint64_t map_shards_amount(std::uint64_t volume_size) {
  const std::uint64_t y = volume_size / (2 * SCALE_POINT) / 1024;
  // bit_ceil(0) is 1, so small volumes get the floor of 32, while a y of 100 gives 128. As 32 is
  // itself a power of two, the result always is one.
  return std::max<std::uint64_t>(32, std::bit_ceil(y));
}

std::uint64_t RUNTIMEWORKERS() {
  static const std::uint64_t value = functions::get_number_of_workers();
  return value;
}

std::uint64_t DEFAULT_PERMITS() {
  static const std::uint64_t value = functions::define_default_permits();
  return value;
}

std::uint64_t DEFAULT_CHUNK_SIZE() {
  static const std::uint64_t value = DEFAULT_PERMITS() * DEFAULTSCALEFACTOR * 1000;
  return value;
}

std::uint64_t DEFAULT_BULK_OPS_CHUNK_SIZE() {
  static const std::uint64_t value = derive_from_workers(RUNTIMEWORKERS()).bulk_ops_chunk_size;
  return value;
}

std::uint64_t DEFAULT_BULK_CONCURRENCY() {
  static const std::uint64_t value = derive_from_workers(RUNTIMEWORKERS()).bulk_concurrency;
  return value;
}

std::uint64_t DEFAULT_EMBED_THREADS() {
  static const std::uint64_t value = derive_from_workers(RUNTIMEWORKERS()).embed_threads;
  return value;
}

std::uint64_t DEFAULT_QUERY_EMBED_THREADS() {
  static const std::uint64_t value = derive_from_workers(RUNTIMEWORKERS()).query_embed_threads;
  return value;
}

std::uint64_t MAX_INMEMORY_DATA_SIZE() {
  static const std::uint64_t value = memory_bound(functions::get_ram());
  return value;
}

std::uint64_t VOLUME_INMEMORY_SIZE() {
  static const std::uint64_t value = volume_inmemory_size(memory_bound(functions::get_ram()));
  return value;
}

std::uint64_t MAP_SHARDS_AMOUNT() {
  // Starts from the cached volume size, so the shard count matches the value other callers of
  // VOLUME_INMEMORY_SIZE() get.
  static const std::uint64_t value = map_shards_amount(VOLUME_INMEMORY_SIZE());
  return value;
}

std::uint64_t VASK_CACHE_CAPACITY() {
  static const std::uint64_t value = functions::get_vask_cache_capacity();
  return value;
}

bool IS_VASK_CACHE_FORCED() {
  // Tests only whether env_text() returns a value; the text itself is not examined here.
  static const bool value = functions::env_text("KESTROVA_VASK_CACHE_MB").has_value();
  return value;
}

std::uint16_t MACHINE_ID() {
  static const std::uint16_t value = functions::Hostname::get_hostname();
  return value;
}

// Each use defines an accessor with its own static string, so the path is resolved on the first
// call and later calls return the same object. The reference stays valid until static objects are
// destroyed at exit.
#define KESTROVA_SETTINGS_PATH(name, literal)                          \
  const std::string& name() {                                          \
    static const std::string value = functions::get_path(literal);     \
    return value;                                                      \
  }

KESTROVA_SETTINGS_PATH(DEFAULT_FILEPATH_CONFIGURATION, ".kestrova/settings/config.qzel")
KESTROVA_SETTINGS_PATH(DEFAULT_FILEPATH_FLAGS, ".kestrova/settings/flags.qzel")
KESTROVA_SETTINGS_PATH(DEFAULT_FILEPATH_CREDENTIALS, ".kestrova/settings/credentials.qzel")
KESTROVA_SETTINGS_PATH(DEFAULT_FILEPATH_KEY_NONCE, ".kestrova/settings/kestrova_secret.qzel")
KESTROVA_SETTINGS_PATH(DEFAULT_FILEPATH_GOVERNANCE, ".kestrova/settings/governance.qzel")
KESTROVA_SETTINGS_PATH(DEFAULT_FILEPATH_GOVERNANCE_AUDIT, ".kestrova/settings/governance_audit.qzel")
KESTROVA_SETTINGS_PATH(DEFAULT_FILEPATH_SYSTEM_STRUCTURE_INMEM, ".kestrova/settings/structure_inmemory.qzel")
KESTROVA_SETTINGS_PATH(DEFAULT_FILEPATH_SYSTEM_STRUCTURE_PERS, ".kestrova/settings/structure_persistent.qzel")
KESTROVA_SETTINGS_PATH(DEFAULT_FILEPATH_SEMANTIC_CONFIGS, ".kestrova/settings/semantic_configs.qzel")
KESTROVA_SETTINGS_PATH(DEFAULT_FILEPATH_TLS_STATE, ".kestrova/settings/tls_state.qzel")
KESTROVA_SETTINGS_PATH(MACHINE_ID_PATH, ".kestrova/settings/machine_id.qzel")
KESTROVA_SETTINGS_PATH(SIGNAL_SERVER_TOKEN_PATH, ".kestrova/settings/signal_token.qzel")
KESTROVA_SETTINGS_PATH(DEFAULT_TLS_CERTIFICATE_PATH, ".kestrova/tls.crt")
KESTROVA_SETTINGS_PATH(DEFAULT_TLS_KEY_PATH, ".kestrova/tls.key")
KESTROVA_SETTINGS_PATH(DEFAULT_FILEPATH_LOGS, ".kestrova/logs")
KESTROVA_SETTINGS_PATH(DEFAULT_FILEPATH_SNAPSHOT_DATA, ".kestrova/snapshot/data")
KESTROVA_SETTINGS_PATH(DEFAULT_FILEPATH_INDEX_WAL, ".kestrova/data/__index_wal__")
KESTROVA_SETTINGS_PATH(DEFAULT_FILEPATH_EMBED_WAL, ".kestrova/data/__embed_wal__")
KESTROVA_SETTINGS_PATH(DEFAULT_FILEPATH_MODELS, ".kestrova/models")

#undef KESTROVA_SETTINGS_PATH

}  // namespace kestrova::static_values_global
