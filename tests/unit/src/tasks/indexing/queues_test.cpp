// The index queue set: back-pressure, numbering and its order, the wait for persistent work, recovery.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/tasks/indexing/structure.hpp"
#include "src/tasks/indexing/utils/index_tasks_operation_persistent/pass.hpp"
#include "src/tasks/indexing/wal.hpp"
#include "tests/unit/src/tasks/support/task_support.hpp"
#include "tests/unit/support/runtime_fixture.hpp"

namespace kestrova::tasks::indexing {
namespace {

using tasks::testing::finishes_within;
using tasks::testing::kMustFinish;
using tasks::testing::kMustNotFinish;
using tasks::testing::text;
using value_types::IndexValue;

class IndexTasksTest : public kestrova::testing::RuntimeFixture {
 protected:
  IndexTasksTest() : RuntimeFixture("kestrova_index_tasks_") {}

  std::shared_ptr<IndexWal> attach_wal() {
    auto wal = IndexWal::open(dir_);
    EXPECT_TRUE(wal.has_value());
    tasks_->wal = *wal;
    return *wal;
  }

  bool finishes(asio::awaitable<void> work, std::chrono::milliseconds limit = kMustFinish) {
    return run(finishes_within(std::move(work), limit));
  }

  // Names are made before the co_await: g++ 12 mishandles string literals inside a co_await expression.
  asio::awaitable<void> add_global(Key key) {
    auto store = text("s");
    auto keyspace = text("k");
    std::vector<Key> keys{key};
    co_await tasks_->add_task_for_global_keys(std::move(store), std::move(keyspace), std::move(keys));
  }

  template <typename Item>
  static std::vector<std::uint64_t> drain(FifoQueue<Numbered<Item>>& queue) {
    std::vector<std::uint64_t> seqs;
    while (auto numbered = queue.pop()) seqs.push_back(numbered->seq);
    return seqs;
  }

  std::shared_ptr<IndexTasks> tasks_ = std::make_shared<IndexTasks>();
};

TEST_F(IndexTasksTest, AFreshSetIsEmptyAndWaitsForNothing) {
  const auto depths = tasks_->queue_depths();
  EXPECT_EQ(depths.size(), 14u);
  for (const auto& [name, depth] : depths) EXPECT_EQ(depth, 0u) << name;
  EXPECT_TRUE(depths.contains("remove_global_keys_persistent"));
  EXPECT_EQ(tasks_->total_depth(), 0u);

  EXPECT_TRUE(finishes(tasks_->wait_for_latest_persistent()));
  // Nothing was numbered, so the indexer was not asked for a turn either.
  EXPECT_FALSE(finishes(tasks_->urgent_persistent_work.notified(), kMustNotFinish));
}

TEST_F(IndexTasksTest, TheWaitCoversExactlyTheWorkNumberedBeforeIt) {
  run(add_global(1));
  auto waiter = runtime::spawn(runtime_->executor(), tasks_->wait_for_latest_persistent());
  EXPECT_TRUE(finishes(tasks_->urgent_persistent_work.notified()));  // the indexer is asked for a turn
  run(add_global(2));                                               // numbered after the wait began

  tasks_->complete_persistent_many({});
  tasks_->complete_persistent_many({7});  // never pending
  std::this_thread::sleep_for(kMustNotFinish);
  EXPECT_FALSE(waiter.is_finished());

  tasks_->complete_persistent_many({1});
  EXPECT_TRUE(run(waiter.join()).has_value());
  EXPECT_TRUE(tasks_->has_pending_at_or_below(2));
}

// Completing numbers that are not pending wakes nobody.
TEST_F(IndexTasksTest, CompletingNothingPendingWakesNobody) {
  auto registration = tasks_->persistent_progress.register_waiter();
  tasks_->complete_persistent_many({3});
  EXPECT_FALSE(finishes(registration.wait(), kMustNotFinish));
  tasks_->register_persistent(3);
  tasks_->complete_persistent_many({3});
  EXPECT_TRUE(finishes(registration.wait()));
}

// A completion of more numbers than one lock section takes takes every one of them out.
TEST_F(IndexTasksTest, CompletingManyNumbersTakesEachOut) {
  std::vector<std::uint64_t> completed;
  for (std::uint64_t seq = 1; seq <= 200; ++seq) {
    tasks_->register_persistent(seq);
    if (seq != 130) completed.push_back(seq);
  }
  auto registration = tasks_->persistent_progress.register_waiter();
  tasks_->complete_persistent_many(completed);
  EXPECT_TRUE(finishes(registration.wait()));
  EXPECT_FALSE(tasks_->has_pending_at_or_below(129));
  EXPECT_TRUE(tasks_->has_pending_at_or_below(130));
  tasks_->complete_persistent_many({130});
  EXPECT_FALSE(tasks_->has_pending_at_or_below(200));
}

// A pair's two queues are taken whole, in one order of numbers, and leave the group's count with them.
TEST_F(IndexTasksTest, APairOfQueuesIsTakenWholeInSequenceOrder) {
  struct Case {
    std::vector<std::uint64_t> additions;
    std::vector<std::uint64_t> removals;
  };
  const std::vector<Case> cases{{{1, 4, 5}, {2, 3, 6}}, {{2}, {1}}, {{}, {1, 2}}, {{1, 2}, {}}, {{}, {}}};
  for (const auto& [additions, removals] : cases) {
    for (const std::uint64_t seq : additions) tasks_->queue_add_global_keys_persistent.push({seq, {}});
    for (const std::uint64_t seq : removals) tasks_->queue_remove_global_keys_persistent.push({seq, {}});
    std::vector<std::uint64_t> expected = additions;
    expected.insert(expected.end(), removals.begin(), removals.end());
    std::ranges::sort(expected);

    std::vector<std::uint64_t> seqs;
    std::vector<bool> added;
    for (const auto& taken : utils::index_tasks_operation_persistent::take_in_order(
             tasks_->queue_add_global_keys_persistent, tasks_->queue_remove_global_keys_persistent)) {
      seqs.push_back(taken.seq);
      added.push_back(taken.addition());
    }
    EXPECT_EQ(seqs, expected);
    for (std::size_t i = 0; i < seqs.size(); ++i) {
      EXPECT_EQ(added[i], std::ranges::find(additions, seqs[i]) != additions.end()) << seqs[i];
    }
    EXPECT_EQ(tasks_->persistent_depth(), 0u);
    EXPECT_TRUE(tasks_->queue_add_global_keys_persistent.empty());
    EXPECT_TRUE(tasks_->queue_remove_global_keys_persistent.empty());
  }
}

// Each group is bounded on its own: a full in-memory group holds in-memory producers until the indexer
// wakes them with room, and never holds persistent ones.
TEST_F(IndexTasksTest, ProducersWaitWhileTheirGroupIsFull) {
  tasks_ = std::make_shared<IndexTasks>(std::size_t{1} << 20);  // the item bound alone
  for (int i = 0; i < 99999; ++i) tasks_->queue_add_kv_inmemory.push({});
  EXPECT_TRUE(finishes(tasks_->add_task_for_kv(text("s"), text("k"), {}, {Key{1}}, false)));
  ASSERT_EQ(tasks_->inmemory_depth(), 100000u);

  auto blocked =
      runtime::spawn(runtime_->executor(), tasks_->add_task_for_schema(text("s"), text("k"), {"x"}, {Key{1}}, false));
  EXPECT_TRUE(finishes(tasks_->add_task_for_kv(text("s"), text("k"), {}, {Key{1}}, true)));
  std::this_thread::sleep_for(kMustNotFinish);
  tasks_->space_available.notify_waiters();  // woken, but still no room
  std::this_thread::sleep_for(kMustNotFinish);
  EXPECT_FALSE(blocked.is_finished());

  tasks_->queue_add_kv_inmemory.pop();
  tasks_->space_available.notify_waiters();
  EXPECT_TRUE(run(blocked.join()).has_value());
  EXPECT_EQ(tasks_->queue_add_schema_inmemory.size(), 1u);
}

// One write's schema item as a writer queues it: a persistent writer waits for room after queuing.
asio::awaitable<void> write_schema(std::shared_ptr<IndexTasks> tasks, Key key, bool persistent) {
  const auto store = text("s");
  const auto keyspace = text("k");
  std::vector<std::string> schemas{"x"};
  std::vector<Key> keys{key};
  co_await tasks->add_task_for_schema(store, keyspace, std::move(schemas), std::move(keys), persistent);
  if (persistent) co_await tasks->acquire_persistent_slot();
}

// The records an item carries count too: one bulk item fills a group that is far from its item bound,
// while a group with room takes an item of any size. Each group again on its own. A persistent writer
// facing a full group has its item logged and queued before it waits: a kill while it waits must not
// lose the work of a record already written.
TEST_F(IndexTasksTest, AGroupIsFullAtItsRecordBoundAsWell) {
  auto tasks = std::make_shared<IndexTasks>(4);
  tasks->wal = attach_wal();
  const std::vector<Key> bulk{1, 2, 3, 4, 5, 6};
  for (const bool persistent : {false, true}) {
    EXPECT_TRUE(finishes(tasks->add_task_for_kv(text("s"), text("k"), {}, bulk, persistent)));
    EXPECT_EQ(persistent ? tasks->persistent_records() : tasks->inmemory_records(), 6u);

    auto blocked = runtime::spawn(runtime_->executor(), write_schema(tasks, Key{7}, persistent));
    std::this_thread::sleep_for(kMustNotFinish);
    EXPECT_FALSE(blocked.is_finished()) << persistent;
    auto& schemas = persistent ? tasks->queue_add_schema_persistent : tasks->queue_add_schema_inmemory;
    const std::size_t logged = IndexWal::scan<SchemaAddTask>(dir_, PersistentKind::AddSchema, 0).size();
    EXPECT_EQ(schemas.size(), persistent ? 1u : 0u);
    EXPECT_EQ(logged, persistent ? 1u : 0u);

    auto& queue = persistent ? tasks->queue_add_kv_persistent : tasks->queue_add_kv_inmemory;
    EXPECT_EQ(queue.take_all().size(), 1u);
    tasks->space_available.notify_waiters();
    EXPECT_TRUE(run(blocked.join()).has_value());
    EXPECT_EQ(schemas.take_all().size(), 1u);
    EXPECT_EQ(tasks->inmemory_records() + tasks->persistent_records(), 0u);
  }
}

// Writers on every worker against a consumer that drains slowly: every item arrives, in order within
// its kind, and the group never holds more than its bound plus one item per writer.
TEST_F(IndexTasksTest, WritersAtTheRecordBoundWaitAndLoseNothing) {
  constexpr std::size_t kBound = 8;
  constexpr int kProducers = 4;
  constexpr int kItems = 60;
  auto tasks = std::make_shared<IndexTasks>(kBound);
  const auto producer = [](std::shared_ptr<IndexTasks> tasks) -> asio::awaitable<void> {
    const auto store = text("s");
    const auto keyspace = text("k");
    for (int i = 0; i < kItems; ++i) {
      std::vector<Key> keys{Key(i), Key(i + 1), Key(i + 2)};
      co_await tasks->add_task_for_global_keys(store, keyspace, std::move(keys));
      co_await tasks->acquire_persistent_slot();
    }
  };
  std::vector<runtime::JoinHandle<void>> producers;
  for (int i = 0; i < kProducers; ++i) producers.push_back(runtime::spawn(runtime_->executor(), producer(tasks)));

  std::vector<std::uint64_t> seqs;
  std::size_t most_records = 0;
  for (int round = 0; round < 10000 && seqs.size() < std::size_t{kProducers * kItems}; ++round) {
    most_records = std::max(most_records, tasks->persistent_records());
    for (auto& numbered : tasks->queue_add_global_keys_persistent.take_all()) {
      EXPECT_EQ(numbered.item.keys.size(), 3u);
      seqs.push_back(numbered.seq);
    }
    tasks->space_available.notify_waiters();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(seqs.size(), std::size_t{kProducers * kItems});
  for (auto& handle : producers) ASSERT_TRUE(run(handle.join()).has_value());
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
  EXPECT_EQ(seqs.front(), 1u);
  EXPECT_EQ(seqs.back(), std::uint64_t{kProducers * kItems});
  EXPECT_LT(most_records, kBound + 3 * kProducers);
  EXPECT_EQ(tasks->persistent_records(), 0u);
}

asio::awaitable<void> produce(std::shared_ptr<IndexTasks> tasks, int count) {
  const auto store = text("s");
  const auto keyspace = text("k");
  const std::vector<Key> keys{1};
  const std::vector<std::string> schemas{"x"};
  for (int i = 0; i < count; ++i) {
    std::vector<std::optional<IndexValue>> values{IndexValue::parsed(i)};
    co_await tasks->add_task_for_kv(store, keyspace, std::move(values), keys, true);
    co_await tasks->add_task_for_schema(store, keyspace, schemas, keys, true);
  }
}

// Producers on every worker at once: within a kind the queue, the log and the numbers keep one order.
TEST_F(IndexTasksTest, WithinAKindQueueLogAndSequenceOrderAgree) {
  attach_wal();
  std::vector<runtime::JoinHandle<void>> producers;
  for (int i = 0; i < 8; ++i) producers.push_back(runtime::spawn(runtime_->executor(), produce(tasks_, 50)));
  for (auto& producer : producers) ASSERT_TRUE(run(producer.join()).has_value());

  const auto kv = drain(tasks_->queue_add_kv_persistent);
  const auto schema = drain(tasks_->queue_add_schema_persistent);
  ASSERT_EQ(kv.size(), 400u);
  ASSERT_EQ(schema.size(), 400u);
  EXPECT_TRUE(std::is_sorted(kv.begin(), kv.end()));
  EXPECT_TRUE(std::is_sorted(schema.begin(), schema.end()));

  std::vector<std::uint64_t> logged;
  for (const auto& numbered : IndexWal::scan<KvTask>(dir_, PersistentKind::AddKv, 0)) logged.push_back(numbered.seq);
  EXPECT_EQ(logged, kv);

  std::vector<std::uint64_t> all(kv);
  all.insert(all.end(), schema.begin(), schema.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.front(), 1u);
  EXPECT_EQ(all.back(), 800u);
}

// While it is held, no file may grow: writes fail as they would on a full disk.
class FileSizeLimit {
 public:
  FileSizeLimit() {
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit none = previous_;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit previous_{};
  sighandler_t previous_handler_{};
};

TEST_F(IndexTasksTest, AnItemWhoseRecordCannotBeWrittenIsStillQueuedAndWaitedFor) {
  attach_wal();
  {
    FileSizeLimit full_disk;
    run(tasks_->add_task_for_kv(text("s"), text("k"), {IndexValue::parsed(1)}, {Key{1}}, true));
  }
  const auto lines = errors();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("WAL append add_kv.wal seq=1: ", 0), 0u) << lines[0];
  EXPECT_EQ(tasks_->queue_add_kv_persistent.size(), 1u);
  EXPECT_FALSE(finishes(tasks_->wait_for_latest_persistent(), kMustNotFinish));
}

TEST_F(IndexTasksTest, RecoveryTakesTheWatermarksOverAndNumbersPastThem) {
  auto wal = attach_wal();
  ASSERT_TRUE(wal->persist_watermarks({5, 9, 0, 0, 0, 0, 0, 0}));
  tasks_->recover_from_wal(*wal);
  EXPECT_EQ(tasks_->total_depth(), 0u);
  EXPECT_EQ(tasks_->applied(PersistentKind::AddKv), 5u);
  EXPECT_EQ(tasks_->applied(PersistentKind::RemoveKv), 9u);
  EXPECT_EQ(tasks_->next_persistent_seq(), 10u);

  IndexTasks fresh;
  auto empty = IndexWal::open(dir_ / "empty");
  fresh.recover_from_wal(**empty);
  EXPECT_EQ(fresh.next_persistent_seq(), 1u);
  EXPECT_EQ(fresh.applied_watermarks(), Watermarks{});
}

// A persistent timestamp item whose records have no timestamp field (absent or empty maps, or no keys)
// is dropped: no number, no log record, nothing queued. One field is enough to file it, removals alike.
// In memory every item is queued.
TEST_F(IndexTasksTest, PersistentTimestampItemsWithoutAFieldAreDropped) {
  using Maps = std::vector<std::optional<TimestampMap>>;
  auto wal = attach_wal();
  auto add = [&](Maps maps, std::vector<Key> keys, bool persistent) -> asio::awaitable<void> {
    auto store = text("s");
    auto keyspace = text("k");
    co_await tasks_->add_task_for_timestamps(std::move(store), std::move(keyspace), std::move(maps), std::move(keys),
                                             persistent);
  };
  auto remove = [&](Maps maps, std::vector<Key> keys) -> asio::awaitable<void> {
    auto store = text("s");
    auto keyspace = text("k");
    co_await tasks_->remove_task_for_timestamps(std::move(store), std::move(keyspace), std::move(maps),
                                                std::move(keys), true);
  };
  run(add(Maps{std::nullopt, TimestampMap{}}, {Key{1}, Key{2}}, true));
  run(add(Maps{}, {}, true));
  run(remove(Maps{std::nullopt}, {Key{1}}));
  EXPECT_EQ(tasks_->next_persistent_seq(), 1u);
  EXPECT_EQ(tasks_->persistent_depth(), 0u);
  EXPECT_EQ(wal->max_seq(PersistentKind::AddTimestamp), 0u);
  EXPECT_EQ(wal->max_seq(PersistentKind::RemoveTimestamp), 0u);

  run(add(Maps{std::nullopt, TimestampMap{{"t", 5}}}, {Key{1}, Key{2}}, true));
  run(remove(Maps{TimestampMap{{"t", 5}}}, {Key{2}}));
  EXPECT_EQ(drain(tasks_->queue_add_timestamp_persistent), std::vector<std::uint64_t>{1});
  EXPECT_EQ(drain(tasks_->queue_remove_timestamp_persistent), std::vector<std::uint64_t>{2});
  EXPECT_EQ(wal->max_seq(PersistentKind::RemoveTimestamp), 2u);

  run(add(Maps{std::nullopt}, {Key{3}}, false));
  EXPECT_EQ(tasks_->queue_add_timestamp_inmemory.size(), 1u);
}

// Records above their kind's watermark are queued again in file order and are pending, so a writer
// waiting right after start-up waits for them; a watermarks file of the wrong size replays everything.
TEST_F(IndexTasksTest, RecoveryQueuesWhatLiesAboveTheWatermarks) {
  {
    auto wal = *IndexWal::open(dir_);
    const KvTask kv{text("s"), text("k"), {IndexValue::parsed(1)}, {Key{1}}};
    wal->append_kv(PersistentKind::AddKv, 3, kv);
    wal->append_kv(PersistentKind::AddKv, 4, kv);
    wal->append(PersistentKind::RemoveSchema, 6, SchemaRemoveTask{text("s"), text("k"), {"x"}, {Key{1}}});
    ASSERT_TRUE(wal->persist_watermarks({3, 0, 0, 0, 0, 0, 0, 0}));
  }
  auto wal = attach_wal();
  tasks_->recover_from_wal(*wal);
  EXPECT_EQ(tasks_->next_persistent_seq(), 7u);
  EXPECT_EQ(tasks_->applied(PersistentKind::AddKv), 3u);

  auto waiter = runtime::spawn(runtime_->executor(), tasks_->wait_for_latest_persistent());
  EXPECT_EQ(drain(tasks_->queue_add_kv_persistent), std::vector<std::uint64_t>{4});
  EXPECT_EQ(drain(tasks_->queue_remove_schema_persistent), std::vector<std::uint64_t>{6});
  tasks_->complete_persistent_many({4});
  std::this_thread::sleep_for(kMustNotFinish);
  EXPECT_FALSE(waiter.is_finished());
  tasks_->complete_persistent_many({6});
  EXPECT_TRUE(run(waiter.join()).has_value());

  for (const std::size_t size : {63u, 65u}) {
    write_file((dir_ / "watermarks.bin").string(), std::string(size, '\x7F'));
    IndexTasks replayed;
    replayed.recover_from_wal(*wal);
    EXPECT_EQ(replayed.persistent_depth(), 3u) << size;
    EXPECT_EQ(replayed.applied_watermarks(), Watermarks{});
  }
}

}  // namespace
}  // namespace kestrova::tasks::indexing
