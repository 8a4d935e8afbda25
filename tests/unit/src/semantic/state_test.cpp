// The semantic state: start-up with and without a usable log directory, the set-once slot, and the
// engine caches' load-once rule with the back-off after a failed load.
#include <gtest/gtest.h>

#include <atomic>

#include <asio/this_coro.hpp>

#include "src/semantic/embed_wal/structure.hpp"
#include "src/semantic/embedding/engine.hpp"
#include "src/semantic/embedding/model_files.hpp"
#include "src/semantic/keyword_index/keyword_index.hpp"
#include "src/semantic/state/structure.hpp"
#include "src/semantic/tasks/structure.hpp"
#include "kestrova_external_utils/runtime/task.hpp"
#include "tests/unit/support/runtime_fixture.hpp"

namespace kestrova::semantic::state {
namespace {

class SemanticStateTest : public kestrova::testing::RuntimeFixture {
 protected:
  SemanticStateTest() : RuntimeFixture("kestrova_semantic_state_") {}
};

TEST_F(SemanticStateTest, ReplaysTheLogAboveItsWatermarks) {
  {
    // The enclosing block drops this log before initialize opens the same directory, as a restart
    // would.
    auto wal = *embed_wal::EmbedWal::open(dir_ / "wal");
    const auto text = [](const char* v) { return std::make_shared<const std::string>(v); };
    wal->append_add(tasks::AddTask{3, text("s"), text("k"), 1, "old"});
    wal->append_add(tasks::AddTask{6, text("s"), text("k"), 2, "new"});
    wal->append_remove(tasks::RemoveTask{8, text("s"), text("k"), 3});
    wal->append_remove(tasks::RemoveTask{10, text("s"), text("k"), 4});
    // The first mark covers adds, the second removes. Add 3 is at or below 5 and remove 8 at or
    // below 9, so both count as done; add 6 and remove 10 are left to replay.
    ASSERT_TRUE(wal->persist_watermarks({5, 9}));
  }
  auto state = SemanticState::initialize(dir_ / "wal");
  ASSERT_TRUE(state->tasks->wal());
  EXPECT_EQ(state->tasks->applied(), (tasks::Watermarks{5, 9}));
  EXPECT_EQ(state->tasks->pop_add()->text, "new");
  EXPECT_EQ(state->tasks->pop_remove()->seq, 10u);
  EXPECT_FALSE(state->tasks->pop_add());
  EXPECT_EQ(logs().back().message, "embed WAL: recovered 2 pending tasks");
  // Start-up replays the log but leaves the stored vectors unloaded; the feature already counts as
  // enabled with no keyspace enrolled by the test.
  EXPECT_FALSE(state->vectors_loaded);
  EXPECT_TRUE(state->vector_index.semantic_enabled());
  // The keyword index lives beside the log directory, not inside it.
  EXPECT_EQ(state->keyword_index->root(), dir_ / keyword_index::KeywordIndex::kDirectoryName);
}

TEST_F(SemanticStateTest, RunsWithoutALogWhenItsDirectoryCannotBeMade) {
  // A plain file stands where a parent directory is needed, so creating the log directory fails
  // whatever rights the test runs with.
  write_file((dir_ / "file").string(), "x");
  auto state = SemanticState::initialize(dir_ / "file" / "wal");
  EXPECT_FALSE(state->tasks->wal());
  ASSERT_EQ(errors().size(), 1u);
  // Only the start and end are compared, because the text between them is the reason for the
  // failure, which can differ between systems.
  EXPECT_TRUE(errors()[0].starts_with("embed WAL open " + (dir_ / "file" / "wal").string() + ": "));
  EXPECT_TRUE(errors()[0].ends_with(" — running without embed WAL"));
}

TEST_F(SemanticStateTest, AFailedLoadIsNotCachedAndWaitsOutItsBackoff) {
  std::atomic<int> attempts{0};
  // The loader is passed in, so the test can count the attempts and make each one fail without any
  // model files.
  auto state = SemanticState::initialize(dir_ / "wal", [&](std::string_view key, embedding::EngineThreads) {
    ++attempts;
    return SemanticResult<std::shared_ptr<embedding::EmbeddingEngine>>(std::unexpected(SemanticError::no_such_model(key)));
  });
  EXPECT_EQ(run(state->engine_for("nope")), nullptr);
  EXPECT_EQ(run(state->engine_for("nope")), nullptr);  // within the back-off: no second attempt
  EXPECT_EQ(attempts.load(), 1);
  EXPECT_EQ(run(state->query_engine_for("nope")), nullptr);  // the other cache keeps its own record
  EXPECT_EQ(attempts.load(), 2);
  EXPECT_EQ(state->engines().size(), 0u);
  // Two lines for three calls: the one turned away by the back-off logs nothing.
  EXPECT_EQ(errors(), (std::vector<std::string>{"embedding engine load 'nope': unknown embedding model key 'nope'",
                                                "query embedding engine load 'nope': unknown embedding model key 'nope'"}));
}

TEST_F(SemanticStateTest, TwoFirstCallsBothGetAnEngineAndOneStaysCached) {
  // The result of find_model is dereferenced unchecked, so the key asked for below has to be one
  // it knows.
  auto state = SemanticState::initialize(dir_ / "wal", [this](std::string_view key, embedding::EngineThreads threads) {
    return embedding::EmbeddingEngine::load_from(*embedding::find_model(key), dir_ / "models" / std::string(key),
                                                 embedding::installed_models_dir(), threads);
  });
  // The state comes in as a parameter because a coroutine's frame keeps its parameters, but not
  // the captures of the lambda it was made from.
  auto both = run([](SemanticState& s) -> asio::awaitable<std::pair<bool, bool>> {
    auto executor = co_await asio::this_coro::executor;
    // Both calls are spawned before either is joined, so the second can arrive while the first is
    // still loading.
    auto first = runtime::spawn(executor, s.engine_for("minilm"));
    auto second = runtime::spawn(executor, s.engine_for("minilm"));
    auto a = co_await first.join();
    auto b = co_await second.join();
    // Each join result is tested before it is dereferenced; one without a value counts as no
    // engine.
    co_return std::pair{a && *a != nullptr, b && *b != nullptr};
  }(*state));
  EXPECT_TRUE(both.first);
  EXPECT_TRUE(both.second);
  // Whichever way the two calls interleave, one entry remains for the key, and the cache for
  // queries is not touched.
  EXPECT_EQ(state->engines().size(), 1u);
  EXPECT_EQ(state->query_engines().size(), 0u);
}

TEST_F(SemanticStateTest, TheSlotIsSetOnce) {
  auto first = SemanticState::initialize(dir_ / "wal");
  // The slot belongs to the whole process, so another test may have filled it already. The first
  // install can be checked only when the slot was empty before it.
  auto* before = semantic_state();
  install_state(first);
  if (before == nullptr) {
    EXPECT_EQ(semantic_state(), first.get());
  }
  // By now the slot is taken in either case, so this install must be ignored and logged.
  install_state(SemanticState::initialize(dir_ / "wal2"));
  EXPECT_NE(semantic_state(), nullptr);
  EXPECT_EQ(logs().back().message, "semantic state installed twice — second install ignored");
}

}  // namespace
}  // namespace kestrova::semantic::state
