// The memory limit of the process: the cgroup memory limit, the address-space soft limit and the
// physical memory, whichever is smallest. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>

namespace vask::sys_limits {

// In bytes; 0 when no limit was found. A cgroup that reports no limit (above 2^63 - 2^32) yields 0.
std::uint64_t get_memory_limit();

// The same with the cgroup limit read from the given file.
std::uint64_t memory_limit_from(const std::filesystem::path& cgroup_limit_file);

}  // namespace vask::sys_limits
