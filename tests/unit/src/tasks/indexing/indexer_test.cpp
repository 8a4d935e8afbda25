// The indexer loop: what a turn does with each kind of queued work, its pacing and its end.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/flags/structure.hpp"
#include "src/root_inmemory_index/structure.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"
#include "src/tasks/indexing/functions.hpp"
#include "src/tasks/indexing/structure.hpp"
#include "src/tasks/indexing/utils/index_tasks_operation_persistent/functions.hpp"
#include "src/tasks/indexing/wal.hpp"
#include "tests/unit/src/tasks/support/task_support.hpp"
#include "tests/unit/support/runtime_fixture.hpp"

namespace kestrova::tasks::indexing {
namespace {

namespace fs = std::filesystem;
using tasks::testing::finishes_within;
using tasks::testing::kMustFinish;
using tasks::testing::kMustNotFinish;
using tasks::testing::text;
using utils::index_tasks_operation_persistent::PersistentIndexProcessors;
using value_types::IndexValue;

// Persistent processors that take nothing, so the queues stay as deep as they are.
class Stalled final : public PersistentIndexProcessors {
 public:
  asio::awaitable<void> process(IndexTasks&, runtime::AsyncSemaphore&) override { co_return; }
  asio::awaitable<bool> sync_records() override { co_return true; }
};

class IndexerTest : public kestrova::testing::RuntimeFixture {
 protected:
  IndexerTest() : RuntimeFixture("kestrova_indexer_") {}

  void SetUp() override {
    RuntimeFixture::SetUp();
    flags_ = std::make_shared<flags::Flags>(flags::StoredFlags{}, (dir_ / "flags.qzel").string());
  }

  void attach_wal() { tasks_->wal = *IndexWal::open(dir_ / "wal"); }

  asio::awaitable<void> indexer(std::shared_ptr<PersistentIndexProcessors> persistent, IndexerPacing pacing = {}) {
    return run_indexer(index_, records_, std::move(persistent), tasks_, permits_, flags_, pacing);
  }
  // Persistent processors over a root with no keyspace open: every persistent item is dropped as applied.
  std::shared_ptr<PersistentIndexProcessors> no_keyspaces() {
    return utils::index_tasks_operation_persistent::index_processors(
        std::make_shared<root_persistent::RootPersistent>(dir_ / "data"),
        std::make_shared<system_structure::persistent_structure::SystemStructurePersisted>());
  }
  asio::awaitable<void> indexer() { return indexer(no_keyspaces()); }
  // The running flag is cleared first, so the loop runs exactly one turn.
  void one_turn() {
    flags_->stop();
    run(indexer());
  }

  bool finishes(asio::awaitable<void> work, std::chrono::milliseconds limit = kMustFinish) {
    return run(finishes_within(std::move(work), limit));
  }
  std::size_t warnings() {
    std::size_t count = 0;
    for (const auto& line : logs()) {
      if (line.level == logging::Level::Warn &&
          line.message.starts_with("index task queues backing up; producers are paying backpressure latency")) {
        ++count;
      }
    }
    return count;
  }

  std::shared_ptr<flags::Flags> flags_;
  std::shared_ptr<root_inmemory_index::IndexInmemory> index_ = std::make_shared<root_inmemory_index::IndexInmemory>();
  std::shared_ptr<root_inmemory::RootInmemory> records_ = std::make_shared<root_inmemory::RootInmemory>();
  std::shared_ptr<IndexTasks> tasks_ = std::make_shared<IndexTasks>();
  std::shared_ptr<runtime::AsyncSemaphore> permits_ = std::make_shared<runtime::AsyncSemaphore>(1);
};

// An idle turn wakes the producers waiting for room and nothing else; it writes no watermarks.
TEST_F(IndexerTest, AnEmptyTurnOnlyWakesProducers) {
  attach_wal();
  auto room = tasks_->space_available.register_waiter();
  auto progress = tasks_->persistent_progress.register_waiter();
  one_turn();
  EXPECT_TRUE(finishes(room.wait()));
  EXPECT_FALSE(finishes(progress.wait(), kMustNotFinish));
  EXPECT_FALSE(fs::exists(dir_ / "wal" / "watermarks.bin"));
}

// Once the indexer has ended, a write into a full group no longer waits for a turn that never comes:
// its work goes to the log, for the next start to replay.
TEST_F(IndexerTest, AnEndedIndexerLeavesNoProducerWaitingForRoom) {
  tasks_ = std::make_shared<IndexTasks>(1);
  attach_wal();
  one_turn();
  tasks_->queue_add_global_keys_persistent.push({});
  tasks_->queue_add_kv_inmemory.push({});
  EXPECT_TRUE(finishes(tasks_->add_task_for_global_keys(text("s"), text("k"), {Key{1}})));
  EXPECT_TRUE(finishes(tasks_->add_task_for_kv(text("s"), text("k"), {}, {Key{1}}, false)));
  EXPECT_EQ(tasks_->wal->max_seq(PersistentKind::AddGlobalKeys), 1u);
}

TEST_F(IndexerTest, InMemoryWorkLeavesThePersistentBookkeepingAlone) {
  attach_wal();
  tasks::testing::put_value(*records_, "s", "k", 1, R"({"a":1})");
  run(tasks_->add_task_for_kv(text("s"), text("k"), {IndexValue::parsed(nlohmann::json{{"a", 1}})}, {Key{1}}, false));
  auto progress = tasks_->persistent_progress.register_waiter();
  one_turn();
  EXPECT_EQ(index_->search_kv(nlohmann::json{{"a", 1}}, "s", "k").value(), std::vector<Key>{1});
  EXPECT_FALSE(finishes(progress.wait(), kMustNotFinish));
  EXPECT_FALSE(fs::exists(dir_ / "wal" / "watermarks.bin"));
}

// Persistent work is finished (here: none of it has an index database), its writers are released, the
// watermarks are recorded and the fully applied files are cut.
TEST_F(IndexerTest, PersistentWorkIsFinishedRecordedAndCut) {
  attach_wal();
  run(tasks_->add_task_for_kv(text("s"), text("k"), {IndexValue::parsed(1)}, {Key{1}}, true));
  run(tasks_->add_task_for_global_keys(text("s"), text("k"), {Key{1}}));
  run(tasks_->remove_task_for_schema(text("s"), text("k"), {"x"}, {Key{1}}, true));
  auto waiter = runtime::spawn(runtime_->executor(), tasks_->wait_for_latest_persistent());
  one_turn();
  EXPECT_TRUE(run(waiter.join()).has_value());
  EXPECT_EQ(IndexWal::read_watermarks(dir_ / "wal"), (Watermarks{1, 0, 0, 0, 0, 3, 2, 0}));
  for (const auto kind : {PersistentKind::AddKv, PersistentKind::AddGlobalKeys, PersistentKind::RemoveSchema}) {
    EXPECT_EQ(fs::file_size(dir_ / "wal" / wal_file_name(kind)), 0u) << wal_file_name(kind);
  }
}

TEST_F(IndexerTest, AFailedWatermarkWriteIsLoggedAndTheFilesAreStillCut) {
  attach_wal();
  fs::create_directories(dir_ / "wal" / "watermarks.bin.tmp");  // the temporary file cannot be made
  run(tasks_->add_task_for_global_keys(text("s"), text("k"), {Key{1}}));
  one_turn();
  const auto lines = errors();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("persist_watermarks: ", 0), 0u) << lines[0];
  EXPECT_EQ(fs::file_size(dir_ / "wal" / "add_global_keys.wal"), 0u);
}

TEST_F(IndexerTest, ABacklogIsWarnedAboutAtTheThresholdAndNotAgainSoon) {
  for (int i = 0; i < 99999; ++i) tasks_->queue_add_global_keys_persistent.push({});
  auto stalled = std::make_shared<Stalled>();
  flags_->stop();
  run(indexer(stalled));
  EXPECT_EQ(warnings(), 0u);

  tasks_->queue_remove_kv_persistent.push({});
  auto flags = std::make_shared<flags::Flags>(flags::StoredFlags{}, (dir_ / "flags.qzel").string());
  flags_ = flags;
  auto loop = runtime::spawn(runtime_->executor(), indexer(stalled, IndexerPacing{.period = std::chrono::milliseconds(5)}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // dozens of turns over the threshold
  flags->stop();
  EXPECT_TRUE(run(loop.join()).has_value());
  EXPECT_EQ(warnings(), 1u);
  const auto lines = logs();
  const auto warning = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.level == logging::Level::Warn; });
  EXPECT_NE(warning->message.find("total_depth=100000 depths={"), std::string::npos) << warning->message;
  EXPECT_NE(warning->message.find("\"add_global_keys_persistent\": 99999"), std::string::npos);
}

// A writer waiting for its persistent work does not sit out the period: the loop starts a turn at once.
TEST_F(IndexerTest, AWaitingWriterStartsATurnAtOnce) {
  const IndexerPacing hour{.period = std::chrono::hours(1)};
  auto loop = runtime::spawn(runtime_->executor(),
                             indexer(no_keyspaces(), hour));
  run(tasks_->add_task_for_global_keys(text("s"), text("k"), {Key{1}}));
  EXPECT_TRUE(finishes(tasks_->wait_for_latest_persistent()));
  run(tasks_->add_task_for_global_keys(text("s"), text("k"), {Key{2}}));
  EXPECT_TRUE(finishes(tasks_->wait_for_latest_persistent()));

  flags_->stop();
  tasks_->urgent_persistent_work.notify_one();
  EXPECT_TRUE(run(loop.join()).has_value());
}

// In-memory work gathers for the period until a batch's worth is queued; the item that completes a batch
// starts a turn at once, and the next batch does so again.
TEST_F(IndexerTest, ABatchOfInMemoryWorkStartsATurnAtOnce) {
  const auto queue_record = [&](int i) {
    tasks::testing::put_value(*records_, "s", "k", static_cast<Key>(i), R"({"a":)" + std::to_string(i) + "}");
    run(tasks_->add_task_for_kv(text("s"), text("k"), {IndexValue::parsed(nlohmann::json{{"a", i}})},
                                {static_cast<Key>(i)}, false));
  };
  const auto indexed_within = [&](int i, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      if (!index_->search_kv(nlohmann::json{{"a", i}}, "s", "k").value_or(std::vector<Key>{}).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  };
  const int batch = static_cast<int>(IndexTasks::kInmemoryBatch);
  auto first_turn = tasks_->space_available.register_waiter();
  auto loop = runtime::spawn(runtime_->executor(), indexer(no_keyspaces(), IndexerPacing{.period = std::chrono::hours(1)}));
  ASSERT_TRUE(finishes(first_turn.wait()));  // the first turn, with nothing queued, is over
  for (int round = 0; round < 2; ++round) {
    const int first = round * batch;
    for (int i = first; i < first + batch - 1; ++i) queue_record(i);
    EXPECT_FALSE(indexed_within(first, kMustNotFinish)) << "round " << round;
    queue_record(first + batch - 1);
    EXPECT_TRUE(indexed_within(first, kMustFinish)) << "round " << round;
    EXPECT_TRUE(indexed_within(first + batch - 1, kMustFinish)) << "round " << round;
  }
  flags_->stop();
  tasks_->urgent_persistent_work.notify_one();
  EXPECT_TRUE(run(loop.join()).has_value());
}

// Shutdown while producers wait on a full group: the turn in progress finishes, the waiting producers
// are let go, and the loop ends without draining anything more.
TEST_F(IndexerTest, ShutdownWithFullQueuesEndsAfterTheTurn) {
  for (int i = 0; i < 100000; ++i) tasks_->queue_add_kv_inmemory.push({});
  auto producer =
      runtime::spawn(runtime_->executor(), tasks_->add_task_for_kv(text("s"), text("k"), {}, {Key{1}}, false));
  std::this_thread::sleep_for(kMustNotFinish);
  EXPECT_FALSE(producer.is_finished());
  one_turn();
  EXPECT_TRUE(run(producer.join()).has_value());
  EXPECT_EQ(tasks_->inmemory_depth(), 1u);  // queued after the turn took its work
}

}  // namespace
}  // namespace kestrova::tasks::indexing
