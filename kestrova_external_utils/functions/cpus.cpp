/*
 * Works out how many CPUs the process can use from its affinity mask and its control-group files.
 * available_cpus counts the mask, hands the text of /proc/self/cgroup to cgroup_cpu_quota and
 * combines both in cpus_within_quota. For each usable line, cgroup_cpu_quota walks from the named
 * group up to the mount point and keeps the smallest quota it finds. A quota file that is missing
 * or does not parse counts as no limit, so the affinity count then stands.
 */
#include "kestrova_external_utils/functions/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "kestrova_external_utils/functions/environment.hpp"

namespace kestrova::functions {
namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// A file that cannot be opened leaves the line empty, which number() refuses, so a group without
// that file sets no limit.
std::string first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

std::optional<std::uint64_t> number(std::string_view text) { return parse_unsigned_decimal(text, kNoLimit); }

// "max 100000" (no quota) or "<quota> <period>", both in microseconds.
std::optional<double> quota_of_cpu_max(const std::string& line) {
  const auto space = line.find(' ');
  if (space == std::string::npos) return std::nullopt;
  // "max" is not a number, so an unlimited group ends as nullopt below; "150000 100000" gives 1.5
  // CPUs.
  const auto quota = number(std::string_view(line).substr(0, space));
  const auto period = number(std::string_view(line).substr(space + 1));
  if (!quota || !period || *period == 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

// cpu.cfs_quota_us is -1 without a quota, which reads as no number.
std::optional<double> quota_of_cfs(const std::filesystem::path& group) {
  const auto quota = number(first_line(group / "cpu.cfs_quota_us"));
  const auto period = number(first_line(group / "cpu.cfs_period_us"));
  if (!quota || !period || *period == 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

// The group and its ancestors, innermost first, as paths relative to a hierarchy's mount point.
std::vector<std::filesystem::path> group_and_ancestors(std::string_view path) {
  std::vector<std::filesystem::path> groups;
  // The leading "/" must go, because joining an absolute path onto the mount point would discard
  // the mount point. "/a/b" yields "a/b", "a" and the empty path, which stands for the mount point
  // itself.
  std::filesystem::path group = std::filesystem::path(path).relative_path();
  for (;;) {
    groups.push_back(group);
    if (group.empty()) break;
    group = group.parent_path();
  }
  return groups;
}

// An absent quota never replaces a known one, so a group without a limit leaves its ancestors'
// limits in force.
void keep_smaller(std::optional<double>& smallest, std::optional<double> quota) {
  if (quota && (!smallest || *quota < *smallest)) smallest = quota;
}

}  // namespace

std::optional<double> cgroup_cpu_quota(std::string_view proc_cgroup, const std::filesystem::path& cgroup_root) {
  std::optional<double> smallest;
  while (!proc_cgroup.empty()) {
    const auto end = std::min(proc_cgroup.find('\n'), proc_cgroup.size());
    const std::string_view line = proc_cgroup.substr(0, end);
    // The last line may lack a line break; the cap keeps the removal within the text and ends the
    // loop.
    proc_cgroup.remove_prefix(std::min(end + 1, proc_cgroup.size()));
    // "<id>:<controllers>:<path>"; version 2 has id 0 and no controllers.
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (controllers.empty()) {
      for (const auto& group : group_and_ancestors(path)) {
        keep_smaller(smallest, quota_of_cpu_max(first_line(cgroup_root / group / "cpu.max")));
      }
      continue;
    }
    // Names are compared whole, so "cpu,cpuacct" matches but "cpuset" alone does not.
    bool has_cpu = false;
    for (std::string_view rest = controllers; !rest.empty();) {
      const auto comma = std::min(rest.find(','), rest.size());
      has_cpu = has_cpu || rest.substr(0, comma) == "cpu";
      rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
    if (!has_cpu) continue;
    for (const auto& group : group_and_ancestors(path)) keep_smaller(smallest, quota_of_cfs(cgroup_root / "cpu" / group));
  }
  return smallest;
}

std::size_t cpus_within_quota(std::size_t affinity, std::optional<double> quota) {
  std::size_t cpus = std::max<std::size_t>(affinity, 1);
  // With 8 affinity CPUs, a quota of 2.5 gives 3 and one of 0.5 gives 1; a quota of 0 is ignored.
  if (quota && *quota > 0) cpus = std::min(cpus, static_cast<std::size_t>(std::ceil(*quota)));
  return std::max<std::size_t>(cpus, 1);
}

std::size_t available_cpus() {
  static const std::size_t count = [] {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    const std::size_t affinity =
        ::sched_getaffinity(0, sizeof(mask), &mask) == 0 ? static_cast<std::size_t>(CPU_COUNT(&mask)) : 1;
    std::ifstream in("/proc/self/cgroup");
    const std::string groups((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return cpus_within_quota(affinity, cgroup_cpu_quota(groups, "/sys/fs/cgroup"));
  }();
  return count;
}

}  // namespace kestrova::functions
