// Many writers and readers on a few records at once: no acknowledged change is lost, back-references
// match the pointers that exist, and every record stays whole.
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kestrova::root_inmemory
