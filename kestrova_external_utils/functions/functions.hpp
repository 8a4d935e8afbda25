// Machine-derived values and path resolution behind the global settings: worker and permit counts, the
// engine cache size, the memory reading and the join of a relative path onto the base directory.
// Each call reads the environment (and /proc) afresh; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova::functions {

// `KESTROVA_WORKERS` when valid and not 0, else the CPUs the process may run on (available_cpus) × 2;
// never 0, so the runtime can always be built.
std::uint64_t get_number_of_workers();

// `KESTROVA_PERMITS` when valid and not 0, else `get_number_of_workers()` × 200; never 0, so chunked loops
// and the permit split always have something to work with.
std::uint64_t define_default_permits();

// `KESTROVA_VASK_CACHE_MB` × 1048576 when valid (0 included), else 8388608.
std::uint64_t get_vask_cache_capacity();

// Bytes: `KESTROVA_MEMORY_MB` × 1048576 when valid, else the MemFree reading of /proc/meminfo (0 when it
// cannot be read).
double get_ram();

// The directory that stands for "/var/lib": `KESTROVA_BASE_DIR` (made absolute) when set and not empty,
// else "/var/lib". Read once, at the first call.
const std::string& base_directory();

// `path` joined onto the base directory: a relative path is appended after one "/", an absolute path
// comes back unchanged.
std::string get_path(std::string_view path);

}  // namespace kestrova::functions
