// The CPUs the process may run on: the affinity count capped by the control groups' CPU quota, read from
// a small control-group tree laid out as the kernel mounts it.
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kestrova_external_utils/functions/cpus.hpp"

namespace kestrova::functions {
namespace {

// Builds a control-group tree below a temporary root that is passed to cgroup_cpu_quota, so the
// results do not depend on the limits of the test machine.
class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root_); }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void write(const std::filesystem::path& relative, const std::string& text) {
    std::filesystem::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << text << "\n";
  }

  // The name holds only the process id, so tests in one process reuse this path and rely on
  // TearDown to empty it.
  const std::filesystem::path root_ =
      std::filesystem::temp_directory_path() / ("kestrova_cpus_test_" + std::to_string(::getpid()));
};

// cpu.max holds a quota and a period, and their quotient is the CPU count; max sets no limit.
// First only the outer group limits, with 600000 / 100000 = 6, then the inner one is tighter with
// 2.5.
TEST_F(CgroupTree, VersionTwoTakesTheSmallestQuotaOfTheGroupAndItsAncestors) {
  write("cpu.max", "max 100000");
  write("outer/cpu.max", "600000 100000");
  write("outer/inner/cpu.max", "max 100000");
  EXPECT_EQ(cgroup_cpu_quota("0::/outer/inner\n", root_), 6.0);
  write("outer/inner/cpu.max", "250000 100000");
  EXPECT_EQ(cgroup_cpu_quota("0::/outer/inner\n", root_), 2.5);
  // This group has no file of its own and the root says max, so no quota is found.
  EXPECT_EQ(cgroup_cpu_quota("0::/elsewhere\n", root_), std::nullopt);
}

// Here quota and period are separate files, and a quota of -1 means no limit; 300000 / 100000 then
// gives 3.
TEST_F(CgroupTree, VersionOneReadsTheCpuControllersQuotaAndPeriod) {
  write("cpu/box/cpu.cfs_quota_us", "-1");
  write("cpu/box/cpu.cfs_period_us", "100000");
  // The cpu controller shares its line with cpuacct, and the cpuset line must not be taken for it
  // just because the name starts the same.
  const std::string groups = "4:memory:/box\n3:cpu,cpuacct:/box\n2:cpuset:/\n";
  EXPECT_EQ(cgroup_cpu_quota(groups, root_), std::nullopt);
  write("cpu/box/cpu.cfs_quota_us", "300000");
  EXPECT_EQ(cgroup_cpu_quota(groups, root_), 3.0);
  // A quota of the memory controller's path is not a CPU quota.
  EXPECT_EQ(cgroup_cpu_quota("4:memory:/box\n", root_), std::nullopt);
}

// The result is the smaller of the affinity and the rounded-up quota, but at least 1. With 8 CPUs,
// 2.5 gives 3 and 16 stays at 8, while a quota of 0 is treated as no quota. An affinity of 0 still
// gives 1.
TEST(CpusWithinQuota, RoundsTheQuotaUpAndNeverGivesZero) {
  struct Case {
    std::size_t affinity;
    std::optional<double> quota;
    std::size_t expected;
  };
  const Case cases[] = {{8, std::nullopt, 8}, {8, 2.5, 3}, {8, 16.0, 8}, {4, 0.2, 1}, {0, std::nullopt, 1}, {8, 0.0, 8}};
  for (const Case& c : cases) {
    EXPECT_EQ(cpus_within_quota(c.affinity, c.quota), c.expected) << c.affinity << " " << c.quota.value_or(-1);
  }
}

TEST(AvailableCpus, CountsTheAffinityMaskNotTheMachine) {
  cpu_set_t mask;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(mask), &mask), 0);
  EXPECT_GE(available_cpus(), 1u);
  // Only an upper bound can be checked, because a quota on the test machine may lower the count
  // further.
  EXPECT_LE(available_cpus(), static_cast<std::size_t>(CPU_COUNT(&mask)));
}

}  // namespace
}  // namespace kestrova::functions
