// Store and keyspace entries of the expiry registry.
#include <gtest/gtest.h>

#include "src/root_inmemory_timer/structure.hpp"

namespace kestrova::root_inmemory_timer {
namespace {

// A second add must not replace a level, as that would drop the expiry seconds already registered
// in it.
TEST(TimerEntries, AddingKeepsWhatExistsAndRemovingMissingLevelsDoesNothing) {
  TimerInmemory registry;
  registry.add_new_store("lonely");
  registry.add_new_store_and_keyspace("s", "k");
  auto buckets = root_inmemory::find_keyspace_level(registry.timer, "s", "k");
  ASSERT_TRUE(buckets);
  (*buckets->try_write())->operator[](100).insert(Key{1});

  registry.add_new_store("s");
  registry.add_new_store_and_keyspace("s", "k");
  // The same handle comes back, and key 1 is still registered under second 100.
  EXPECT_EQ(root_inmemory::find_keyspace_level(registry.timer, "s", "k"), buckets);
  EXPECT_EQ((*buckets->try_read())->at(100).count(Key{1}), 1u);
  // Adding just a store creates no keyspace in it.
  EXPECT_EQ(root_inmemory::find_level(registry.timer, "lonely")->size(), 0u);

  // Each call misses at a different level and must leave the others alone.
  registry.remove_keyspace("s", "missing");
  registry.remove_keyspace("missing", "k");
  registry.remove_store("missing");
  registry.remove_keyspace("s", "k");
  EXPECT_FALSE(root_inmemory::find_keyspace_level(registry.timer, "s", "k"));
  // The store outlives its last keyspace until it is removed itself.
  EXPECT_TRUE(root_inmemory::find_level(registry.timer, "s"));
  registry.remove_store("s");
  EXPECT_FALSE(root_inmemory::find_level(registry.timer, "s"));
}

}  // namespace
}  // namespace kestrova::root_inmemory_timer
