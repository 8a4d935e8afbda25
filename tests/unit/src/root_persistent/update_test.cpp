// Updates of persistent records: the merge, pointers re-pointed with their depending-key records, the
// put-back after a failed follow-up, concurrent updates, and the bulk replacement.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/root_persistent/implementations/records.hpp"
#include "tests/unit/src/root_persistent/root_fixture.hpp"

namespace kestrova::root_persistent {
namespace {

using root_inmemory::ChangeMessage;
using root_inmemory::UpdateOutcome;
using testing::k1969;
using testing::k2001;
using testing::kY2k;
using testing::RootPersistentRecords;
using value_types::IndexValue;


// Runs single and bulk updates against stored records and compares three views of the result: the
// outcome the update returns, the record read back from its volume tree, and the keys the pointer
// search finds. SetUp stores two empty records in "t" as pointer targets, and standard_record
// gives a test a record in "k" that points to the first. Tests then move that pointer, merge new
// members or replace the whole text. After a refused update, record and pointer index must both be
// as they were.
class PersistentUpdates : public RootPersistentRecords {
 protected:
  // The base SetUp has to run first, and "t" has to be open before records go into it. The targets
  // must really exist, because re-pointing to a key that is not stored is refused.
  void SetUp() override {
    RootPersistentRecords::SetUp();
    ASSERT_TRUE(open("s", "t", {1}));
    first_target_ = store_in("t", "{}");
    second_target_ = store_in("t", "{}");
  }

  // The record the merge table starts from: a field, a timestamp "at" and a pointer "p" to first_target_.
  Key standard_record() {
    // The merge reads the names given here: "at" counts as a timestamp and "p" as a pointer in
    // later updates because this record declares them so.
    return store_in("k", R"({"b":"x","a":1,"timestamps":{"at":"2000-01-01 00:00:00"},"pointers":{"p":["t",")" +
                             key_to_string(first_target_) + R"("]}})");
  }

  Result<UpdateOutcome> update(Key key, const std::string& text, bool allow_new_fields = true) {
    // The parameter named text hides the fixture's text(), hence the qualified calls.
    return run(root().update_key_value_root_persistent(testing::RootPersistentRecords::text("s"),
                                                       testing::RootPersistentRecords::text("k"), key, text,
                                                       allow_new_fields));
  }

  // Reads the tree of the key's volume directly, without going through the code under test. The
  // key must be stored: the value found is dereferenced without a check.
  root_item::RootItem item(Key key, const std::string& keyspace = "k") {
    auto bytes = root().maps().volume_tree("s", keyspace, key_volume(key))->get(layout::key_bytes(key));
    return root_item::RootItem::convert_from_bytes(bytes.value()->bytes()).value();
  }

  // The keys of "k" pointing to `target` through "p", as the pointer search finds them.
  std::vector<Key> pointing_to(Key target) {
    // Looks for pointers into "t" only, where both targets are stored.
    nlohmann::json criteria = {{"pointers", {{"p", {"t", key_to_string(target)}}}}};
    return run(root().search_by_pointer(criteria, "s", "k")).value();
  }

  Key first_target_ = 0;
  Key second_target_ = 0;
};

TEST_F(PersistentUpdates, MergeTable) {
  struct Case {
    std::string update;
    bool allow_new_fields;
    std::string value;  // the stored value afterwards
    bool changed;
    // A refused merge is reported here, inside a successful Result; unknown keys and unparsable
    // text are errors of the Result itself.
    bool failed;
    std::int64_t at;  // the "at" timestamp afterwards
  };
  // The standard record's value once a merge has rewritten it: "at" stands at the top level, the
  // "timestamps" and "pointers" members are gone from the text, and the names are sorted.
  const std::string standard = R"({"a":1,"at":"2000-01-01 00:00:00","b":"x"})";
  // JSON that is no object merges as an empty update. null is stored as a value and does not
  // remove the member, and 1.0 replaces 1 because the two differ. For a timestamp field, "soon"
  // does not look like a timestamp, so it is stored as plain text and the old instant stays;
  // "2021-02-30" has the right form but names no real day, so the update is refused.
  const Case cases[] = {
      // Equal members change nothing, but the text is rewritten compactly in name order.
      {R"({"a":1})", true, standard, false, false, kY2k},
      {"7", true, standard, false, false, kY2k},
      {R"(["a"])", true, standard, false, false, kY2k},
      {R"({"a":null})", true, R"({"a":null,"at":"2000-01-01 00:00:00","b":"x"})", true, false, kY2k},
      {R"({"a":1.0})", true, R"({"a":1.0,"at":"2000-01-01 00:00:00","b":"x"})", true, false, kY2k},
      {R"({"c":{"d":1}})", true, R"({"a":1,"at":"2000-01-01 00:00:00","b":"x","c":{"d":1}})", true, false, kY2k},
      // A new member without new fields refuses the whole update, the timestamp move with it.
      {R"({"c":1,"at":"2001-01-01 00:00:00"})", false, standard, false, true, kY2k},
      // Timestamps, at the top level or inside "timestamps", which wins over a top-level member.
      {R"({"at":"2001-01-01 00:00:00"})", true, R"({"a":1,"at":"2001-01-01 00:00:00","b":"x"})", true, false, k2001},
      {R"({"at":"x","timestamps":{"at":"1969-01-01 00:00:00"}})", true,
       R"({"a":1,"at":"1969-01-01 00:00:00","b":"x"})", true, false, k1969},
      {R"({"timestamps":5,"a":2})", true, R"({"a":2,"at":"2000-01-01 00:00:00","b":"x"})", true, false, kY2k},
      {R"({"at":"2021-02-30 00:00:00"})", true, standard, false, true, kY2k},
      {R"({"at":"soon"})", true, R"({"a":1,"at":"soon","b":"x"})", true, false, kY2k},
      // Pointer members never reach the value; a malformed key refuses the update.
      {R"({"p":"t","a":2})", true, R"({"a":2,"at":"2000-01-01 00:00:00","b":"x"})", true, false, kY2k},
      {R"({"p":["t"]})", true, standard, false, false, kY2k},
      {R"({"p":["t","-1"]})", true, standard, false, true, kY2k},
      {R"({"p":["t",""]})", true, standard, false, true, kY2k},
      {R"({"p":["t","+"]})", true, standard, false, true, kY2k},
      {R"({"p":["t",1]})", true, standard, false, true, kY2k},
      {R"({"p":["t","340282366920938463463374607431768211456"]})", true, standard, false, true, kY2k},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update);
    // A new record for each case, so that no case builds on the merge of an earlier one.
    const Key key = standard_record();
    const auto before = item(key);
    auto updated = update(key, c.update, c.allow_new_fields);
    ASSERT_TRUE(updated) << updated.error().stringify();
    EXPECT_EQ(updated->changed, c.changed);
    EXPECT_EQ(updated->failed, c.failed);
    const auto after = item(key);
    // A failed update leaves the text exactly as stored, not even rewritten into the compact form,
    // so it is compared with the earlier read.
    EXPECT_EQ(after.value, c.failed ? before.value : c.value);
    EXPECT_EQ(after.timestamps->at("at"), c.at);
    // No case in the table gives a complete, valid pointer, so the pointers must come through
    // unchanged.
    EXPECT_EQ(after.pointers, before.pointers);
    // The sizes volume accounting counts the change by.
    EXPECT_EQ(updated->size, item(key).convert_to_bytes()->size() + root_inmemory::kRecordOverhead);
  }
}

TEST_F(PersistentUpdates, IndexValuesAreTheWholeValueWithoutTimestampFields) {
  const Key key = standard_record();
  // Subscribed before the update, so that its event is counted.
  auto listener = root().broadcasts()->get_or_create(text("s"), text("k"), std::nullopt).subscribe();
  auto updated = update(key, R"({"at":"2001-01-01 00:00:00","a":2})");
  ASSERT_TRUE(updated);
  // Both sides carry the unchanged "b" as well as "a", but not "at", whose move is reported in the
  // timestamp maps below.
  EXPECT_EQ(updated->old_values, IndexValue::parsed(nlohmann::json::parse(R"({"a":1,"b":"x"})")));
  EXPECT_EQ(updated->new_values, IndexValue::parsed(nlohmann::json::parse(R"({"a":2,"b":"x"})")));
  EXPECT_EQ(updated->old_timestamps, (root_item::TimestampMap{{"at", kY2k}}));
  EXPECT_EQ(updated->new_timestamps, (root_item::TimestampMap{{"at", k2001}}));
  // One event, with the value stored.
  EXPECT_EQ(listener.try_visit_some(8, [](const auto&) {}), 1u);

  // Nothing changed: nothing to index and no event.
  auto same = update(key, R"({"a":2})");
  ASSERT_TRUE(same);
  // "a" is already 2 from the update above. That update's event has been taken out by the first
  // visit, so the zero at the end speaks for this call alone.
  EXPECT_FALSE(same->changed);
  EXPECT_FALSE(same->old_values);
  EXPECT_FALSE(same->new_values);
  EXPECT_EQ(listener.try_visit_some(8, [](const auto&) {}), 0u);
}

// Small records are merged where the update arrives, large ones on the blocking pool: both merge alike.
TEST_F(PersistentUpdates, LargeRecordsMergeAsSmallOnesDo) {
  // Pads of 10 and 65536 bytes, one for each way of merging.
  for (const std::size_t length : {std::size_t{10}, std::size_t{64} * 1024}) {
    SCOPED_TRACE(length);
    const std::string pad(length, 'x');
    const Key key = store_in("k", R"({"a":1,"pad":")" + pad + R"("})");
    auto updated = update(key, R"({"a":2,"b":3})");
    ASSERT_TRUE(updated) << updated.error().stringify();
    EXPECT_TRUE(updated->changed);
    EXPECT_EQ(item(key).value, R"({"a":2,"b":3,"pad":")" + pad + R"("})");
    EXPECT_EQ(updated->size, item(key).convert_to_bytes()->size() + root_inmemory::kRecordOverhead);
    // Sending the stored pad again is no change, even though "a" and "b" are not named: members
    // left out of an update are kept.
    EXPECT_EQ(update(key, std::string(R"({"pad":")") + pad + R"("})")->changed, false);
  }
}

TEST_F(PersistentUpdates, MissingLevelsAndRecordsAreErrors) {
  const Key key = standard_record();
  EXPECT_EQ(update(in_volume_1(999), "{}").error().stringify(), "Key not found: " + key_to_string(in_volume_1(999)));
  // The volume number sits above the low 32 bits of a key, so Key{5} << 32 asks for volume 5,
  // which is not open.
  EXPECT_EQ(update(Key{5} << 32, "{}").error().stringify(), "Internal volume not found 5");
  // Text that does not parse is an error, unlike the parsable but refused updates of the merge
  // table, which set failed.
  EXPECT_EQ(update(key, "{nope").error().stringify(), "Value parsing error");
  EXPECT_EQ(run(root().update_key_value_root_persistent(text("x"), text("k"), key, "{}", true)).error().stringify(),
            "Store x not found");
  EXPECT_EQ(run(root().update_key_value_root_persistent(text("s"), text("x"), key, "{}", true)).error().stringify(),
            "Keyspace x not found");
}

TEST_F(PersistentUpdates, RepointingMovesTheDependingKeyRecordOrChangesNothing) {
  const Key key = standard_record();
  // Makes sure storing the record has filed its depending key; otherwise the later checks that it
  // moved or stayed would mean little.
  ASSERT_EQ(pointing_to(first_target_), std::vector<Key>{key});

  // Missing targets are refused before anything is written.
  const std::pair<std::string, std::string> missing[] = {
      {R"(["t",")" + key_to_string(in_volume_1(999)) + R"("])", "Corresponding pointer " +
                                                                   key_to_string(in_volume_1(999)) + " not found"},
      {R"(["t",")" + key_to_string(Key{9} << 32) + R"("])", "Internal volume not found 9"},
      {R"(["gone","1"])", "Keyspace gone with corresponding pointer does not exist"},
  };
  // Taken once before the loop, since none of the refused updates may alter the record.
  const auto stored = item(key);
  for (const auto& [target, message] : missing) {
    // "a":5 travels along with the bad pointer: had the merge been written before the target
    // check, the comparison with the stored item would show it.
    EXPECT_EQ(update(key, R"({"a":5,"p":)" + target + "}").error().stringify(), message);
    EXPECT_EQ(item(key), stored);
    EXPECT_EQ(pointing_to(first_target_), std::vector<Key>{key});
  }

  auto moved = update(key, R"({"p":["t","+)" + key_to_string(second_target_) + R"("]})");
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->changed);
  // A pointer is kept as its target keyspace and key; the plus sign of the text has no part in it.
  EXPECT_EQ(item(key).pointers->at("p"), std::pair(std::string("t"), second_target_));
  // The move has two halves: the old target must lose the depending key and the new one must gain
  // it. Checking one alone would miss a key filed twice or dropped.
  EXPECT_TRUE(pointing_to(first_target_).empty());
  EXPECT_EQ(pointing_to(second_target_), std::vector<Key>{key});
  // Its current target: no change at all.
  EXPECT_FALSE(update(key, R"({"p":["t",")" + key_to_string(second_target_) + R"("]})")->changed);

  // Two pointers aiming at one record share its depending-key record, which stays while either does.
  const std::string first = key_to_string(first_target_);
  const Key twin = store_in("k", R"({"pointers":{"p":["t",")" + first + R"("],"q":["t",")" + first + R"("]}})");
  // Moves "p" away while "q" still aims at the first target, so the shared record must not be
  // deleted with it.
  ASSERT_TRUE(update(twin, R"({"p":["t",")" + key_to_string(second_target_) + R"("]})")->changed);
  nlohmann::json by_q = {{"pointers", {{"q", {"t", first}}}}};
  EXPECT_EQ(run(root().search_by_pointer(by_q, "s", "k")).value(), std::vector<Key>{twin});
}

TEST_F(PersistentUpdates, APutBackKeepsAWriteThatLandedMeanwhile) {
  const Key key = standard_record();
  auto trees = root().maps().volume_trees("s", "k");
  const std::string store = "s";
  const std::string keyspace = "k";
  // The slot names the one record that the swaps below act on. A swap takes the expected bytes and
  // then the new ones, and gives true when the expected bytes were there and have been replaced.
  const implementations::RecordSlot slot{root().maps(), store, keyspace, *trees, 1, key};
  // Three versions of the same record play the parts: previous is what was stored, written is what
  // the rewrite put there, and later is what another update stored on top.
  const auto previous = item(key).convert_to_bytes().value();
  auto written_item = item(key);
  written_item.value = R"({"written":1})";
  const auto written = written_item.convert_to_bytes().value();
  auto later_item = item(key);
  later_item.value = R"({"later":1})";
  const auto later = later_item.convert_to_bytes().value();
  const CustomError cause(ErrorKind::InsertPointerFailed);

  // Still the bytes the rewrite stored: put back, and the rest undone.
  ASSERT_TRUE(slot.swap(previous, written).value());
  bool undone = false;
  // The cause comes back in both scenarios, so the caller can return it as the update's error
  // whether or not the old bytes were restored.
  EXPECT_EQ(implementations::put_back(slot, written, previous, cause, [&] { undone = true; }), cause);
  EXPECT_TRUE(undone);
  EXPECT_EQ(item(key).convert_to_bytes().value(), previous);

  // Another update landed after the rewrite: it is kept.
  ASSERT_TRUE(slot.swap(previous, written).value());
  // Stands in for a concurrent update, without needing a second thread: the stored bytes are no
  // longer the ones put_back expects.
  ASSERT_TRUE(slot.swap(written, later).value());
  undone = false;
  EXPECT_EQ(implementations::put_back(slot, written, previous, cause, [&] { undone = true; }), cause);
  // The undo callback must not run here. The later update was built on the rewritten record, so
  // what belongs to the rewrite has to stay with it.
  EXPECT_FALSE(undone);
  EXPECT_EQ(item(key).value, R"({"later":1})");
}

// An update reads the record, merges and writes it back, so two of them at once could overwrite
// each other's field. Four threads of 25 rounds each write a field of their own in one shared
// record.
TEST_F(PersistentUpdates, ConcurrentUpdatesOfDifferentFieldsAreAllKept) {
  const Key key = store_in("k", "{}");
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by copy, since the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Thread 2 in round 7 sends {"f2":7}. The rounds of one thread run in order, so its field
        // has to end at 24.
        auto updated = update(key, R"({"f)" + std::to_string(t) + R"(":)" + std::to_string(round) + "}");
        if (!updated || updated->failed) failures.fetch_add(1);
      }
    });
  }
  // All threads must be done before the counter and the record are read.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(nlohmann::json::parse(item(key).value),
            nlohmann::json::parse(R"({"f0":24,"f1":24,"f2":24,"f3":24})"));
}

// Adds the bulk call to the fixture above and inherits its targets and helpers; the tests of the
// base class are not run again for it.
class PersistentBulkUpdates : public PersistentUpdates {
 protected:
  // Without definitions no schema is enforced. A bad entry is listed in the result's failed keys,
  // while an error of the Result stands for the call as a whole.
  Result<RootPersistent::BulkUpdate> bulk_update(std::vector<std::pair<Key, std::string>> entries,
                                                 traits::enforced_schemas::SchemaDefinitions enforced = {},
                                                 const std::string& keyspace = "k") {
    return run(root().bulk_update_root_persistent(
        text("s"), text(keyspace), std::move(entries),
        std::make_shared<const traits::enforced_schemas::SchemaDefinitions>(std::move(enforced))));
  }
};

TEST_F(PersistentBulkUpdates, ReplacementTable) {
  struct Case {
    std::string stored;
    std::string replacement;
    bool failed;
    bool changed;
    std::string value;  // stored afterwards
    std::optional<root_item::TimestampMap> timestamps;
  };
  // A record with "created" as a timestamp field, named both at the top level and inside
  // "timestamps". The cases built on it test what a replacement does to that field.
  const std::string created = R"({"created":"2000-01-01 00:00:00","timestamps":{"created":"2000-01-01 00:00:00"}})";
  // A replacement is compared as text: one space less in {"a":1} is already a change. For a record
  // with a timestamp field the new text is parsed and stored compactly, so {"n": 1} ends as
  // {"n":1}, and leaving "created" out drops its timestamp. "timestamps" as a mere value has no
  // effect. A kept field must hold a valid timestamp, so both 5 and February 30 fail the key.
  const Case cases[] = {
      {R"({"a": 1})", R"({"a": 1})", false, false, R"({"a": 1})", std::nullopt},
      {R"({"a": 1})", R"({"a":1})", false, true, R"({"a":1})", std::nullopt},
      // Neither word named: stored as received, even when it is no JSON.
      {R"({"a": 1})", "not json", false, true, "not json", std::nullopt},
      // A timestamp field the new text keeps at its top level stays one.
      {created, R"({"created":"2001-01-01 00:00:00","n":1})", false, true,
       R"({"created":"2001-01-01 00:00:00","n":1})", root_item::TimestampMap{{"created", k2001}}},
      {created, R"({"n": 1})", false, true, R"({"n":1})", std::nullopt},
      {created, R"({"n":"timestamps"})", false, true, R"({"n":"timestamps"})", std::nullopt},
      {created, R"({"created":5})", true, false, "", std::nullopt},
      {created, R"({"created":"2021-02-30 00:00:00"})", true, false, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored + " <- " + c.replacement);
    const Key key = store_in("k", c.stored);
    const auto before = item(key);
    auto result = bulk_update({{key, c.replacement}});
    ASSERT_TRUE(result);
    if (c.failed) {
      EXPECT_EQ(result->failed, std::vector<Key>{key});
      // The whole item is compared, so neither the text nor the timestamps may have moved.
      EXPECT_EQ(item(key), before);
      continue;
    }
    ASSERT_EQ(result->updated.size(), 1u);
    EXPECT_EQ(result->updated[0].changed, c.changed);
    EXPECT_EQ(item(key).value, c.value);
    // An unchanged record keeps the timestamps it had; a changed one has exactly those its new
    // text gives it.
    EXPECT_EQ(item(key).timestamps, c.changed ? c.timestamps : before.timestamps);
  }
}

TEST_F(PersistentBulkUpdates, PointersSchemasAndMissingRecords) {
  const Key pointing = standard_record();
  const Key filed = store_in("k", R"({"n":1})", "numbers");
  // "n" must be a number for records filed under "numbers": "one" is refused below, while 2 is
  // accepted later on.
  const traits::enforced_schemas::SchemaDefinitions enforced{
      {"numbers", nlohmann::json::parse(R"({"n":["Number",false]})")}};
  const std::string repointed =
      R"({"a":1,"pointers":{"p":["t",")" + key_to_string(second_target_) + R"("]}})";
  const std::string to_missing = R"({"pointers":{"p":["t",")" + key_to_string(in_volume_1(999)) + R"("]}})";
  // Two ways for a record to be missing: an unused key in an existing volume, and a key in volume
  // 9, which does not exist.
  const Key unstored = in_volume_1(998);
  const Key no_volume = Key{9} << 32;

  // One good entry and three that fail for different reasons. The good one is still applied, and
  // the failed keys are listed in the order they were passed.
  auto result = bulk_update({{pointing, repointed},
                             {filed, R"({"n":"one"})"},
                             {unstored, "{}"},
                             {no_volume, "{}"}},
                            enforced);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->failed, (std::vector<Key>{filed, unstored, no_volume}));
  // A replacement's "pointers" member is taken out of the stored text and becomes the record's
  // pointer.
  EXPECT_EQ(item(pointing).value, R"({"a":1})");
  EXPECT_TRUE(pointing_to(first_target_).empty());
  EXPECT_EQ(pointing_to(second_target_), std::vector<Key>{pointing});
  EXPECT_EQ(item(filed).value, R"({"n":1})");

  // A missing target fails the key and leaves record and depending-key records as they were.
  const auto before = item(pointing);
  // The failing entry comes first, to show that the one after it is still carried out.
  result = bulk_update({{pointing, to_missing}, {filed, R"({"n":2})"}}, enforced);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->failed, std::vector<Key>{pointing});
  EXPECT_EQ(item(pointing), before);
  EXPECT_EQ(pointing_to(second_target_), std::vector<Key>{pointing});
  EXPECT_EQ(item(filed).value, R"({"n":2})");

  // Unlike a missing record, a missing keyspace fails the whole call. An empty list of entries is
  // accepted and updates nothing.
  EXPECT_EQ(bulk_update({{pointing, "{}"}}, {}, "gone").error().stringify(), "Keyspace gone not found");
  EXPECT_TRUE(bulk_update({})->updated.empty());
}

}  // namespace
}  // namespace kestrova::root_persistent
