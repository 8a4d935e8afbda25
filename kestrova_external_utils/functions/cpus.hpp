// The CPUs this process may run on: the CPUs of its affinity mask, fewer when the CPU quota of its control
// group (or of a group above it) allows less time than that many CPUs. Every thread count that is derived
// from the machine goes through available_cpus(), so that a server pinned to eight CPUs of a larger
// machine, or given a quota of eight CPUs in a container, starts the threads that eight CPUs can run.
// Functions only read /proc and /sys; callable from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kestrova::functions {

// The CPUs of the calling thread's affinity mask, capped by the control-group quota rounded up; at least
// 1. Read once, at the first call: the count holds for the life of the process.
std::size_t available_cpus();

// The quota in CPUs (quota ÷ period) of the control group named by `proc_cgroup` (the text of
// /proc/self/cgroup) and of every group above it, the smallest of them, read below `cgroup_root` (the
// mount point of the control-group file systems: cpu.max for version 2, cpu/cpu.cfs_quota_us and
// cpu/cpu.cfs_period_us for version 1); none when no group sets a quota.
std::optional<double> cgroup_cpu_quota(std::string_view proc_cgroup, const std::filesystem::path& cgroup_root);

// `affinity` CPUs capped by `quota` CPUs rounded up, at least 1.
std::size_t cpus_within_quota(std::size_t affinity, std::optional<double> quota);

}  // namespace kestrova::functions
