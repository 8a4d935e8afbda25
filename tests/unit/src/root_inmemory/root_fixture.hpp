// A root with its surroundings for record tests: the keyspaces "s"/"users" and "s"/"orders" registered in
// the structure registry and in the root with volume 0 and a current volume, an ordered-key generator in
// the test's directory, and short forms of the record operations.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/monotonic_counter/monotonic_counter.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"
#include "tests/unit/support/runtime_fixture.hpp"

namespace kestrova::root_inmemory::testing {

inline constexpr std::uint32_t kCurrent = 7000;

inline SharedText text(std::string value) { return std::make_shared<const std::string>(std::move(value)); }

class RootFixture : public kestrova::testing::RuntimeFixture {
 protected:
  RootFixture() : RuntimeFixture("kestrova_root_inmemory_") {}

  void SetUp() override {
    RuntimeFixture::SetUp();
    auto counter = monotonic_counter::MonotonicCounter::open(dir_ / "keys", std::nullopt, 1);
    ASSERT_TRUE(counter.has_value());
    counter_ = std::move(*counter);
    add_keyspace("users", {0, kCurrent}, kCurrent);
    add_keyspace("orders", {0, kCurrent}, kCurrent);
  }

  // Registers the keyspace of store "s" in the structure (current volume `current`) and in the root (a
  // key map per listed volume).
  void add_keyspace(const std::string& keyspace, const std::vector<std::uint32_t>& volumes, std::uint32_t current) {
    ASSERT_TRUE(root_.add_new_store_and_keyspace("s", keyspace, volumes, false));
    structure_.root_inmemory_current.try_emplace("s", traits::keyspace_record::make_keyspace_map());
    (*structure_.root_inmemory_current.get("s"))
        ->insert(keyspace, std::make_shared<traits::keyspace_record::KeyspaceRecord>(
                               current, 0, traits::volume_naming::VolumeUsage{{0, 0}, {current, 0}}, false, false));
  }

  Result<InsertOutcome> insert(const std::string& keyspace, std::string value, InsertInput extra = {}) {
    extra.store = extra.store ? extra.store : text("s");
    extra.keyspace = text(keyspace);
    extra.value = std::move(value);
    return run(root_.insert_key_value_root_inmemory(std::move(extra), *counter_, structure_));
  }

  // Inserts and returns the new key; fails the test when the insert fails.
  Key add(const std::string& keyspace, std::string value, InsertInput extra = {}) {
    auto inserted = insert(keyspace, std::move(value), std::move(extra));
    EXPECT_TRUE(inserted.has_value()) << inserted.error().to_string();
    return inserted ? inserted->key : Key{0};
  }

  Result<UpdateOutcome> update(const std::string& keyspace, Key key, std::string_view value,
                               std::optional<std::uint32_t> expiry = std::nullopt, bool allow_new_fields = true) {
    return root_.update_item_root_inmemory(text("s"), text(keyspace), key, value, expiry, allow_new_fields);
  }

  // The removed record, or the error of a removal that did not finish.
  Result<RemoveOutcome> remove(const std::string& keyspace, Key key) {
    auto removal = root_.remove_key_root_inmemory(text("s"), text(keyspace), key);
    if (removal.error) return std::unexpected(std::move(*removal.error));
    return std::move(*removal.removed);
  }

  root_item::RootItem item(const std::string& keyspace, Key key) {
    auto found = root_.get_item_root_inmemory("s", keyspace, key);
    EXPECT_TRUE(found.has_value()) << found.error().to_string();
    return found ? std::move(*found) : root_item::RootItem{};
  }

  // The raw bytes stored under the key (absent when the key is not stored).
  std::optional<Record> stored_bytes(const std::string& keyspace, Key key) {
    auto keys = root_.find_key_map("s", keyspace, key);
    return keys ? (*keys)->get(key) : std::nullopt;
  }

  // Replaces the stored bytes with bytes that no reader can decode.
  void damage(const std::string& keyspace, Key key) {
    (*root_.find_key_map("s", keyspace, key))->insert_or_assign(key, Record::copy_of(std::vector<std::uint8_t>(16, 0xEE)));
  }

  // Every message the receiver holds now.
  static std::vector<ChangeMessage> drain(ChangeChannel::Receiver& receiver) {
    std::vector<ChangeMessage> messages;
    while (auto next = receiver.try_recv()) {
      if (auto* change = std::get_if<std::shared_ptr<const SharedChange>>(&*next)) messages.push_back((*change)->message());
    }
    return messages;
  }

  ChangeChannel::Receiver listen(const std::string& keyspace, std::uint32_t volume) {
    return root_.get_or_create_broadcast(text("s"), text(keyspace), volume).subscribe();
  }

  RootInmemory root_;
  system_structure::inmemory_structure::SystemStructureInmemory structure_;
  std::shared_ptr<monotonic_counter::MonotonicCounter> counter_;
};

// Pointer reference text of a key.
inline std::string ref(const std::string& keyspace, Key key) {
  return nlohmann::json::array({keyspace, key_to_string(key)}).dump();
}

}  // namespace kestrova::root_inmemory::testing
