// The write and delete hooks against a real state: what each queues for enrolled, unenrolled, external
// and switched-off keyspaces, the client-vector marks, and the wait for the search index.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/semantic/embed_wal/structure.hpp"
#include "src/semantic/state/structure.hpp"
#include "src/semantic/tasks/structure.hpp"
#include "src/semantic_hooks/functions.hpp"
#include "tests/unit/src/tasks/support/task_support.hpp"
#include "tests/unit/support/runtime_fixture.hpp"

namespace kestrova::semantic_hooks {
namespace {

using kestrova::tasks::testing::finishes_within;
using kestrova::tasks::testing::kMustNotFinish;
using semantic::state::SemanticState;
using semantic::vector_index::SemanticConfig;
using semantic::vector_index::SemanticSource;
using value_types::IndexValue;

SharedText text(const char* value) { return std::make_shared<const std::string>(value); }

class SemanticHooksTest : public kestrova::testing::RuntimeFixture {
 protected:
  SemanticHooksTest() : RuntimeFixture("kestrova_semantic_hooks_") {}

  void SetUp() override {
    RuntimeFixture::SetUp();
    state_ = SemanticState::initialize(dir_ / "wal");
    // The tests stand in for the worker and pop tasks by hand. With no consumer registered, the
    // wait for the search index ends even while removals are pending, so the tests that expect it
    // to block need this call.
    state_->tasks->register_consumer();
  }

  // Puts the config straight into the vector index under "s". With no field given, the raw value
  // itself is the text to embed: writing "some text" queues an add of "some text".
  void enrol(const char* keyspace, std::optional<std::string> field, SemanticSource source = SemanticSource::Onboard) {
    SemanticConfig config;
    config.model_key = text("minilm");
    config.model_id = 1;
    config.dim = 384;
    config.field = std::move(field);
    config.source = source;
    state_->vector_index.set_config("s", keyspace, config);
  }
  void write(const char* keyspace, std::vector<Key> keys, std::vector<std::optional<IndexValue>> values) {
    run(embed_on_write(state_.get(), text("s"), text(keyspace), std::move(keys), std::move(values)));
  }
  void remove(const char* keyspace, std::vector<Key> keys) {
    run(embed_on_delete(state_.get(), "s", keyspace, std::move(keys)));
  }
  // Pops until the queue is empty, so a second call sees only the tasks queued since the first.
  // That is what lets one test check several steps in turn.
  std::vector<std::pair<Key, std::string>> adds() {
    std::vector<std::pair<Key, std::string>> popped;
    while (auto task = state_->tasks->pop_add()) popped.emplace_back(task->key, task->text);
    return popped;
  }
  std::vector<Key> removes() {
    std::vector<Key> popped;
    while (auto task = state_->tasks->pop_remove()) popped.push_back(task->key);
    return popped;
  }

  std::shared_ptr<SemanticState> state_;
};

TEST_F(SemanticHooksTest, AWriteQueuesTheTextOfEachRecordOfAnEnrolledKeyspace) {
  enrol("k", "title");
  // Four keys but three values: key 4 has no record to read and must be passed over. Key 2's null
  // title gives no text either, while key 3's number 42 is embedded as "42", so two adds are
  // expected.
  write("k", {1, 2, 3, 4}, {IndexValue::raw(R"({"title":"Red bike"})"), IndexValue::raw(R"({"title":null})"),
                            IndexValue::parsed(nlohmann::json{{"title", 42}})});
  EXPECT_EQ(adds(), (std::vector<std::pair<Key, std::string>>{{1, "Red bike"}, {3, "42"}}));
  EXPECT_TRUE(removes().empty());
  // Each task was logged before it was queued.
  EXPECT_EQ(state_->tasks->wal()->recover_all({}).adds.size(), 2u);

  // The queues were drained above, so anything popped from here on could only come from the
  // unenrolled keyspace.
  write("unenrolled", {5}, {IndexValue::raw(R"({"title":"x"})")});
  remove("unenrolled", {5});
  EXPECT_TRUE(adds().empty());
  EXPECT_TRUE(removes().empty());
}

TEST_F(SemanticHooksTest, ExternalKeyspacesDropTheClientVectorOfEveryWrittenKey) {
  enrol("ext", std::nullopt, SemanticSource::External);
  state_->vector_index.mark_precomputed("s", "ext", 1);
  write("ext", {1, 2}, {IndexValue::raw("some text"), IndexValue::raw("")});
  EXPECT_EQ(adds(), (std::vector<std::pair<Key, std::string>>{{1, "some text"}}));
  // Both keys get a removal, though only key 1 was marked as holding a client vector and only key
  // 1 gives an add. The removal does not depend on the mark, and the mark itself is gone
  // afterwards.
  EXPECT_EQ(removes(), (std::vector<Key>{1, 2}));
  EXPECT_FALSE(state_->vector_index.is_precomputed("s", "ext", 1));
}

TEST_F(SemanticHooksTest, WithTheSwitchOffWritesQueueNothingAndDeletesStillDo) {
  enrol("k", std::nullopt);
  // The leading false is the switch. The keyspace stays enrolled, so the missing add below is due
  // to the switch alone.
  state_->vector_index.set_settings({false, "bge-small", std::nullopt});
  write("k", {1}, {IndexValue::raw("text")});
  EXPECT_TRUE(adds().empty());
  state_->vector_index.mark_precomputed("s", "k", 2);
  // Key 2 carries a mark and key 3 does not, yet both removals are queued.
  remove("k", {2, 3});
  EXPECT_EQ(removes(), (std::vector<Key>{2, 3}));
  EXPECT_FALSE(state_->vector_index.is_precomputed("s", "k", 2));
  // Pending work or not, the wait for the search index does not apply while the switch is off.
  remove("k", {4});
  // A consumer is registered and the removal of key 4 has not been popped, so without the switch
  // being off this wait would have something to wait for.
  EXPECT_TRUE(run(finishes_within(wait_for_latest_search_index(state_.get()), kMustNotFinish)));
}

TEST_F(SemanticHooksTest, DeletesFinishWhenNoWorkerDrainsTheQueues) {
  enrol("k", std::nullopt);
  // Undoes the registration made in SetUp, so nothing is expected to empty the queues.
  state_->tasks->unregister_consumer();
  std::vector<Key> many(100);
  for (Key i = 0; i < 100; ++i) many[i] = i;
  // A hundred removals go in with nobody popping. The delete must not block on a full queue, and
  // the count at the end shows that each one still reached the log.
  EXPECT_TRUE(run(finishes_within(embed_on_delete(state_.get(), "s", "k", many), std::chrono::seconds(10))));
  EXPECT_TRUE(run(finishes_within(wait_for_latest_search_index(state_.get()), kMustNotFinish)));
  EXPECT_EQ(state_->tasks->wal()->recover_all({}).removes.size(), 100u);
}

TEST_F(SemanticHooksTest, TheWaitEndsWhenTheWorkerHasFinishedEarlierTasks) {
  enrol("k", std::nullopt);
  write("k", {1}, {IndexValue::raw("text")});
  // The add is queued but not finished, so the wait must run into its limit here. This is the
  // counterpart that gives the passing wait below its meaning.
  EXPECT_FALSE(run(finishes_within(wait_for_latest_search_index(state_.get()), kMustNotFinish)));
  // The write above queued exactly one add, which makes the dereference valid. Its sequence number
  // is what complete_live needs to mark the work as done.
  const std::uint64_t done[] = {state_->tasks->pop_add()->seq};
  state_->tasks->complete_live(done);
  EXPECT_TRUE(run(finishes_within(wait_for_latest_search_index(state_.get()), kMustNotFinish)));
  // No state installed: every hook returns at once.
  EXPECT_TRUE(run(finishes_within(embed_on_delete(nullptr, "s", "k", {1}), kMustNotFinish)));
}

}  // namespace
}  // namespace kestrova::semantic_hooks
