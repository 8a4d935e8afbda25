// Store and keyspace entries of the in-memory indexes.
#include <gtest/gtest.h>

#include "src/root_inmemory_index/structure.hpp"

namespace kestrova::root_inmemory_index {
namespace {

using root_inmemory::find_keyspace_level;
using root_inmemory::find_level;

// One call to add or remove a level must act on all three maps alike, so each step is checked in
// the value, timestamp and schema index. A map left out would leave a store that one kind of
// look-up finds and another does not.
TEST(IndexEntries, EveryMapGetsTheLevelsAndKeepsWhatExists) {
  IndexInmemory index;
  index.add_new_store("lonely");
  index.add_new_store_and_keyspace("s", "k");
  EXPECT_TRUE(find_level(index.index_kv, "lonely"));
  EXPECT_TRUE(find_level(index.index_timestamps, "lonely"));
  EXPECT_TRUE(find_level(index.index_schema, "lonely"));

  auto entries = find_keyspace_level(index.index_kv, "s", "k");
  auto stamps = find_keyspace_level(index.index_timestamps, "s", "k");
  auto schemas = find_keyspace_level(index.index_schema, "s", "k");
  ASSERT_TRUE(entries && stamps && schemas);
  // Content goes in before the repeated adds, so a level replaced by an empty one would show.
  entries->insert(IndexEntry::number_entry(30), EntryMembers{{"age", CompactKeySet{Key{1}}}});
  schemas->insert("person", std::make_shared<SchemaKeys>(KeySet{Key{1}}));

  index.add_new_store("s");
  index.add_new_store_and_keyspace("s", "k");
  // The handles found now must equal those taken before the second add; an existing level is kept,
  // not rebuilt.
  EXPECT_EQ(find_keyspace_level(index.index_kv, "s", "k"), entries);
  EXPECT_EQ(find_keyspace_level(index.index_timestamps, "s", "k"), stamps);
  EXPECT_EQ(find_keyspace_level(index.index_schema, "s", "k"), schemas);
  EXPECT_TRUE(entries->contains(IndexEntry::number_entry(30)));

  // An unknown store is passed over without an error.
  index.remove_keyspace("missing", "k");
  index.remove_keyspace("s", "k");
  EXPECT_FALSE(find_keyspace_level(index.index_kv, "s", "k"));
  EXPECT_FALSE(find_keyspace_level(index.index_timestamps, "s", "k"));
  EXPECT_FALSE(find_keyspace_level(index.index_schema, "s", "k"));
  // Removing its last keyspace leaves the store itself in place, empty.
  EXPECT_TRUE(find_level(index.index_kv, "s"));

  index.remove_store("s");
  index.remove_store("missing");
  EXPECT_FALSE(find_level(index.index_kv, "s"));
  EXPECT_FALSE(find_level(index.index_timestamps, "s"));
  EXPECT_FALSE(find_level(index.index_schema, "s"));
  EXPECT_TRUE(find_level(index.index_schema, "lonely"));
}

}  // namespace
}  // namespace kestrova::root_inmemory_index
