// The fold of one cycle's live tasks: a key's tasks count in sequence order whichever queue they came from,
// and the work is grouped by keyspace.
#include <gtest/gtest.h>

#include "src/semantic/worker/cycle_plan.hpp"

namespace kestrova::semantic::worker {
namespace {

tasks::SharedText name(const char* text) { return std::make_shared<const std::string>(text); }

tasks::AddTask add(std::uint64_t seq, Key key, const char* text, const char* keyspace = "k") {
  return {seq, name("s"), name(keyspace), key, text};
}
tasks::RemoveTask remove(std::uint64_t seq, Key key, const char* keyspace = "k") {
  return {seq, name("s"), name(keyspace), key};
}

TEST(CyclePlanTest, AKeysTasksFoldInSequenceOrder) {
  struct Case {
    const char* what;
    std::vector<tasks::AddTask> adds;
    std::vector<tasks::RemoveTask> removes;
    std::optional<std::string> text;
    bool removed_last;
    bool had_remove;
  };
  const std::vector<Case> cases = {
      {"delete then write again", {add(2, 1, "new")}, {remove(1, 1)}, "new", false, true},
      {"write then delete", {add(1, 1, "old")}, {remove(2, 1)}, "old", true, true},
      {"two writes, the later number wins whatever the queue order", {add(7, 1, "later"), add(3, 1, "earlier")}, {},
       "later", false, false},
      {"delete alone", {}, {remove(4, 1)}, std::nullopt, true, true},
      {"write, delete, write", {add(1, 1, "a"), add(3, 1, "b")}, {remove(2, 1)}, "b", false, true},
  };
  for (const Case& c : cases) {
    const auto plan = plan_live_cycle(c.adds, c.removes);
    ASSERT_EQ(plan.size(), 1u) << c.what;
    ASSERT_EQ(plan[0].keys.size(), 1u) << c.what;
    const KeyChange& change = plan[0].keys[0];
    EXPECT_EQ(change.text, c.text) << c.what;
    EXPECT_EQ(change.removed_last, c.removed_last) << c.what;
    EXPECT_EQ(change.had_remove, c.had_remove) << c.what;
  }
}

TEST(CyclePlanTest, WorkIsGroupedByKeyspaceWithItsAddsCounted) {
  const auto plan =
      plan_live_cycle({add(1, 1, "x", "a"), add(2, 2, "y", "b"), add(3, 1, "z", "a")}, {remove(4, 9, "b")});
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(*plan[0].keyspace, "a");
  EXPECT_EQ(plan[0].adds, 2u);
  ASSERT_EQ(plan[0].keys.size(), 1u);
  EXPECT_EQ(plan[0].keys[0].text, "z");
  EXPECT_EQ(*plan[1].keyspace, "b");
  EXPECT_EQ(plan[1].adds, 1u);
  ASSERT_EQ(plan[1].keys.size(), 2u);
  EXPECT_EQ(plan[1].keys[1].key, Key{9});
  EXPECT_TRUE(plan[1].keys[1].removed_last);
}

}  // namespace
}  // namespace kestrova::semantic::worker
