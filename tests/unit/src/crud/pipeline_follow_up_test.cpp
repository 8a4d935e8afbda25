// The follow-up over the background queues: index work applied at once reaches the in-memory index (an
// update keeps what it left alone, a removal takes the record out), queued work lands in the queues the
// indexer and the timer-queue manager drain, and batched expiry changes take the right queue.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/crud/pipeline_follow_up.hpp"
#include "src/root_inmemory_index/structure.hpp"
#include "src/root_inmemory_timer/structure.hpp"
#include "src/tasks/counting/structure.hpp"
#include "src/tasks/indexing/structure.hpp"
#include "src/tasks/timering/structure.hpp"
#include "tests/unit/support/runtime_fixture.hpp"
#include "tests/unit/support/server_handles.hpp"

namespace kestrova::crud {
namespace {

using value_types::IndexValue;

SharedText text(const char* value) { return std::make_shared<const std::string>(value); }

class PipelineFollowUpTest : public kestrova::testing::RuntimeFixture {
 protected:
  PipelineFollowUpTest() : RuntimeFixture("kestrova_pipeline_follow_up_") {}

  std::vector<Key> found(const char* criteria) {
    auto keys = handles_.index_inmemory->search_kv(nlohmann::json::parse(criteria), "s", "k");
    return keys ? *keys : std::vector<Key>{};
  }

  server::ServerArgsMainArgs handles_ = kestrova::testing::follow_up_handles();
  PipelineFollowUp follow_up_{handles_};
};

TEST_F(PipelineFollowUpTest, ChangesAppliedAtOnceReachTheIndex) {
  const Key key = 7;
  run(follow_up_.apply_index_changes_now(
      text("s"), text("k"), IndexChanges::inserted(key, IndexValue::raw(R"({"a":1,"b":"x"})"), std::nullopt, "p")));
  EXPECT_EQ(found(R"({"a":1})"), std::vector<Key>{key});
  EXPECT_EQ(run(handles_.index_inmemory->search_schema("s", "k", "p")).value(), std::vector<Key>{key});

  // An update that forgets and learns the same member value keeps it; a changed member moves.
  IndexChanges update;
  update.keys = {key, key};
  update.old_values = {IndexValue::parsed({{"a", 1}}), IndexValue::parsed({{"b", "x"}})};
  update.new_values = {IndexValue::parsed({{"a", 1}}), IndexValue::parsed({{"b", "y"}})};
  update.old_timestamps = {std::nullopt, std::nullopt};
  update.new_timestamps = {std::nullopt, std::nullopt};
  run(follow_up_.apply_index_changes_now(text("s"), text("k"), update));
  EXPECT_EQ(found(R"({"a":1})"), std::vector<Key>{key});
  EXPECT_EQ(found(R"({"b":"y"})"), std::vector<Key>{key});
  EXPECT_TRUE(found(R"({"b":"x"})").empty());

  RemovedRecords removed;
  removed.keys = {key};
  removed.values = {IndexValue::raw(R"({"a":1,"b":"y"})")};
  removed.schemas = {"p"};
  removed.timestamps = {std::nullopt};
  run(follow_up_.remove_index_entries_now("s", "k", removed));
  EXPECT_TRUE(found(R"({"a":1})").empty());
  EXPECT_TRUE(found(R"({"b":"y"})").empty());
  EXPECT_TRUE(run(handles_.index_inmemory->search_schema("s", "k", "p")).value().empty());
}

TEST_F(PipelineFollowUpTest, QueuedWorkLandsInTheQueues) {
  auto& tasks = *handles_.index_tasks;
  // A new record gets its value and timestamp items even with nothing to index, and its schema item.
  run(follow_up_.queue_index_changes(text("s"), text("k"), false,
                                     IndexChanges::inserted(1, std::nullopt, std::nullopt, "p")));
  // An update forgets before it learns; a persistent record is registered in its volume's positions.
  IndexChanges update;
  update.keys = {2};
  update.old_values = {IndexValue::parsed({{"a", 1}})};
  update.new_values = {IndexValue::parsed({{"a", 2}})};
  update.old_timestamps = {std::nullopt};
  update.new_timestamps = {std::nullopt};
  run(follow_up_.queue_index_changes(text("s"), text("k"), false, update));
  run(follow_up_.queue_index_changes(text("s"), text("k"), true,
                                     IndexChanges::inserted(3, std::nullopt, std::nullopt, std::nullopt)));
  const auto depths = tasks.queue_depths();
  EXPECT_EQ(depths.at("add_kv_inmemory"), 2u);
  EXPECT_EQ(depths.at("remove_kv_inmemory"), 1u);
  EXPECT_EQ(depths.at("add_timestamp_inmemory"), 1u);
  EXPECT_EQ(depths.at("add_schema_inmemory"), 1u);
  EXPECT_EQ(depths.at("add_kv_persistent"), 1u);
  EXPECT_EQ(depths.at("add_global_keys_persistent"), 1u);
  tasks.queue_add_kv_inmemory.pop();
  const auto learnt = tasks.queue_add_kv_inmemory.pop();
  const auto forgotten = tasks.queue_remove_kv_inmemory.pop();
  ASSERT_TRUE(learnt && forgotten);
  EXPECT_LT(forgotten->seq, learnt->seq);

  follow_up_.queue_expiry(text("s"), text("k"), ExpiryKeys{{0, {1, 2}}}, 100);
  follow_up_.queue_expiry(text("s"), text("k"), ExpiryKeys{{0, {3}}, {50, {4}}}, 100);
  const auto timers = handles_.timer_tasks->queue_depths();
  EXPECT_EQ(timers.at("add"), 1u);
  EXPECT_EQ(timers.at("update"), 1u);
  follow_up_.increase_counts(text("s"), text("k"), false, 10, true, std::nullopt);
  EXPECT_EQ(handles_.counting_tasks->queue_depths().at("increase_inmemory"), 1u);
}

}  // namespace
}  // namespace kestrova::crud
