// A persistent root over the test's directory for record and index tests: short forms of opening
// keyspaces, storing raw records and reading trees, and (RootPersistentRecords) an open keyspace "s"/"k"
// with volume 1, an ordered-key generator and an empty structure registry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/monotonic_counter/monotonic_counter.hpp"
#include "src/root_item/structure.hpp"
#include "src/root_persistent/layout.hpp"
#include "src/root_persistent/maps.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"
#include "tests/unit/support/runtime_fixture.hpp"
#include "vask/iter.hpp"

namespace kestrova::root_persistent::testing {

using system_structure::persistent_structure::SystemStructurePersisted;

// Instants in Unix nanoseconds, either side of 1970.
inline constexpr std::int64_t k1969 = -31536000000000000;  // 1969-01-01 00:00:00
inline constexpr std::int64_t kY2k = 946684800000000000;   // 2000-01-01 00:00:00
inline constexpr std::int64_t k2001 = 978307200000000000;  // 2001-01-01 00:00:00

inline constexpr std::uint64_t kCache = 8 * 1024 * 1024;

inline vask::Bytes text_bytes(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

inline std::set<std::string> names_of(const IndexTrees& trees) {
  std::set<std::string> names;
  for (const auto& [name, tree] : trees.snapshot()) names.insert(name);
  return names;
}

inline std::set<std::uint32_t> volumes_of(const VolumeTrees& trees) {
  std::set<std::uint32_t> volumes;
  for (const auto& [volume, tree] : trees.snapshot()) volumes.insert(volume);
  return volumes;
}

inline std::vector<std::pair<vask::IVec, vask::IVec>> entries_of(const vask::Tree& tree) {
  std::vector<std::pair<vask::IVec, vask::IVec>> entries;
  auto iter = tree.iter();
  while (auto item = iter.next()) entries.push_back(item->value());
  return entries;
}

class RootPersistentTest : public kestrova::testing::RuntimeFixture {
 protected:
  RootPersistentTest() : RuntimeFixture("kestrova_root_persistent_") {}

  void TearDown() override {
    root_.reset();
    RuntimeFixture::TearDown();
  }

  RootPersistent& root() {
    if (!root_) root_ = std::make_shared<RootPersistent>(dir_ / "data");
    return *root_;
  }
  // A fresh root over the same directory, as a restart makes it; the old one is closed first.
  RootPersistent& reopen_root() {
    if (root_) run(root_->close_all());
    root_.reset();
    return root();
  }

  Result<void> open(const std::string& store, const std::string& keyspace, std::vector<std::uint32_t> volumes = {1}) {
    return run(root().add_new_store_and_keyspace(store, keyspace, std::move(volumes), kCache, false));
  }

  // Stores a record with `value` (and `timestamps`, `schema`) under `key` in the volume tree.
  void put_record(const std::string& store, const std::string& keyspace, Key key, const std::string& value,
                  std::optional<root_item::TimestampMap> timestamps = std::nullopt,
                  std::optional<std::string> schema = std::nullopt) {
    root_item::RootItem item;
    item.value = value;
    item.timestamps = std::move(timestamps);
    item.schema = std::move(schema);
    auto bytes = item.convert_to_bytes();
    ASSERT_TRUE(bytes);
    auto tree = root().maps().volume_tree(store, keyspace, key_volume(key));
    ASSERT_TRUE(tree);
    ASSERT_TRUE(tree->insert(layout::key_bytes(key), vask::IVec(*bytes)));
  }

  vask::Tree index_tree(const std::string& store, const std::string& keyspace, const std::string& name) {
    auto tree = root().maps().index_tree(store, keyspace, name);
    EXPECT_TRUE(tree) << name;
    return *tree;
  }

  std::shared_ptr<RootPersistent> root_;
};

class RootPersistentRecords : public RootPersistentTest {
 protected:
  void SetUp() override {
    RootPersistentTest::SetUp();
    auto counter = monotonic_counter::MonotonicCounter::open(dir_ / "keys", std::nullopt, 1);
    ASSERT_TRUE(counter);
    counter_ = std::move(*counter);
    ASSERT_TRUE(open("s", "k", {1}));
  }

  Result<RootPersistent::BulkInsert> bulk(std::vector<std::string> values, std::uint32_t volume, bool all_or_nothing) {
    return run(root().bulk_insert_root_persistent(std::move(values), text("s"), text("k"), std::nullopt, volume,
                                                  all_or_nothing, *counter_, registry_));
  }
  static root_inmemory::SharedText text(const std::string& name) { return std::make_shared<const std::string>(name); }

  // Stores `value` through the insert under the next client key of volume 1 of `keyspace` (filed under
  // `schema` when given); 0 when the insert fails, which fails the test.
  Key store_in(const std::string& keyspace, const std::string& value, std::optional<std::string> schema = {}) {
    root_inmemory::InsertInput input{.store = text("s"), .keyspace = text(keyspace), .value = value};
    input.custom_key = key_to_string(in_volume_1(++next_key_));
    input.schema = std::move(schema);
    auto inserted = run(root().insert_key_value_root_persistent(std::move(input), *counter_, registry_));
    EXPECT_TRUE(inserted) << inserted.error().stringify();
    return inserted ? inserted->key : 0;
  }
  static Key in_volume_1(std::uint64_t n) { return (Key{1} << 32) | n; }
  std::uint64_t len() { return root().count_records_root_persistent("s", "k")->len; }

  std::shared_ptr<monotonic_counter::MonotonicCounter> counter_;
  SystemStructurePersisted registry_;
  std::uint64_t next_key_ = 0;
};

}  // namespace kestrova::root_persistent::testing
