/*
 * Narrows one running limit source by source: the cgroup file, the address-space soft limit, then
 * physical memory. While it runs, 0 means nothing found yet, so a later source either fills it in
 * or lowers it.
 */
#include "vask/sys_limits.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "vask/text.hpp"

namespace vask::sys_limits {
namespace {

constexpr std::uint64_t kCgroupUnlimited = 9223372032559808512ULL;  // 2^63 - 2^32

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::uint64_t get_memory_limit() { return memory_limit_from("/sys/fs/cgroup/memory/memory.limit_in_bytes"); }

std::uint64_t memory_limit_from(const std::filesystem::path& cgroup_limit_file) {
  std::uint64_t limit = 0;
  if (std::ifstream file(cgroup_limit_file); file) {
    // The file holds one number; a few dozen bytes are enough to read it.
    std::string content(64, '\0');
    file.read(content.data(), static_cast<std::streamsize>(content.size()));
    // Reading a file shorter than the buffer sets the stream's fail state, but gcount still tells
    // how much came; left in place, the zero padding would make the parse fail.
    content.resize(static_cast<std::size_t>(file.gcount()));
    if (const auto value = text::parse_u64(trim(content))) {
      // Returns at once, without consulting the other two sources.
      if (*value > kCgroupUnlimited) return 0;
      limit = *value;
    }
  }
  struct rlimit address_space {};
  if (::getrlimit(RLIMIT_AS, &address_space) == 0) {
    const std::uint64_t soft = address_space.rlim_cur;
    if (limit == 0 || limit > soft) limit = soft;
  }
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1, which would turn into a huge factor once cast to unsigned.
  if (pages > 0 && page_size > 0) {
    const std::uint64_t physical = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    if (limit == 0 || limit > physical) limit = physical;
  }
  return limit;
}

}  // namespace vask::sys_limits
