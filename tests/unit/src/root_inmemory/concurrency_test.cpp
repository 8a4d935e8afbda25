// Many writers and readers on a few records at once: no acknowledged change is lost, back-references
// match the pointers that exist, and every record stays whole.
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "src/root_inmemory/implementations/support.hpp"
#include "tests/unit/src/root_inmemory/root_fixture.hpp"

namespace kestrova::root_inmemory {
namespace {

using nlohmann::json;
using testing::ref;

class ConcurrencyTest : public testing::RootFixture {};

TEST_F(ConcurrencyTest, WritersOfFewRecordsLoseNothing) {
  constexpr int kUpdaters = 4;
  constexpr int kRounds = 150;
  std::vector<Key> users;
  for (int i = 0; i < 3; ++i) users.push_back(add("users", R"({"name":"u"})"));
  std::vector<Key> anchors;  // orders that stay, re-targeted all the time
  for (int i = 0; i < 3; ++i) anchors.push_back(add("orders", R"({"pointers":{"to":)" + ref("users", users[i]) + "}}"));

  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  // Each updater owns one member and sets it to its round number on every user record.
  for (int t = 0; t < kUpdaters; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 1; round <= kRounds; ++round) {
        for (const Key user : users) {
          auto updated = update("users", user, json{{"c" + std::to_string(t), round}}.dump());
          if (!updated) failed = true;
        }
      }
    });
  }
  // Orders come and go, linking into the users' depending keys; every third one stays.
  std::vector<Key> kept;
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; ++round) {
      auto inserted = insert("orders", R"({"pointers":{"to":)" + ref("users", users[round % users.size()]) + "}}");
      if (!inserted) {
        failed = true;
        continue;
      }
      if (round % 3 == 0) {
        kept.push_back(inserted->key);
      } else if (!remove("orders", inserted->key)) {
        failed = true;
      }
    }
  });
  // The anchors move between users.
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; ++round) {
      const Key anchor = anchors[round % anchors.size()];
      if (!update("orders", anchor, R"({"to":)" + ref("users", users[(round * 7) % users.size()]) + "}")) failed = true;
    }
  });
  // Readers only ever see whole records.
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds * 4; ++round) {
      auto text = root_.get_value_root_inmemory("s", "users", users[round % users.size()], {.with_pointers = true});
      if (!text || !implementations::parse_json_text(*text)->is_object()) failed = true;
    }
  });
  for (auto& thread : threads) thread.join();
  ASSERT_FALSE(failed);

  std::map<Key, std::set<Key>> expected_depending;
  for (const Key user : users) expected_depending[user];
  kept.insert(kept.end(), anchors.begin(), anchors.end());
  for (const Key order : kept) {
    const auto pointers = item("orders", order).pointers;
    ASSERT_TRUE(pointers);
    expected_depending[pointers->at("to").second].insert(order);
  }
  for (const Key user : users) {
    const root_item::RootItem stored = item("users", user);
    const json value = json::parse(stored.value);
    for (int t = 0; t < kUpdaters; ++t) EXPECT_EQ(value.at("c" + std::to_string(t)), kRounds) << t;
    const auto depending = stored.depending_keys.value_or(root_item::DependingKeysMap{});
    const auto found = depending.find("orders");
    EXPECT_EQ(found == depending.end() ? std::set<Key>{} : found->second, expected_depending[user]);
  }
}

// Plain reads walk the levels under their locks while the store, keyspace and volume they walk are
// dropped and made again: each read sees the record as stored or names the level that is missing, and
// none waits for another forever.
TEST_F(ConcurrencyTest, ReadsWhileLevelsAreDroppedAndMadeAgain) {
  const std::string value = R"({"name":"u"})";
  const Key key = add("users", value);
  const Record stored = *(*root_.find_key_map("s", "users", key))->get(key);
  const std::set<std::string> missing = {
      CustomError::store_not_found("s").to_string(), CustomError::keyspace_not_found("users").to_string(),
      CustomError::volume_not_found(std::to_string(key_volume(key))).to_string(),
      CustomError::key_not_found(key_to_string(key)).to_string()};

  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::atomic<int> found{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        auto text = root_.get_value_root_inmemory("s", "users", key, {});
        if (text ? *text != value : !missing.contains(text.error().to_string())) ++wrong;
        if (text) ++found;
        auto item = root_.get_item_root_inmemory("s", "users", key);
        if (item ? item->value != value : !missing.contains(item.error().to_string())) ++wrong;
        const std::pair<Key, std::string_view> checked{key, value};
        const auto held = root_.holds_value_texts("s", "users", std::span(&checked, 1));
        if (held.size() != 1 || (held[0] && !*held[0])) ++wrong;
      }
    });
  }
  for (int round = 0; round < 300; ++round) {
    if (round % 3 == 0) {
      ASSERT_TRUE(root_.remove_store("s"));
    } else {
      ASSERT_TRUE(root_.remove_keyspace("s", "users"));
    }
    ASSERT_TRUE(root_.add_new_store_and_keyspace("s", "users", {0}, false));
    ASSERT_TRUE(root_.add_volume("s", "users", key_volume(key)));
    const auto volumes = root_.find_keyspace("s", "users");
    ASSERT_EQ(RootInmemory::place_record(*volumes, key_volume(key), key, stored), RootInmemory::Placement::Placed);
    if (round % 5 == 0) {
      ASSERT_TRUE(root_.remove_key_root_inmemory(testing::text("s"), testing::text("users"), key).removed);
      ASSERT_TRUE(root_.remove_volume_if_empty("s", "users", key_volume(key)));
      ASSERT_TRUE(root_.add_volume("s", "users", key_volume(key)));
      ASSERT_EQ(RootInmemory::place_record(*volumes, key_volume(key), key, stored), RootInmemory::Placement::Placed);
    }
  }
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(found, 0);
}

}  // namespace
}  // namespace kestrova::root_inmemory
