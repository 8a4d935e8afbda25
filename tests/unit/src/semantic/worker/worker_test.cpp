// The embedder worker with the real minilm model: a key's live tasks applied as its record stands, racing
// writers with the queue full converging to the records, client
// vectors left alone, unenrolled keyspaces reported once, backfills resumed at start (marked ones and those
// with an empty keyword index) and a backfill's tasks checked against the records as they are when
// applied; for persistent keyspaces the stored vectors written, deleted and rebuilt at the next start, the
// graph saved while running, and removes applied while semantic search is off.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "kestrova_external_utils/runtime/task.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/flags/structure.hpp"
#include "src/root_item/structure.hpp"
#include "src/root_persistent/layout.hpp"
#include "src/root_persistent/maps.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/semantic/embedding/engine.hpp"
#include "src/semantic/embedding/model_files.hpp"
#include "src/semantic/keyword_index/keyword_index.hpp"
#include "src/semantic/state/startup.hpp"
#include "src/semantic/state/structure.hpp"
#include "src/semantic/tasks/structure.hpp"
#include "src/semantic/vector_index/functions.hpp"
#include "src/semantic/vector_index/graph_file.hpp"
#include "src/semantic/vector_index/keyspace_vectors.hpp"
#include "src/semantic/vector_index/record_format.hpp"
#include "src/semantic/worker/functions.hpp"
#include "vask/iter.hpp"
#include "tests/unit/src/tasks/support/task_support.hpp"
#include "tests/unit/support/runtime_fixture.hpp"

namespace kestrova::semantic::worker {
namespace {

using state::SemanticState;
using kestrova::tasks::testing::erase_record;
using kestrova::tasks::testing::put_value;
using kestrova::tasks::testing::text;
using vector_index::SemanticConfig;
using vector_index::SemanticSource;

constexpr std::uint16_t kMinilmId = 1;
constexpr std::uint16_t kDims = 384;

// The configurations file lives below the base directory, which the process fixes at its first use.
const std::filesystem::path& base_dir() {
  static const std::filesystem::path dir = [] {
    auto path = std::filesystem::temp_directory_path() / ("kestrova_worker_base_" + std::to_string(::getpid()));
    ::setenv("KESTROVA_BASE_DIR", path.c_str(), 1);
    return path;
  }();
  return dir;
}

class EmbedderWorkerTest : public kestrova::testing::RuntimeFixture {
 protected:
  EmbedderWorkerTest() : RuntimeFixture("kestrova_embedder_worker_") {}

  void SetUp() override {
    RuntimeFixture::SetUp();
    std::filesystem::remove_all(base_dir());
    roots_.inmemory = std::make_shared<root_inmemory::RootInmemory>();
    start_process();
  }

  void TearDown() override {
    stop_worker();
    RuntimeFixture::TearDown();
    std::filesystem::remove_all(base_dir());
  }

  // What a server start builds: the semantic state over the log directory, the persistent root over the
  // data directory, the flags.
  void start_process(tasks::EmbedTasks::Limits limits = tasks::EmbedTasks::default_limits()) {
    const auto models = dir_ / "models";
    state_ = SemanticState::initialize(
        dir_ / "wal",
        [models](std::string_view key, embedding::EngineThreads threads) {
          return embedding::EmbeddingEngine::load_from(*embedding::find_model(key), models / key,
                                                       embedding::installed_models_dir(), threads);
        },
        limits);
    roots_.persistent = std::make_shared<root_persistent::RootPersistent>(dir_ / "data");
    flags_ = std::make_shared<flags::Flags>(flags::StoredFlags{}, (dir_ / "flags.qzel").string());
  }

  void stop_worker() {
    if (!worker_) return;
    flags_->stop();
    (void)run(worker_->join());
    worker_.reset();
  }

  // A restart: everything closed (the keyword indexes on disk included) and built again over the same
  // directories; enrolments and persistent keyspaces are for the test to bring back.
  void restart_process(tasks::EmbedTasks::Limits limits = tasks::EmbedTasks::default_limits()) {
    stop_worker();
    run(roots_.persistent->close_all());
    state_.reset();
    roots_.persistent.reset();
    start_process(limits);
  }

  void enrol(const std::string& keyspace, SemanticSource source, std::optional<std::string> field, bool pending,
             bool persistent = false) {
    SemanticConfig config;
    config.model_key = text(source == SemanticSource::Onboard ? "minilm" : "client-profile");
    config.model_id = source == SemanticSource::Onboard ? kMinilmId : 0;
    config.dim = kDims;
    config.source = source;
    config.field = std::move(field);
    config.backfill_pending = pending;
    config.persistent = persistent;
    state_->vector_index.set_config("s", keyspace, config);
  }

  // Opens the persistent keyspace (its directories are kept over a restart).
  void open_persistent(const std::string& keyspace) {
    ASSERT_TRUE(run(roots_.persistent->add_new_store_and_keyspace("s", keyspace, {0}, 1 << 20, false)));
  }

  void put_persistent(const std::string& keyspace, Key key, std::string value) {
    auto bytes = root_item::RootItem{.value = std::move(value)}.convert_to_bytes();
    ASSERT_TRUE(bytes.has_value());
    auto tree = roots_.persistent->maps().volume_tree("s", keyspace, key_volume(key));
    ASSERT_TRUE(tree.has_value());
    ASSERT_TRUE(tree->insert(root_persistent::layout::key_bytes(key), vask::IVec(*bytes)));
  }

  void erase_persistent(const std::string& keyspace, Key key) {
    ASSERT_TRUE(roots_.persistent->maps().volume_tree("s", keyspace, key_volume(key))->remove(
        root_persistent::layout::key_bytes(key)));
  }

  // The keys of the keyspace's stored vectors, ascending.
  std::vector<Key> stored_vector_keys(const std::string& keyspace) {
    std::vector<Key> keys;
    auto tree = roots_.persistent->maps().index_tree("s", keyspace, std::string(vector_index::kVectorsTree));
    if (!tree) return keys;
    auto iter = tree->iter();
    while (auto item = iter.next()) {
      EXPECT_TRUE(item->has_value());
      if (!*item) break;
      keys.push_back(*root_persistent::layout::key_from_bytes((*item)->first.bytes()));
    }
    return keys;
  }

  bool logged(const std::string& message) {
    const auto lines = logs();
    return std::ranges::any_of(lines, [&](const auto& line) { return line.message == message; });
  }

  // Work queued before the worker runs reaches the queues only while a consumer is announced.
  void queue_without_restore() {
    state_->tasks->register_consumer();
    state_->vectors_loaded = true;
  }

  void start_worker() {
    worker_.emplace(runtime::spawn(runtime_->executor(),
                                   run_embedder(state_.get(), roots_, flags_, {std::chrono::milliseconds(10), 256})));
  }

  // Until every live task queued so far is applied.
  void settle_live() { run(state_->tasks->wait_for_latest_live()); }

  void wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(done());
  }

  std::vector<Key> keyword_hits(const std::string& keyspace, const std::string& query) {
    auto hits = state_->keyword_index->search("s", keyspace, false, query, 100);
    EXPECT_TRUE(hits.has_value());
    std::vector<Key> keys;
    for (const auto& [key, score] : hits.value_or(std::vector<keyword_index::KeywordHit>{})) keys.push_back(key);
    return keys;
  }

  std::shared_ptr<vector_index::KeyspaceVectors> vectors(const std::string& keyspace) {
    return state_->vector_index.get("s", keyspace);
  }

  // A unit vector along axis `axis`, as a client would supply it.
  static std::vector<float> axis_vector(std::size_t axis) {
    std::vector<float> vector(kDims, 0.0F);
    vector[axis] = 1.0F;
    return vector;
  }

  std::vector<float> embedded(const std::string& text) {
    auto engine = run(state_->engine_for("minilm"));
    EXPECT_NE(engine, nullptr);
    auto vector = engine->embed_query(text);
    EXPECT_TRUE(vector.has_value());
    return vector.value_or(std::vector<float>(kDims, 0.0F));
  }

  float score_of(const std::string& keyspace, Key key, const std::vector<float>& query) {
    auto hits = vectors(keyspace)->search(query, 10);
    EXPECT_TRUE(hits.has_value());
    for (const auto& [hit, score] : hits.value_or(std::vector<vector_index::VectorHit>{})) {
      if (hit == key) return score;
    }
    return -2.0F;
  }

  std::shared_ptr<SemanticState> state_;
  records::DataRoots roots_;
  std::shared_ptr<flags::Flags> flags_;
  std::optional<runtime::JoinHandle<void>> worker_;
};

// Tasks of one key can be numbered in another order than their records were written (two writers
// released together from a full queue), and carry texts the record no longer holds: the record decides.
TEST_F(EmbedderWorkerTest, AKeysLiveTasksFollowItsRecordWhateverTheirOrderAndTexts) {
  enrol("k", SemanticSource::Onboard, std::nullopt, false);
  queue_without_restore();
  // Key 1 was deleted and written again; key 2 was written and then deleted for good; key 3's last write
  // holds the lava text while the later-numbered task carries the bread text of the write before it; key
  // 4 was written again after its delete, whose task was numbered last.
  put_value(*roots_.inmemory, "s", "k", 1, "a red bicycle");
  put_value(*roots_.inmemory, "s", "k", 3, "volcanic eruption with lava");
  put_value(*roots_.inmemory, "s", "k", 4, "quiet harbour with fishing boats");
  run([&]() -> asio::awaitable<void> {
    co_await state_->tasks->remove_task(text("s"), text("k"), 1);
    co_await state_->tasks->add_task(text("s"), text("k"), 1, "a red bicycle");
    co_await state_->tasks->add_task(text("s"), text("k"), 2, "green tea");
    co_await state_->tasks->remove_task(text("s"), text("k"), 2);
    co_await state_->tasks->add_task(text("s"), text("k"), 3, "volcanic eruption with lava");
    co_await state_->tasks->add_task(text("s"), text("k"), 3, "fresh bread from the bakery");
    co_await state_->tasks->add_task(text("s"), text("k"), 4, "quiet harbour with fishing boats");
    co_await state_->tasks->remove_task(text("s"), text("k"), 4);
  }());
  start_worker();
  settle_live();

  EXPECT_EQ(keyword_hits("k", "bicycle"), std::vector<Key>{1});
  EXPECT_TRUE(keyword_hits("k", "tea").empty());
  EXPECT_EQ(keyword_hits("k", "lava"), std::vector<Key>{3});
  EXPECT_TRUE(keyword_hits("k", "bread").empty());
  EXPECT_EQ(keyword_hits("k", "harbour"), std::vector<Key>{4});
  ASSERT_NE(vectors("k"), nullptr);
  EXPECT_TRUE(vectors("k")->label_of(1).has_value());
  EXPECT_FALSE(vectors("k")->label_of(2).has_value());
  EXPECT_TRUE(vectors("k")->label_of(4).has_value());
  EXPECT_EQ(vectors("k")->size(), 3u);
  EXPECT_GE(score_of("k", 3, embedded("volcanic eruption with lava")), 0.97F);
  EXPECT_EQ(state_->tasks->pending_live(), 0u);
}

// Writers race on a few keys with a queue of four tasks, so that they wait for room and are released
// together, numbering their tasks in any order; some writes are deletes. Once the queue has drained,
// each key is found by the words of its record and by nothing it held before, and its vector is its
// record's text.
TEST_F(EmbedderWorkerTest, RacingWritersWithTheQueueFullConvergeToTheRecords) {
  auto limits = tasks::EmbedTasks::default_limits();
  limits.capacity = 4;
  restart_process(limits);
  enrol("k", SemanticSource::Onboard, std::nullopt, false);
  queue_without_restore();
  start_worker();
  constexpr Key kKeys = 12;
  // The keyspace and its volumes exist before the writers race.
  for (Key key = 1; key <= kKeys; ++key) put_value(*roots_.inmemory, "s", "k", key, "placeholder");
  constexpr int kWriters = 2;
  constexpr int kRounds = 3;
  const std::vector<std::string> topics = {"volcanic eruption with lava", "fresh bread from the bakery",
                                           "a violin concerto in the evening", "stock prices fell sharply",
                                           "a football match in the rain", "tomatoes growing in the garden"};
  const auto token = [](Key key, int writer, int round) {
    return fmt::format("k{}w{}r{}", static_cast<unsigned>(key), writer, round);
  };
  const auto write = [&](Key key, int writer) -> asio::awaitable<void> {
    for (int round = 0; round < kRounds; ++round) {
      if (round == 1 && writer == 1 && key % 3 == 0) {
        erase_record(*roots_.inmemory, "s", "k", key);
        co_await state_->tasks->remove_task(text("s"), text("k"), key);
        continue;
      }
      const std::string value = topics[(key + writer * 2 + round) % topics.size()] + " " + token(key, writer, round);
      put_value(*roots_.inmemory, "s", "k", key, value);
      co_await state_->tasks->add_task(text("s"), text("k"), key, value);
    }
  };
  std::vector<runtime::JoinHandle<void>> writers;
  for (Key key = 1; key <= kKeys; ++key) {
    for (int writer = 0; writer < kWriters; ++writer) writers.push_back(runtime::spawn(runtime_->executor(), write(key, writer)));
  }
  for (auto& writer : writers) run(writer.join());
  settle_live();

  for (Key key = 1; key <= kKeys; ++key) {
    const auto current = records::current_text_in_data_store(roots_, "s", "k", key, false, std::nullopt);
    for (int writer = 0; writer < kWriters; ++writer) {
      for (int round = 0; round < kRounds; ++round) {
        const std::string word = token(key, writer, round);
        const bool holds = current && current->ends_with(" " + word);
        EXPECT_EQ(keyword_hits("k", word), holds ? std::vector<Key>{key} : std::vector<Key>{}) << word;
      }
    }
    EXPECT_EQ(vectors("k")->label_of(key).has_value(), current.has_value()) << static_cast<unsigned>(key);
    if (current) {
      EXPECT_GE(score_of("k", key, embedded(*current)), 0.97F) << *current;
    }
  }
}

TEST_F(EmbedderWorkerTest, ClientVectorsAreNeitherEmbeddedOverNorRemoved) {
  enrol("k", SemanticSource::Onboard, std::nullopt, false);
  queue_without_restore();
  auto index = *vector_index::get_or_create(state_->vector_index, "s", "k", kMinilmId, kDims);
  ASSERT_TRUE(index->upsert(1, axis_vector(3)).has_value());
  state_->vector_index.mark_precomputed("s", "k", 1);
  put_value(*roots_.inmemory, "s", "k", 1, "a client's own vector");
  start_worker();

  run(state_->tasks->add_task(text("s"), text("k"), 1, "a client's own vector"));
  settle_live();
  EXPECT_NEAR(score_of("k", 1, axis_vector(3)), 1.0F, 0.01F);
  EXPECT_EQ(keyword_hits("k", "vector"), std::vector<Key>{1});  // the text is still searchable

  run(state_->tasks->remove_task(text("s"), text("k"), 1));
  settle_live();
  EXPECT_TRUE(index->label_of(1).has_value());
}

TEST_F(EmbedderWorkerTest, TasksOfAnUnenrolledKeyspaceAreSkippedAndReportedOnce) {
  queue_without_restore();
  start_worker();
  for (int round = 0; round < 2; ++round) {
    run(state_->tasks->add_task(text("s"), text("u"), 1, "nobody indexes this"));
    settle_live();
  }
  int warnings = 0;
  for (const auto& line : logs()) {
    if (line.message == "search index task for s/u without semantic config — 1 tasks skipped") ++warnings;
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(vectors("u"), nullptr);
  EXPECT_EQ(state_->tasks->pending_live(), 0u);
}

TEST_F(EmbedderWorkerTest, StartResumesMarkedBackfillsAndThoseWithAnEmptyKeywordIndex) {
  // "marked" was cut short before a restart; "rebuilt" is an in-memory keyspace whose index is gone.
  enrol("marked", SemanticSource::Onboard, "title", true);
  enrol("rebuilt", SemanticSource::Onboard, "title", false);
  for (const std::string keyspace : {"marked", "rebuilt"}) {
    put_value(*roots_.inmemory, "s", keyspace, 1, R"({"title":"Mountain bike for sale"})");
    put_value(*roots_.inmemory, "s", keyspace, 2, R"({"title":"Fresh sourdough bread"})");
    put_value(*roots_.inmemory, "s", keyspace, 3, R"({"price":12})");
  }
  start_worker();
  // Until both marks are cleared and saved.
  const auto saved = [] { return read_file(static_values_global::DEFAULT_FILEPATH_SEMANTIC_CONFIGS()); };
  wait_until([&] {
    return !state_->vector_index.config("s", "marked")->backfill_pending &&
           !state_->vector_index.config("s", "rebuilt")->backfill_pending &&
           saved().find("\"backfill_pending\":true") == std::string::npos;
  });
  EXPECT_TRUE(state_->vectors_loaded);

  for (const std::string keyspace : {"marked", "rebuilt"}) {
    EXPECT_TRUE(logged("semantic backfill s/" + keyspace + ": resuming (interrupted by restart)")) << keyspace;
    EXPECT_TRUE(logged("semantic backfill s/" + keyspace + ": 2 texts enqueued from 3 items")) << keyspace;
    EXPECT_EQ(keyword_hits(keyspace, "bread"), std::vector<Key>{2});
    ASSERT_NE(vectors(keyspace), nullptr);
    EXPECT_EQ(vectors(keyspace)->size(), 2u);
  }
}

TEST_F(EmbedderWorkerTest, ABackfillTaskEmbedsTheRecordAsItIsNow) {
  enrol("k", SemanticSource::Onboard, std::nullopt, false);
  queue_without_restore();
  put_value(*roots_.inmemory, "s", "k", 1, "fresh apple pie");
  put_value(*roots_.inmemory, "s", "k", 2, "deleted after the scan");
  put_value(*roots_.inmemory, "s", "k", 3, "embedded already");
  erase_record(*roots_.inmemory, "s", "k", 2);
  auto index = *vector_index::get_or_create(state_->vector_index, "s", "k", kMinilmId, kDims);
  ASSERT_TRUE(index->upsert(3, axis_vector(7)).has_value());

  const std::uint64_t last = run([&]() -> asio::awaitable<std::uint64_t> {
    co_await state_->tasks->add_backfill_task(text("s"), text("k"), 1, "stale text");
    co_await state_->tasks->add_backfill_task(text("s"), text("k"), 2, "deleted after the scan");
    co_return co_await state_->tasks->add_backfill_task(text("s"), text("k"), 3, "embedded already");
  }());
  start_worker();
  run(state_->tasks->wait_for_backfill_seq(last));

  EXPECT_EQ(keyword_hits("k", "apple"), std::vector<Key>{1});
  EXPECT_TRUE(keyword_hits("k", "stale").empty());
  EXPECT_TRUE(keyword_hits("k", "deleted").empty());
  EXPECT_TRUE(index->label_of(1).has_value());
  EXPECT_FALSE(index->label_of(2).has_value());
  EXPECT_NEAR(score_of("k", 3, axis_vector(7)), 1.0F, 0.01F);
  EXPECT_EQ(state_->tasks->applied_backfill.load(), last);
  EXPECT_EQ(state_->tasks->backfill_in_flight.load(), 0u);
}

TEST_F(EmbedderWorkerTest, ALargeBackfillOfAnExternalKeyspaceFillsOnlyTheKeywordIndex) {
  // More records than one scan chunk and than the backfill queue holds: the scan and the queue wait.
  enrol("k", SemanticSource::External, std::nullopt, true);
  constexpr Key kRecords = 5000;
  for (Key key = 1; key <= kRecords; ++key) {
    put_value(*roots_.inmemory, "s", "k", key, "note " + std::to_string(static_cast<std::uint64_t>(key)));
  }
  start_worker();
  wait_until([&] { return !state_->vector_index.config("s", "k")->backfill_pending; });

  const auto lines = logs();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const auto& line) {
    return line.message == "semantic backfill s/k: 5000 texts enqueued from 5000 items";
  }));
  EXPECT_EQ(keyword_hits("k", "4321"), std::vector<Key>{4321});
  EXPECT_FALSE(state_->keyword_index->needs_backfill("s", "k", false));
  EXPECT_EQ(vectors("k"), nullptr);
}

TEST_F(EmbedderWorkerTest, APersistentKeyspaceKeepsItsVectorsOverARestartAndNeverItsGhosts) {
  enrol("p", SemanticSource::Onboard, "title", true, true);
  open_persistent("p");
  put_persistent("p", 1, R"({"title":"Mountain bike for sale"})");
  put_persistent("p", 2, R"({"title":"Fresh sourdough bread"})");
  put_persistent("p", 3, R"({"title":"Old wooden chair"})");
  put_persistent("p", 4, R"({"price":12})");
  start_worker();
  wait_until([&] { return !state_->vector_index.config("s", "p")->backfill_pending; });
  EXPECT_TRUE(logged("semantic backfill s/p: 3 texts enqueued from 4 items"));
  EXPECT_EQ(stored_vector_keys("p"), (std::vector<Key>{1, 2, 3}));

  // Key 2 is deleted through its task; key 3's record goes without one, as a crash would leave it.
  erase_persistent("p", 2);
  run(state_->tasks->remove_task(text("s"), text("p"), 2));
  settle_live();
  EXPECT_EQ(stored_vector_keys("p"), (std::vector<Key>{1, 3}));
  const auto bike = vectors("p")->search(*run(state_->engine_for("minilm"))->embed_query("bike"), 1);
  ASSERT_TRUE(bike.has_value());
  ASSERT_EQ(bike->size(), 1u);
  EXPECT_EQ(bike->front().first, Key{1});
  const auto label_of_1 = vectors("p")->label_of(1);
  erase_persistent("p", 3);

  restart_process();
  enrol("p", SemanticSource::Onboard, "title", false, true);
  open_persistent("p");
  start_worker();
  wait_until([&] { return state_->vectors_loaded.load(); });
  EXPECT_TRUE(logged("semantic: restored 1 vectors for s/p"));
  EXPECT_TRUE(logged("semantic: 1 vectors restored (reload complete)"));
  EXPECT_EQ(vectors("p")->label_of(1), label_of_1);
  EXPECT_FALSE(vectors("p")->label_of(3).has_value());
  EXPECT_EQ(stored_vector_keys("p"), std::vector<Key>{1});
  const auto again = vectors("p")->search(*run(state_->engine_for("minilm"))->embed_query("bike"), 1);
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ(again->front().first, Key{1});
  EXPECT_NEAR(again->front().second, bike->front().second, 0.02F);  // stored with 8 bits per component
  EXPECT_FALSE(state_->keyword_index->needs_backfill("s", "p", true));  // its keyword index is on disk
}

// While it runs, the worker saves a persistent keyspace's graph once enough of its vectors changed since the
// last save, so that a crash leaves at most that many to add again; fewer changes wait for the next
// threshold or the clean stop.
TEST_F(EmbedderWorkerTest, AGraphIsSavedWhileRunningOnceEnoughOfItsVectorsChanged) {
  constexpr std::uint16_t kSmall = 4;
  SemanticConfig config;
  config.model_key = text("client-profile");
  config.dim = kSmall;
  config.source = SemanticSource::External;
  config.persistent = true;
  state_->vector_index.set_config("s", "v", config);
  open_persistent("v");
  const auto index = vector_index::get_or_create(state_->vector_index, "s", "v", 0, kSmall).value();
  const auto upsert = [&](Key key) {
    const std::vector<float> vector{1.0F, static_cast<float>(key % 97), static_cast<float>(key % 89), 1.0F};
    ASSERT_TRUE(index->upsert(key, vector));
  };
  // The stored vectors' tree, beside which the graph is saved.
  ASSERT_TRUE(stored_vectors::write_records(
      *roots_.persistent, "s", "v", {{1, vector_index::encode_precomputed_record(1, 0, vector_index::quantize(std::vector<float>{1, 0, 0, 0}))}}));
  state_->vectors_loaded = true;
  const Key below = stored_vectors::kBackgroundSaveChanges - 1;
  for (Key key = 1; key <= below; ++key) ASSERT_NO_FATAL_FAILURE(upsert(key));
  const auto graph_file = roots_.persistent->keyspace_directories("s", "v").second / std::string(vector_index::kGraphFileName);
  const auto saved_count = [&]() -> std::size_t {
    const auto saved = vector_index::read_graph_file(graph_file);
    if (!saved || !saved->has_value()) return 0;
    return (*saved)->labels.size();
  };
  start_worker();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // several cycles
  EXPECT_EQ(saved_count(), 0u);

  ASSERT_NO_FATAL_FAILURE(upsert(below + 1));
  wait_until([&] { return saved_count() == below + 1; });
  EXPECT_EQ(index->unsaved_changes(), 0u);
  EXPECT_TRUE(logged(fmt::format("semantic: saved the graph of {} vectors for s/v", below + 1)));
  for (Key key = below + 2; key < below + 12; ++key) ASSERT_NO_FATAL_FAILURE(upsert(key));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(saved_count(), below + 1);
  stop_worker();
  EXPECT_EQ(saved_count(), below + 11);
}

TEST_F(EmbedderWorkerTest, RemovesAreAppliedWhileSemanticSearchIsOffAndTheRestoreWaitsForItsSwitch) {
  enrol("p", SemanticSource::Onboard, std::nullopt, false, true);
  state_->vector_index.set_settings({.enabled = false, .default_field = {}});
  open_persistent("p");
  put_persistent("p", 1, "kept");
  std::vector<float> unit(kDims, 0.0F);
  unit[0] = 1.0F;
  stored_vectors::VectorRecords stored;
  for (const Key key : {Key{1}, Key{2}}) {
    stored.emplace_back(key, vector_index::encode_record(key, kMinilmId, vector_index::quantize(unit)));
  }
  ASSERT_TRUE(stored_vectors::write_records(*roots_.persistent, "s", "p", stored));
  start_worker();
  wait_until([&] { return state_->tasks->consumer_registered(); });

  run(state_->tasks->remove_task(text("s"), text("p"), 2));
  wait_until([&] { return state_->tasks->pending_live() == 0; });
  EXPECT_EQ(stored_vector_keys("p"), std::vector<Key>{1});
  EXPECT_FALSE(state_->vectors_loaded.load());
  EXPECT_EQ(vectors("p"), nullptr);

  state_->vector_index.set_settings({.enabled = true, .default_field = {}});
  wait_until([&] { return state_->vectors_loaded.load(); });
  ASSERT_NE(vectors("p"), nullptr);
  EXPECT_EQ(vectors("p")->size(), 1u);
  EXPECT_TRUE(vectors("p")->label_of(1).has_value());
}

// A model whose load ends only after the shutdown began: the worker ends while the load still runs,
// without embedding the cycle it took, and the cycle's tasks are still in the embedding log at the next
// start.
TEST_F(EmbedderWorkerTest, AShutdownDuringTheModelLoadLeavesTheCyclesTasksForTheNextStart) {
  auto released = std::make_shared<std::atomic<bool>>(false);
  state_.reset();
  state_ = SemanticState::initialize(dir_ / "wal", [released](std::string_view, embedding::EngineThreads)
                                                       -> SemanticResult<std::shared_ptr<embedding::EmbeddingEngine>> {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!released->load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::unexpected(SemanticError::model_load("minilm", "loaded too late"));
  });
  enrol("k", SemanticSource::Onboard, std::nullopt, false);
  queue_without_restore();
  put_value(*roots_.inmemory, "s", "k", 1, "a red bicycle");
  run(state_->tasks->add_task(text("s"), text("k"), 1, "a red bicycle"));
  start_worker();
  wait_until([] { return state::model_loads_in_progress() != 0; });
  stop_worker();
  EXPECT_NE(state::model_loads_in_progress(), 0u) << "the shutdown waited for the load";
  EXPECT_EQ(state_->tasks->pending_live(), 1u);

  // The load ends on its own; once its failure is recorded (a second request finds it and loads nothing)
  // nothing of it runs any more.
  released->store(true);
  wait_until([&] {
    const auto lines = logs();
    return std::ranges::any_of(lines, [](const auto& line) {
      return line.message.find("embedding engine load 'minilm'") != std::string::npos;
    });
  });
  EXPECT_EQ(run(state_->engine_for("minilm")), nullptr);
  EXPECT_FALSE(logged("no engine for s/k (model 'minilm') — 1 tasks skipped"));

  restart_process();
  EXPECT_EQ(state_->tasks->pending_live(), 1u);
}

}  // namespace
}  // namespace kestrova::semantic::worker
