// The data commands with the server's own follow-up behind them: the usage volume accounting counts as
// inserts, updates and deletes go through the count queues, and the index an update leaves behind. After
// each step the usage the keyspace's record counts is compared with what its volumes hold.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/crud/delete/functions.hpp"
#include "src/crud/pipeline_follow_up.hpp"
#include "src/crud/write/functions.hpp"
#include "src/root_inmemory_index/structure.hpp"
#include "src/root_inmemory_timer/structure.hpp"
#include "src/tasks/counting/functions.hpp"
#include "src/tasks/counting/structure.hpp"
#include "src/tasks/indexing/structure.hpp"
#include "src/tasks/indexing/utils/index_tasks_operation_inmemory/functions.hpp"
#include "src/tasks/timering/structure.hpp"
#include "tests/unit/src/crud/crud_fixture.hpp"
#include "tests/unit/support/server_handles.hpp"

namespace kestrova::crud {
namespace {

using server::requests::store::StoreRequest;
using testing::kCurrent;
using Usage = std::map<std::uint32_t, std::uint64_t>;

using kestrova::testing::borrowed;

class DataPath : public testing::CrudFixture {
 protected:
  void SetUp() override {
    CrudFixture::SetUp();
    flags_for_counting_ =
        std::make_shared<flags::Flags>(flags::StoredFlags{}, (dir_ / "counting_flags.qzel").string());
    settings_.inmemory_volume_size = 8000;
    settings_.persistent_structure_path = (dir_ / "structure_persistent.qzel").string();
  }

  // The server's handles with the pipeline follow-up behind the data commands.
  const server::ServerArgsMainArgs& server() { return handles_over(pipeline_); }

  // insert_value of `value` on s/users; the new key.
  Key insert(std::string value) {
    StoreRequest r = request("users");
    r.value = std::move(value);
    return key_of(run(write::insert_value(r, server(), flags())));
  }
  Key insert_custom(const std::string& key, std::string value) {
    StoreRequest r = keyed("users", key);
    r.value = std::move(value);
    return key_of(run(write::insert_custom_key_value(r, server(), flags())));
  }
  std::string update(Key key, std::string value) {
    StoreRequest r = keyed("users", key_to_string(key));
    r.value = std::move(value);
    return run(write::update_value(r, server(), flags()));
  }
  void erase(Key key) {
    EXPECT_EQ(run(deletion::delete_key(keyed("users", key_to_string(key)), server(), flags())), kNullSuccess);
  }
  static Key key_of(const std::string& reply) {
    auto key = key_from_string(payload(reply).get<std::string>());
    EXPECT_TRUE(key.has_value()) << reply;
    return key.value_or(0);
  }

  // One cycle of volume accounting over everything queued so far.
  void count() {
    flags_for_counting_->stop();
    run(tasks::counting::run_counting(handles_.counting_tasks, borrowed(structure_), borrowed(root_),
                                      borrowed(persistent_registry_), nullptr, flags_for_counting_, settings_));
  }
  // One turn of the in-memory index processors over everything queued so far.
  void index() {
    namespace inmemory = tasks::indexing::utils::index_tasks_operation_inmemory;
    auto records = std::shared_ptr<const root_inmemory::RootInmemory>(borrowed(root_));
    run(inmemory::process_index_operations_inmemory(handles_.index_inmemory, records, handles_.index_tasks, permits_));
    run(inmemory::process_schema_operations_inmemory(handles_.index_inmemory, records, handles_.index_tasks, permits_));
    run(inmemory::process_timestamp_operations_inmemory(handles_.index_inmemory, records, handles_.index_tasks, permits_));
  }

  // What volume accounting counts for s/users: each volume's entry, the current one's live count.
  Usage counted() {
    auto& record = **(*structure_.root_inmemory_current.get("s"))->get("users");
    Usage usage = *record.volume_usage.try_read().value();
    usage[record.current_volume.load()] = record.usage_counter.load();
    return usage;
  }
  // What the volumes of s/users hold: each record's archive plus the record overhead.
  Usage stored() {
    Usage usage;
    for (const auto& [volume, keys] : root_.find_keyspace("s", "users")->snapshot()) {
      std::uint64_t bytes = 0;
      for (const auto& [key, record] : keys->snapshot()) bytes += record.size() + root_inmemory::kRecordOverhead;
      usage[volume] = bytes;
    }
    return usage;
  }

  std::vector<Key> found(const std::string& criteria) {
    auto keys = handles_.index_inmemory->search_kv(nlohmann::json::parse(criteria), "s", "users");
    return keys ? *keys : std::vector<Key>{};
  }

  static inline const std::string kNullSuccess = R"({"status":true,"payload":null,"error":null})";

  server::ServerArgsMainArgs handles_ = kestrova::testing::follow_up_handles();
  PipelineFollowUp pipeline_{handles_};
  std::shared_ptr<runtime::AsyncSemaphore> permits_ = std::make_shared<runtime::AsyncSemaphore>(1);
  std::shared_ptr<flags::Flags> flags_for_counting_;
  tasks::counting::CountingSettings settings_;
};

// A value of about `bytes` bytes.
std::string sized(std::size_t bytes) { return R"({"pad":")" + std::string(bytes, 'p') + R"("})"; }

// Six records of about 3,000 bytes into volumes of 8,000, all within one counting period: they went to
// the volume current when they were stored, and are counted there, although the third fills it and a new
// volume is current when the next three are counted. Deleting them empties that volume, which goes.
TEST_F(DataPath, InsertsAreCountedInTheVolumeTheyWentTo) {
  std::vector<Key> keys;
  for (int i = 0; i < 6; ++i) keys.push_back(insert(sized(3000)));
  for (const Key key : keys) EXPECT_EQ(key_volume(key), kCurrent);
  count();
  EXPECT_EQ(counted(), stored());
  ASSERT_EQ(counted().size(), 3u);  // volume 0, the full volume and the new current one
  EXPECT_EQ(counted().at(0), 0u);
  EXPECT_GT(counted().at(kCurrent), 6u * 3000u);

  for (const Key key : keys) erase(key);
  count();
  EXPECT_EQ(counted(), stored());
  EXPECT_FALSE(counted().contains(kCurrent));
  EXPECT_TRUE(errors().empty());
}

// An update counts the difference between its record's new and old size, whichever way it goes, so a
// deleted record leaves nothing counted behind.
TEST_F(DataPath, UpdatesCountTheChangeOfTheirRecordsSize) {
  settings_.inmemory_volume_size = 1'000'000;
  for (int round = 0; round < 3; ++round) {
    const Key key = insert(sized(3000));
    count();
    EXPECT_EQ(counted(), stored());
    EXPECT_EQ(update(key, "1"), kNullSuccess);
    count();
    EXPECT_EQ(counted(), stored());
    erase(key);
    count();
    EXPECT_EQ(counted(), stored());
    EXPECT_EQ(counted().at(kCurrent), 0u);
  }

  const Key small = insert(R"({"pad":"p"})");
  count();
  EXPECT_EQ(update(small, sized(50'000)), kNullSuccess);
  count();
  EXPECT_EQ(counted(), stored());
  EXPECT_GT(counted().at(kCurrent), 50'000u);
  EXPECT_TRUE(errors().empty());
}

// A record under a client key is counted in the volume the key names, where it is stored and from which
// its delete takes it off again: here the current volume, among 100 ordered records; then volume 0.
TEST_F(DataPath, RecordsUnderClientKeysAreCountedWhereTheyLive) {
  settings_.inmemory_volume_size = 1'000'000;
  for (int i = 0; i < 100; ++i) insert(R"({"n":)" + std::to_string(i) + "}");
  count();
  const Usage ordered = stored();
  EXPECT_EQ(counted(), ordered);

  const Key client = insert_custom(key_to_string((Key{kCurrent} << 32) + 5000), sized(20'000));
  EXPECT_EQ(key_volume(client), kCurrent);
  count();
  EXPECT_EQ(counted(), stored());
  erase(client);
  count();
  EXPECT_EQ(counted(), ordered);

  const Key low = insert_custom("42", sized(1000));
  StoreRequest empty = keyed("users", "43");
  EXPECT_EQ(run(write::insert_custom_key(empty, server(), flags())), success(R"("43")"));
  count();
  EXPECT_EQ(counted(), stored());
  EXPECT_GT(counted().at(0), 1000u);
  erase(low);
  erase(43);
  count();
  EXPECT_EQ(counted(), ordered);
  EXPECT_TRUE(errors().empty());
}

// An update whose value is not an object replaces the record's value: it is a change, and the index
// forgets the members of the old value, so neither the update nor a later delete leaves the key filed.
TEST_F(DataPath, AnUpdateThatIsNoObjectMovesTheIndex) {
  const Key key = insert(R"({"a":1})");
  index();
  EXPECT_EQ(found(R"({"a":1})"), std::vector<Key>{key});

  EXPECT_EQ(update(key, "5"), kNullSuccess);
  EXPECT_EQ(root_.get_value_root_inmemory("s", "users", key, {}).value(), "5");
  index();
  EXPECT_TRUE(found(R"({"a":1})").empty());
  EXPECT_EQ(update(key, "5"), success(R"({"no_changes":[")" + key_to_string(key) + R"("]})"));

  // The same through update_bulk, and back to an object.
  StoreRequest bulk = request("users");
  bulk.bulk_keys_values = {{key_to_string(key), R"({"b":2})"}};
  EXPECT_EQ(run(write::update_bulk(bulk, server(), flags())), success(R"({"no_changes":[")" + key_to_string(key) + R"("]})"));
  const Key other = insert(R"({"a":1})");
  index();
  bulk.bulk_keys_values = {{key_to_string(other), "[1]"}};
  EXPECT_EQ(run(write::update_bulk(bulk, server(), flags())), kNullSuccess);
  index();
  EXPECT_TRUE(found(R"({"a":1})").empty());

  erase(key);
  erase(other);
  index();
  EXPECT_TRUE(found(R"({"a":1})").empty());
  EXPECT_TRUE(errors().empty());
}

}  // namespace
}  // namespace kestrova::crud
