// Store and keyspace entries of the in-memory root, and its change channels.
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/root_inmemory/structure.hpp"
#include "tests/unit/src/root_inmemory/root_fixture.hpp"

namespace kestrova::root_inmemory {
namespace {

using testing::text;

// Builds a fresh RootInmemory in each test and checks its nested levels: a store holds keyspaces,
// a keyspace holds one key map per volume, and change channels are kept beside them by store,
// keyspace and volume. The outer levels have to exist before a volume can be added, and a missing
// level comes back as an error. Records here are sixteen equal bytes that the tests compare but do
// not decode. What find_keyspace returns is shared with the root, so a test can go on looking at a
// keyspace while the root changes it.
Record record_of(std::uint8_t byte) { return Record::copy_of(std::vector<std::uint8_t>(16, byte)); }

TEST(RootEntries, NewKeyspaceGetsAKeyMapPerVolumeAndShardsByHowTheStoreCameToBe) {
  RootInmemory root;
  ASSERT_TRUE(root.add_new_store_and_keyspace("fresh", "k", {7, 9}, true));
  // Adding the store on its own first sends the next call down the path for an existing store,
  // which is what changes the shard count of the volume map.
  ASSERT_TRUE(root.add_new_store("old"));
  ASSERT_TRUE(root.add_new_store_and_keyspace("old", "k", {7}, false));

  auto fresh = root.find_keyspace("fresh", "k");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->shard_count(), kNewStoreVolumeShards);
  // The listed 7 and 9 plus the volume 0 requested by the last argument make three key maps.
  EXPECT_EQ(fresh->size(), 3u);
  for (std::uint32_t volume : {0u, 7u, 9u}) {
    auto keys = fresh->get(volume);
    ASSERT_TRUE(keys) << volume;
    EXPECT_EQ((*keys)->size(), 0u);
    // Only the outer volume map is sized by kNewStoreVolumeShards; the key maps inside it use the
    // global amount even in a new store.
    EXPECT_EQ((*keys)->shard_count(), static_values_global::MAP_SHARDS_AMOUNT());
  }

  auto old = root.find_keyspace("old", "k");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->shard_count(), static_values_global::MAP_SHARDS_AMOUNT());
  EXPECT_FALSE(old->contains(0));  // volume 0 only when asked for
  EXPECT_TRUE(old->contains(7));
}

TEST(RootEntries, ExistingEntriesAreRefusedAndLeftAsTheyWere) {
  RootInmemory root;
  ASSERT_TRUE(root.add_new_store_and_keyspace("s", "k", {}, true));
  (*root.find_keyspace("s", "k")->get(0))->insert(Key{5}, record_of(1));

  EXPECT_EQ(root.add_new_store("s").error().to_string(), "Store already exists");
  EXPECT_EQ(root.add_new_store_and_keyspace("s", "k", {3}, false).error().to_string(), "Keyspace already exists");

  auto volumes = root.find_keyspace("s", "k");
  // The refused call listed volume 3, so a size of 1 shows that none of its volumes were merged
  // into the existing keyspace.
  EXPECT_EQ(volumes->size(), 1u);
  EXPECT_EQ((*volumes->get(0))->get(Key{5}), record_of(1));
}

TEST(RootEntries, RemovalsTakeEverythingBelowAndNameWhatIsMissing) {
  RootInmemory root;
  ASSERT_TRUE(root.add_new_store_and_keyspace("s", "a", {}, true));
  ASSERT_TRUE(root.add_new_store_and_keyspace("s", "b", {}, true));
  auto kept = root.find_keyspace("s", "a");  // a running operation's hold

  ASSERT_TRUE(root.remove_keyspace("s", "a"));
  EXPECT_FALSE(root.find_keyspace("s", "a"));
  EXPECT_TRUE(root.find_keyspace("s", "b"));
  EXPECT_TRUE(kept->contains(0));  // unlinked, not destroyed under the holder

  EXPECT_EQ(root.remove_keyspace("s", "a").error().to_string(), "Keyspace a not found");
  // The error names the keyspace even though it is the store that is missing.
  EXPECT_EQ(root.remove_keyspace("nope", "b").error().to_string(), "Keyspace b not found");
  // Keyspace b is still in the store at this point: a store need not be empty to be removed.
  ASSERT_TRUE(root.remove_store("s"));
  EXPECT_FALSE(root.find_store("s"));
  EXPECT_EQ(root.remove_store("s").error().to_string(), "Store s not found");
}

TEST(RootVolumes, AVolumeIsAddedOnceAndNeedsItsKeyspace) {
  RootInmemory root;
  ASSERT_TRUE(root.add_new_store_and_keyspace("s", "k", {}, false));
  ASSERT_TRUE(root.add_volume("s", "k", 42));
  (*root.find_keyspace("s", "k")->get(42))->insert(Key{1}, record_of(1));
  ASSERT_TRUE(root.add_volume("s", "k", 42));  // the existing key map stays
  EXPECT_EQ((*root.find_keyspace("s", "k")->get(42))->size(), 1u);
  EXPECT_EQ(root.add_volume("s", "x", 1).error(), CustomError::keyspace_not_found("x"));
  // Here a missing store is reported as such, unlike in remove_keyspace above.
  EXPECT_EQ(root.add_volume("x", "k", 1).error(), CustomError::store_not_found("x"));
  EXPECT_FALSE(root.remove_volume_if_empty("s", "k", 42));  // holds a record
  // Volume 43 was never added, so false means "nothing was dropped" and does not tell a filled
  // volume from an absent one.
  EXPECT_FALSE(root.remove_volume_if_empty("s", "k", 43));
}

// A record placed while its volume is dropped as empty is never lost: either it is in the volume before
// the emptiness test (which then keeps the volume), or it finds the volume gone and is refused.
TEST(RootVolumes, PlacingAndDroppingAreOneOrTheOther) {
  RootInmemory root;
  ASSERT_TRUE(root.add_new_store_and_keyspace("s", "k", {}, false));
  // One hold serves all rounds because volumes are added to and dropped from this shared map,
  // which itself stays in place.
  auto volumes = root.find_keyspace("s", "k");
  int placed_first = 0;
  for (int round = 0; round < 400; ++round) {
    ASSERT_TRUE(root.add_volume("s", "k", 42));
    // Bits 32 to 63 carry the volume and the low bits the round, so each round places a key of its
    // own that names volume 42.
    const Key key = (Key{42} << 32) | static_cast<Key>(round);
    std::atomic<int> ready{0};
    RootInmemory::Placement placement{};
    bool dropped = false;
    std::thread writer([&] {
      ready.fetch_add(1);
      // Both threads spin until the other has arrived, so the two calls start close together;
      // otherwise the thread created first would tend to finish first and the race would hardly
      // occur.
      while (ready.load() < 2) {
      }
      placement = RootInmemory::place_record(*volumes, 42, key, record_of(2));
    });
    std::thread dropper([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      dropped = root.remove_volume_if_empty("s", "k", 42);
    });
    // placement and dropped are plain variables written by the threads, so they may be read only
    // after both joins.
    writer.join();
    dropper.join();
    if (placement == RootInmemory::Placement::Placed) {
      ++placed_first;
      ASSERT_FALSE(dropped) << round;
      ASSERT_TRUE((*volumes->get(42))->contains(key)) << round;
      // The record would make remove_volume_if_empty refuse, so the volume is erased directly to
      // give the next round an empty one.
      volumes->erase(42);
    } else {
      ASSERT_EQ(placement, RootInmemory::Placement::NoVolume) << round;
      ASSERT_TRUE(dropped) << round;
    }
  }
  // Without this, a run in which the dropper won each round would pass with the placed branch
  // untested.
  EXPECT_GT(placed_first, 0);
}

TEST(RootChannels, OneChannelPerVolumeCreatedOnceAndSendingNeverWaits) {
  RootInmemory root;
  auto first = root.get_or_create_broadcast(text("s"), text("k"), 3);
  // The listener comes from the first handle, so receiving what the second one sends proves that
  // both lead to the same channel.
  auto listener = first.subscribe();
  auto second = root.get_or_create_broadcast(text("s"), text("k"), 3);  // equal names, other pointers
  EXPECT_EQ(root.broadcasts.size(), 1u);

  root.announce(text("s"), text("k"), 3, Key{1}, std::string_view("{\"a\":1}"));
  second.send(std::make_shared<const SharedChange>(ChangeMessage{Key{2}, std::nullopt}));
  for (const ChangeMessage& expected : {ChangeMessage{Key{1}, "{\"a\":1}"}, ChangeMessage{Key{2}, std::nullopt}}) {
    auto next = listener.try_recv();
    ASSERT_TRUE(next && std::holds_alternative<std::shared_ptr<const SharedChange>>(*next));
    EXPECT_EQ(std::get<std::shared_ptr<const SharedChange>>(*next)->message(), expected);
  }

  // Another volume has no channel yet: the message is dropped and no channel is made for it.
  root.announce(text("s"), text("k"), 4, Key{3}, std::nullopt);
  EXPECT_EQ(root.broadcasts.size(), 1u);

  // A slow listener loses the oldest messages; the sender never waits.
  for (std::uint64_t i = 0; i < kChangeChannelCapacity + 10; ++i) root.announce(text("s"), text("k"), 3, Key{i}, std::nullopt);
  // The two earlier messages have been read, so the capacity + 10 new ones overrun the buffer by
  // 10, and the next read reports that loss.
  auto lagged = listener.try_recv();
  ASSERT_TRUE(lagged && std::holds_alternative<runtime::Lagged>(*lagged));
  EXPECT_EQ(std::get<runtime::Lagged>(*lagged).skipped, 10u);
}

}  // namespace
}  // namespace kestrova::root_inmemory
