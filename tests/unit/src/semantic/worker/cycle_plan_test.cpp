// The grouping of one cycle's live tasks by keyspace and key.
#include <gtest/gtest.h>

#include "src/semantic/worker/cycle_plan.hpp"

namespace kestrova::semantic::worker {
namespace {

// Each call allocates a new string, so two tasks of the same keyspace hold different pointers; the
// plan has to group them by text, not by address.
tasks::SharedText name(const char* text) { return std::make_shared<const std::string>(text); }

tasks::AddTask add(std::uint64_t seq, Key key, const char* text, const char* keyspace = "k") {
  return {seq, name("s"), name(keyspace), key, text};
}
tasks::RemoveTask remove(std::uint64_t seq, Key key, const char* keyspace = "k") {
  return {seq, name("s"), name(keyspace), key};
}

// Adds and removes arrive in separate lists and a key's tasks collapse into one entry. had_remove
// is set whenever a remove is among them, whether it is numbered before, between or without any
// adds.
TEST(CyclePlanTest, AKeyAppearsOnceAndRemembersAnyRemove) {
  struct Case {
    const char* what;
    std::vector<tasks::AddTask> adds;
    std::vector<tasks::RemoveTask> removes;
    bool had_remove;
  };
  const std::vector<Case> cases = {
      {"delete then write again", {add(2, 1, "new")}, {remove(1, 1)}, true},
      {"two writes in any order", {add(7, 1, "later"), add(3, 1, "earlier")}, {}, false},
      {"delete alone", {}, {remove(4, 1)}, true},
      {"write, delete, write", {add(1, 1, "a"), add(3, 1, "b")}, {remove(2, 1)}, true},
  };
  for (const Case& c : cases) {
    const auto plan = plan_live_cycle(c.adds, c.removes);
    ASSERT_EQ(plan.size(), 1u) << c.what;
    ASSERT_EQ(plan[0].keys.size(), 1u) << c.what;
    EXPECT_EQ(plan[0].keys[0].had_remove, c.had_remove) << c.what;
  }
}

TEST(CyclePlanTest, WorkIsGroupedByKeyspaceWithItsAddsCounted) {
  // Keyspace "a" has two adds for the same key, giving adds 2 but one entry; "b" has an add for
  // key 2 and a remove for key 9, giving adds 1 and two entries.
  const auto plan =
      plan_live_cycle({add(1, 1, "x", "a"), add(2, 2, "y", "b"), add(3, 1, "z", "a")}, {remove(4, 9, "b")});
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(*plan[0].keyspace, "a");
  EXPECT_EQ(plan[0].adds, 2u);
  ASSERT_EQ(plan[0].keys.size(), 1u);
  EXPECT_FALSE(plan[0].keys[0].had_remove);
  EXPECT_EQ(*plan[1].keyspace, "b");
  EXPECT_EQ(plan[1].adds, 1u);
  ASSERT_EQ(plan[1].keys.size(), 2u);
  // A key that was only removed still gets an entry, here after the written one.
  EXPECT_EQ(plan[1].keys[1].key, Key{9});
  EXPECT_TRUE(plan[1].keys[1].had_remove);
}

}  // namespace
}  // namespace kestrova::semantic::worker
