// The process-wide settings: fixed constants, the paths of every settings, data, log and model file, and
// values derived from the machine and the environment. Each computed setting is evaluated once, at its
// first access (thread-safe; concurrent first readers wait), and never changes afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova::static_values_global {

// Constants.
inline constexpr std::uint64_t DEFAULTSCALEFACTOR = 2;
inline constexpr double SAFE_PERCENTAGE = 0.85;
inline constexpr std::uint64_t SCALE_POINT = 128;
inline constexpr std::uint64_t MINIMAL_VOLUME_SIZE = 8388608;
inline constexpr std::uint64_t VOLUME_PERSISTENT_SIZE = 67108864;
inline constexpr std::uint64_t PAGE_SIZE = 4096;
inline constexpr std::uint64_t DEFAULT_BUFFER_SIZE = 262144;
inline constexpr std::uint64_t INDEX_QUEUE_CAPACITY = 100000;
inline constexpr std::uint64_t BACKLOG_WARN_THRESHOLD = 100000;
inline constexpr std::uint64_t BACKLOG_WARN_INTERVAL_SECS = 10;
inline constexpr std::uint64_t EMBED_QUEUE_CAPACITY = 50000;
inline constexpr std::uint64_t DEFAULT_EMBED_BATCH = 64;
inline constexpr std::uint64_t DEFAULT_CHECK_RATE = 100;  // milliseconds
inline constexpr std::uint64_t DEFAULT_TIMEOUT = 60;      // seconds
inline constexpr std::uint64_t TWFO_HRS = 86400;          // seconds
inline constexpr std::string_view DEFAULT_HOST = "0.0.0.0";
inline constexpr std::uint16_t DEFAULT_PORT = 21210;
inline constexpr std::uint64_t DEFAULT_SERVERS = 3;  // 0 main, 1 subscription, 2 peer
inline constexpr std::array<std::uint64_t, 2> DEFAULT_ALLOWED = {0, 1};
inline constexpr std::string_view DEFAULT_FILE_NAME_LOGS = "kestrova.log";
inline constexpr std::string_view SIGNAL_SERVER_URI = "https://reports.kestrova.invalid/reports/bugs";
inline constexpr std::string_view SIGNAL_SERVER_REGISTER_URI = "https://reports.kestrova.invalid/reports/register";
// Kept relative with its trailing "/": users append store (and keyspace) names, then resolve with get_path.
inline constexpr std::string_view DEFAULT_FILEPATH_PERSISTENT_DATA = ".kestrova/data/";

// Computed from the machine and the environment (KESTROVA_WORKERS, KESTROVA_PERMITS, KESTROVA_MEMORY_MB,
// KESTROVA_VASK_CACHE_MB). The machine's part is the CPUs the process may run on (functions/cpus.hpp).
// DEFAULT_EMBED_THREADS is W / 2 (at least 1): one single-thread embedding lane per CPU at the default W.
std::uint64_t RUNTIMEWORKERS();
std::uint64_t DEFAULT_PERMITS();
std::uint64_t DEFAULT_CHUNK_SIZE();
std::uint64_t DEFAULT_BULK_OPS_CHUNK_SIZE();
std::uint64_t DEFAULT_BULK_CONCURRENCY();
std::uint64_t DEFAULT_EMBED_THREADS();
std::uint64_t DEFAULT_QUERY_EMBED_THREADS();
std::uint64_t MAX_INMEMORY_DATA_SIZE();
std::uint64_t VOLUME_INMEMORY_SIZE();
std::uint64_t MAP_SHARDS_AMOUNT();
std::uint64_t VASK_CACHE_CAPACITY();
bool IS_VASK_CACHE_FORCED();
// The machine id; the first access reads or creates the machine-id file and may end the process.
std::uint16_t MACHINE_ID();

// Absolute paths under the base directory (KESTROVA_BASE_DIR, else "/var/lib").
const std::string& DEFAULT_FILEPATH_CONFIGURATION();
const std::string& DEFAULT_FILEPATH_FLAGS();
const std::string& DEFAULT_FILEPATH_CREDENTIALS();
const std::string& DEFAULT_FILEPATH_KEY_NONCE();
const std::string& DEFAULT_FILEPATH_GOVERNANCE();
const std::string& DEFAULT_FILEPATH_GOVERNANCE_AUDIT();
const std::string& DEFAULT_FILEPATH_SYSTEM_STRUCTURE_INMEM();
const std::string& DEFAULT_FILEPATH_SYSTEM_STRUCTURE_PERS();
const std::string& DEFAULT_FILEPATH_SEMANTIC_CONFIGS();
const std::string& DEFAULT_FILEPATH_TLS_STATE();
const std::string& MACHINE_ID_PATH();
const std::string& SIGNAL_SERVER_TOKEN_PATH();
const std::string& DEFAULT_TLS_CERTIFICATE_PATH();
const std::string& DEFAULT_TLS_KEY_PATH();
const std::string& DEFAULT_FILEPATH_LOGS();
const std::string& DEFAULT_FILEPATH_SNAPSHOT_DATA();
const std::string& DEFAULT_FILEPATH_INDEX_WAL();
const std::string& DEFAULT_FILEPATH_EMBED_WAL();
const std::string& DEFAULT_FILEPATH_MODELS();

// Pure forms of the derivation rules, so they can be checked for any input.
struct WorkerDerived {
  std::uint64_t bulk_ops_chunk_size;
  std::uint64_t bulk_concurrency;
  std::uint64_t embed_threads;
  std::uint64_t query_embed_threads;
};
WorkerDerived derive_from_workers(std::uint64_t workers);
// RAM × SAFE_PERCENTAGE truncated toward zero, saturating at the top of the 64-bit range.
std::uint64_t memory_bound(double ram);
std::uint64_t volume_inmemory_size(std::uint64_t memory_bound);
std::uint64_t map_shards_amount(std::uint64_t volume_inmemory_size);

}  // namespace kestrova::static_values_global
