/*
 * Checks how a total number of permits is divided among the servers and three operation pools, and
 * how the defaults are put back. The arithmetic is tested on plain Configuration objects. The file
 * tests pass the same function to Configuration::update_file, which loads the stored record, lets
 * the callback change it and saves the result. Whole records are compared where possible, so a
 * change to an unrelated field fails too.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/src/main_server/processing/fixture.hpp"
#include "kestrova_external_utils/traits/fs_operations.hpp"
#include "src/raw_operations/conf_ops/permits_and_secret.hpp"

namespace kestrova::raw_operations::conf_ops {
namespace {

using configuration::Configuration;

// One total with its expected shares: servers in slot order, and the single value that each of the
// three pools receives.
struct Split {
  std::uint64_t total;
  std::vector<std::uint64_t> servers;
  std::uint64_t pool;
};

TEST(DefaultPermits, SplitInSinglePrecisionRoundedHalfAwayFromZero) {
  // The shares are 35, 10 and 25 percent, and 10 percent for each pool. For 5 that is 1.75, 0.5
  // and 1.25, rounded to 2, 1 and 1. With three pools of 1 the sum is 7, so rounding can exceed
  // the total.
  const Split cases[] = {
      {5, {2, 1, 1}, 1},  // the smallest total the command accepts: nothing gets zero
      {10, {4, 1, 3}, 1},  // 3.5 -> 4 and 2.5 -> 3
      {100, {35, 10, 25}, 10},
      {1000, {350, 100, 250}, 100},
      {12345, {4321, 1235, 3086}, 1235},
      // The largest total: products stay below 2^64 and are the nearest single-precision values.
      {18446744073709551615ull, {6456360315847180288ull, 1844674434858745856ull, 4611686018427387904ull},
       1844674434858745856ull},
  };
  for (const auto& c : cases) {
    Configuration config;
    config.servers_permits = {7, 7, 7};
    apply_default_permits(config, c.total);
    EXPECT_EQ(config.servers_permits, c.servers) << c.total;
    EXPECT_EQ(config.default_index_operations_permits, c.pool) << c.total;
    EXPECT_EQ(config.default_timer_operations_permits, c.pool) << c.total;
    EXPECT_EQ(config.default_bulk_operations_permits, c.pool) << c.total;
    EXPECT_TRUE(config.manual);
  }
}

TEST(DefaultPermits, TheListKeepsItsLength) {
  Configuration two;
  two.servers_permits = {9, 9};
  apply_default_permits(two, 1000);
  // The third share, 250, has no slot and is dropped. In the longer list below, the fourth entry
  // has no share and keeps its 9.
  EXPECT_EQ(two.servers_permits, (std::vector<std::uint64_t>{350, 100}));
  Configuration four;
  four.servers_permits = {9, 9, 9, 9};
  apply_default_permits(four, 1000);
  EXPECT_EQ(four.servers_permits, (std::vector<std::uint64_t>{350, 100, 250, 9}));
}

// Adds nothing of its own; the base supplies the private directory and the captured logs.
class DefaultPermitsFile : public main_server::processing::testing::ProcessingFixture {};

TEST_F(DefaultPermitsFile, RewritesOnlyThePermitFields) {
  const std::string path = (dir_ / "config.qzel").string();
  Configuration before = Configuration::new_default({true, true, false});
  before.setup = {"10.1.2.3", 7000};
  before.tls_certificate_path = "/c.pem";
  before.tls_key_path = "/k.pem";
  ASSERT_TRUE(traits::save_to_file(before, path, 4096));

  // The callback sees the record loaded from the file, so the address and TLS paths saved above
  // must survive the rewrite.
  ASSERT_TRUE(Configuration::update_file([](Configuration& stored) { apply_default_permits(stored, 1000); }, path));
  auto after = traits::read_from_file<Configuration>(path);
  ASSERT_TRUE(after) << after.error().message;
  Configuration expected = before;
  expected.servers_permits = {350, 100, 250};
  expected.default_index_operations_permits = expected.default_timer_operations_permits =
      expected.default_bulk_operations_permits = 100;
  expected.manual = true;
  EXPECT_EQ(*after, expected);
}

TEST(ResetPermits, TakesOnlyThePermitsOfTheDefaults) {
  Configuration stored = Configuration::new_default({true, true, false});
  // Moves the permits away from their defaults first, so that the reset has something to undo.
  apply_default_permits(stored, 1000);
  stored.setup = {"10.1.2.3", 7000};
  stored.expiration = 30;
  const Configuration defaults = Configuration::new_default({true, true, true});
  Configuration expected = stored;
  expected.servers_permits = defaults.servers_permits;
  expected.default_index_operations_permits = defaults.default_index_operations_permits;
  expected.default_timer_operations_permits = defaults.default_timer_operations_permits;
  expected.default_bulk_operations_permits = defaults.default_bulk_operations_permits;
  apply_permits_of(stored, defaults);
  EXPECT_EQ(stored, expected);  // the hand-chosen mark stays, as do address, rates and TLS paths
}

TEST_F(DefaultPermitsFile, AMissingFileIsAReadError) {
  auto saved = Configuration::update_file([](Configuration& stored) { apply_default_permits(stored, 1000); },
                                         (dir_ / "absent" / "config.qzel").string());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), CustomError(ErrorKind::ErrorReadingFiles));
  // The failure is logged exactly once, and the missing file is not created.
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0].level, logging::Level::Error);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "absent" / "config.qzel"));
}

}  // namespace
}  // namespace kestrova::raw_operations::conf_ops
