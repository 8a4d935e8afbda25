/*
 * Exercises the ordered-key generator from the key layout up to restarts on a real directory. The
 * counter tests run on an in-memory store and a settable clock, which lets them fail a flush, turn
 * time back and reopen the same "disk" as a restart would. The property behind most of them is
 * that keys keep increasing: the counter flushes a reservation of future milliseconds before
 * issuing keys from it, and a reopened counter starts at the end of that reservation. The
 * remaining tests cover the metadata text and the engine store, including the move from its older
 * file format.
 */
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "src/monotonic_counter/key_generator.hpp"
#include "src/monotonic_counter/metadata.hpp"
#include "src/monotonic_counter/monotonic_counter.hpp"

namespace kestrova::monotonic_counter {
namespace {

constexpr std::int64_t kMs = 1000000;  // nanoseconds per millisecond
constexpr std::uint64_t kNow = 1741338902123;  // 2025-03-07, in Unix milliseconds

// A store in memory whose inserts and flushes can be made to fail; `durable` holds what was flushed.
class MemoryStore final : public ReservationStore {
 public:
  // Lives outside the store, so it survives when a counter is dropped and stands for the disk the
  // next one opens.
  struct Shared {
    std::optional<std::string> durable;
    bool fail_flush = false;
    int flushes = 0;
  };
  // Starts from the flushed value; an insert that was not flushed is lost on reopening, as after a
  // crash.
  explicit MemoryStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)), pending_(shared_->durable) {}

  IoResult<std::optional<std::string>> get(std::string_view key) override {
    EXPECT_EQ(key, kMetadataKey);
    return pending_;
  }
  IoResult<void> insert(std::string_view key, std::string_view value) override {
    EXPECT_EQ(key, kMetadataKey);
    pending_ = std::string(value);
    return {};
  }
  IoResult<void> flush() override {
    // Returns before `durable` is touched, so a failed flush leaves the previous reservation on
    // the disk.
    if (shared_->fail_flush) return std::unexpected(IoError::of(functions::IoErrorKind::Other, "disk full"));
    shared_->durable = pending_;
    ++shared_->flushes;
    return {};
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::optional<std::string> pending_;
};

// Calling open() again on one fixture acts as a restart, because each new store shares the same
// disk. The clock is shared through a pointer the counter's callback copies, so tests can move it
// while the counter is in use.
struct Fixture {
  std::shared_ptr<MemoryStore::Shared> disk = std::make_shared<MemoryStore::Shared>();
  std::shared_ptr<std::atomic<std::int64_t>> clock = std::make_shared<std::atomic<std::int64_t>>(kNow * kMs);

  IoResult<std::shared_ptr<MonotonicCounter>> open(std::optional<std::uint16_t> env, std::uint16_t machine = 99) {
    return MonotonicCounter::open_with_store(std::make_unique<MemoryStore>(disk), env, machine,
                                             [c = clock] { return c->load(); });
  }
  void set_millis(std::uint64_t millis) { clock->store(static_cast<std::int64_t>(millis) * kMs); }
};

struct Fields {
  std::uint64_t timestamp;
  std::uint16_t node;
  std::uint32_t volume;
  std::uint32_t sequence;
  bool operator==(const Fields&) const = default;
};

// Undoes the key layout: 48 bits of timestamp on top, then 16 of node, 32 of volume and 32 of
// sequence. Each narrowing cast cuts off the fields above the one wanted.
Fields split(Key key) {
  return {static_cast<std::uint64_t>(key >> 80), static_cast<std::uint16_t>(key >> 64),
          static_cast<std::uint32_t>(key >> 32), static_cast<std::uint32_t>(key)};
}

TEST(MonotonicCounter, NewStoreTakesTheEnvironmentNodeIdElseTheMachineId) {
  Fixture with_env;
  auto counter = with_env.open(7);
  ASSERT_TRUE(counter) << counter.error().message;
  EXPECT_EQ((*counter)->node_id(), 7);
  // Opening a new store already flushes the node id, before a key is requested; a reservation end
  // of 0 means no milliseconds are reserved yet.
  EXPECT_EQ(with_env.disk->durable, R"({"version":2,"node_id":7,"reserved_until":0})");

  Fixture without_env;
  auto fallback = without_env.open(std::nullopt, 4242);
  ASSERT_TRUE(fallback);
  EXPECT_EQ((*fallback)->node_id(), 4242);
}

TEST(MonotonicCounter, FirstKeyCarriesTheCurrentMillisecondAndReservesAheadBeforeReturning) {
  Fixture f;
  auto counter = f.open(7);
  ASSERT_TRUE(counter);
  auto key = (*counter)->next_key(3);
  ASSERT_TRUE(key);
  EXPECT_EQ(split(*key), (Fields{kNow, 7, 3, 0}));
  // The end is the current millisecond plus 60000, and it is on the disk by the time next_key
  // returns.
  EXPECT_EQ(f.disk->durable, fmt::format(R"({{"version":2,"node_id":7,"reserved_until":{}}})", kNow + 60000));
  // Later keys within the reservation write nothing.
  f.set_millis(kNow + 59999);
  ASSERT_TRUE((*counter)->next_key(3));
  EXPECT_EQ(f.disk->flushes, 2);  // the initial metadata and one reservation
  f.set_millis(kNow + 60000);
  ASSERT_TRUE((*counter)->next_key(3));
  EXPECT_EQ(f.disk->flushes, 3);
}

TEST(MonotonicCounter, SameMillisecondContinuesTheSequenceUnlessTheVolumeIsLower) {
  Fixture f;
  auto counter = *f.open(1);
  EXPECT_EQ(split(*counter->next_key(3)), (Fields{kNow, 1, 3, 0}));
  EXPECT_EQ(split(*counter->next_key(3)), (Fields{kNow, 1, 3, 1}));
  EXPECT_EQ(split(*counter->next_key(5)), (Fields{kNow, 1, 5, 2}));
  // Volume sits above sequence in the key, so (kNow, volume 4, sequence 3) would sort below the
  // preceding (kNow, volume 5, sequence 2). The counter moves to the next millisecond and restarts
  // the sequence at 0 instead.
  EXPECT_EQ(split(*counter->next_key(4)), (Fields{kNow + 1, 1, 4, 0}));
  // A clock that goes back keeps the keys increasing.
  f.set_millis(kNow - 5);
  EXPECT_EQ(split(*counter->next_key(4)), (Fields{kNow + 1, 1, 4, 1}));
  // The clock is now ahead of the last timestamp used, kNow + 1, so its value is taken and even
  // the lowest volume can start at sequence 0.
  f.set_millis(kNow + 10);
  EXPECT_EQ(split(*counter->next_key(0)), (Fields{kNow + 10, 1, 0, 0}));
}

TEST(MonotonicCounter, RestartWithTheClockSetBackStartsAtTheStoredReservationEnd) {
  Fixture f;
  Key last = 0;
  {
    auto counter = *f.open(std::nullopt, 11);
    for (int i = 0; i < 5; ++i) last = *counter->next_key(2);
  }
  // One hour back, far behind the timestamps of the keys already issued.
  f.set_millis(kNow - 3600000);
  auto reopened = f.open(std::nullopt, 12);  // the machine id no longer matters
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->node_id(), 11);
  // The reopened state is the highest key position the old reservation allowed: its last
  // millisecond with volume and sequence at their maximum. Whatever was issued before the restart
  // is at or below that, so the next key has to move on to kNow + 60000.
  EXPECT_EQ((*reopened)->state(), (State{kNow + 59999, kMaxSequence, kMaxSequence, kNow + 60000, false}));
  const Key first = *(*reopened)->next_key(0);
  EXPECT_EQ(split(first), (Fields{kNow + 60000, 11, 0, 0}));
  EXPECT_GT(first, last);
  EXPECT_GT(*(*reopened)->next_key(0), first);
}

TEST(MonotonicCounter, EnvironmentNodeIdMustMatchTheStoredOne) {
  Fixture f;
  ASSERT_TRUE(f.open(7));
  EXPECT_TRUE(f.open(7));
  // Without an environment id the stored one is used, and the machine id 3 is ignored.
  EXPECT_EQ((*f.open(std::nullopt, 3))->node_id(), 7);
  auto refused = f.open(8);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "KESTROVA_NODE_ID differs from persisted node ID");
}

TEST(MonotonicCounter, RefusesUnsupportedOrCorruptMetadata) {
  // 281474976710657 is 2^48 + 1, beyond what a 48-bit timestamp field allows as an exclusive end;
  // 2^48 itself is still accepted.
  const std::vector<std::string> refused = {
      R"({"version":1,"node_id":7,"reserved_until":0})",
      R"({"version":3,"node_id":7,"reserved_until":0})",
      R"({"version":2,"node_id":7,"reserved_until":281474976710657})",
  };
  for (const auto& stored : refused) {
    Fixture f;
    f.disk->durable = stored;
    auto counter = f.open(std::nullopt);
    ASSERT_FALSE(counter) << stored;
    EXPECT_EQ(counter.error().message, "unsupported or corrupt ordered-key metadata");
  }
  Fixture bad_json;
  // 70000 does not fit 16 bits (at most 65535), so parsing fails with its own message before the
  // check on version and range.
  bad_json.disk->durable = R"({"version":2,"node_id":70000,"reserved_until":0})";
  auto counter = bad_json.open(std::nullopt);
  ASSERT_FALSE(counter);
  EXPECT_NE(counter.error().message.find("expected u16"), std::string::npos) << counter.error().message;
}

TEST(MonotonicCounter, ReservationAtTheTimestampLimitOpensButIssuesNothing) {
  Fixture f;
  // With the end at 2^48 the counter resumes at the last timestamp that fits the field, with
  // volume and sequence used up, so the next key would need a 49th bit.
  f.disk->durable = R"({"version":2,"node_id":7,"reserved_until":281474976710656})";
  auto counter = f.open(std::nullopt);
  ASSERT_TRUE(counter);
  const State before = (*counter)->state();
  for (int i = 0; i < 2; ++i) {
    auto key = (*counter)->next_key(1);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message, "ordered-key timestamp exhausted");
  }
  // Exhaustion leaves the state as it was and, unlike a failed flush, does not set the failed
  // flag.
  EXPECT_EQ((*counter)->state(), before);
}

TEST(MonotonicCounter, FailedRenewalIsReturnedAndEveryLaterCallRefused) {
  Fixture f;
  auto counter = *f.open(1);
  ASSERT_TRUE(counter->next_key(0));
  const State before = counter->state();
  f.disk->fail_flush = true;
  // Reaching the reservation end makes the next call renew, which is where the flush fails.
  f.set_millis(kNow + 60000);
  auto failed = counter->next_key(0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "disk full");
  State expected = before;
  // The flag is the sole change: timestamp and reservation end do not advance past what reached
  // the disk.
  expected.failed = true;
  EXPECT_EQ(counter->state(), expected);
  // A working disk does not clear the flag; this counter stays refused until it is opened anew.
  f.disk->fail_flush = false;
  auto refused = counter->next_key(0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "key generator persistence failed; restart required");
}

TEST(MonotonicCounter, ClockBeforeTheEpochByAWholeMillisecondIsRefused) {
  Fixture f;
  auto counter = *f.open(1);
  f.clock->store(-kMs);
  auto refused = counter->next_key(0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "ordered keys require a post-epoch clock");
  // -999999 ns divided by 1000000 truncates toward zero and gives millisecond 0. That the call
  // succeeds also shows a clock refusal is not remembered.
  f.clock->store(-kMs + 1);
  EXPECT_TRUE(counter->next_key(0));  // reads as millisecond 0
}

TEST(MonotonicCounter, ConcurrentCallersGetDistinctIncreasingKeys) {
  Fixture f;
  auto counter = *f.open(1);
  constexpr int kThreads = 8;
  constexpr int kKeys = 2000;
  // Sized before the threads start, and each thread appends to its own element, so the vectors
  // need no lock.
  std::vector<std::vector<Key>> keys(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeys; ++i) {
        f.clock->fetch_add(i % 3 == 0 ? kMs : 0);  // a clock that sometimes moves
        keys[t].push_back(*counter->next_key(static_cast<std::uint32_t>((t + i) % 4)));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<Key> all;
  for (const auto& mine : keys) {
    // is_sorted accepts equal neighbours; duplicates, within a thread or across threads, are
    // caught by adjacent_find on the merged list below.
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(KeyLayout, FieldsAndBigEndianBytes) {
  // The mask keeps the low 48 bits, dropping the bytes 01 and 02, so the key begins with 03.
  const Key key = compose_key(0x0102030405060708ull & (kTimestampLimit - 1), 0x1112, 0x21222324, 0x31323334);
  const std::array<std::uint8_t, 16> expected = {0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x11, 0x12,
                                                 0x21, 0x22, 0x23, 0x24, 0x31, 0x32, 0x33, 0x34};
  EXPECT_EQ(key_bytes(key), expected);
  // Big-endian bytes compare in the same order as the numbers: timestamp 2 with node 0 sorts after
  // timestamp 1 with the highest node.
  EXPECT_LT(key_bytes(compose_key(1, 0xffff, 0, 0)), key_bytes(compose_key(2, 0, 0, 0)));
}

TEST(KeyGenerator, TurnsGeneratorFailuresIntoKeyGenerationFailed) {
  Fixture f;
  auto counter = *f.open(5);
  auto ok = KeyGenerator::get_new_ordered_key(*counter, 9);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->bytes, key_bytes(ok->key));
  // One millisecond before the epoch makes next_key fail, the easiest way to reach the error
  // mapping.
  f.clock->store(-kMs);
  auto failed = KeyGenerator::get_new_ordered_key(*counter, 9);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::KeyGenerationFailed);
}

TEST(Metadata, ReaderAcceptsObjectsInAnyOrderAndArraysAndRefusesBadShapes) {
  // An empty `value` means the text must be refused with a message containing `error`, which may
  // be just a part of it.
  struct Case {
    std::string text;
    std::optional<Metadata> value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"reserved_until":5,"extra":[1],"node_id":7,"version":2})", Metadata{2, 7, 5}, ""},
      {R"([2,7,5])", Metadata{2, 7, 5}, ""},
      {R"({"version":2,"node_id":7})", std::nullopt, "missing field `reserved_until`"},
      {R"({"version":2,"version":2,"node_id":7,"reserved_until":0})", std::nullopt, "duplicate field `version`"},
      {R"({"version":"2","node_id":7,"reserved_until":0})", std::nullopt, "invalid type: string \"2\", expected u8"},
      {R"({"version":2,"node_id":-1,"reserved_until":0})", std::nullopt, "expected u16"},
      {R"([2,7])", std::nullopt, "expected struct Metadata with 3 elements"},
      {R"(7)", std::nullopt, "expected struct Metadata"},
  };
  for (const Case& c : cases) {
    auto read = read_metadata(c.text);
    if (c.value) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().message;
      EXPECT_EQ(*read, *c.value);
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_NE(read.error().message.find(c.error), std::string::npos) << c.text << ": " << read.error().message;
    }
  }
  EXPECT_EQ(write_metadata(Metadata{2, 7, 0}), R"({"version":2,"node_id":7,"reserved_until":0})");
}

// The process id and a running number keep directories apart. Declare it before the stores that
// use it, so they are destroyed, and their files closed, before the directory is removed.
class TempDir {
 public:
  TempDir()
      : path_(std::filesystem::temp_directory_path() /
              ("kestrova_okg_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++))) {
    std::filesystem::remove_all(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// The interim store's file: "KOKS", u32 count, (u32 length, key, u32 length, value)..., u32 XXH32 of all
// before it; integers little-endian.
std::string entries_file(std::string_view value) {
  std::string out = "KOKS";
  const auto put = [&](std::uint32_t n) {
    // Lowest byte first: 1 becomes 01 00 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  };
  put(1);
  put(static_cast<std::uint32_t>(kMetadataKey.size()));
  out += kMetadataKey;
  put(static_cast<std::uint32_t>(value.size()));
  out += value;
  // The checksum is computed as the argument, before put() appends to `out`, so it covers what
  // precedes it and not itself.
  put(XXH32(out.data(), out.size(), 0));
  return out;
}

void write_entries(const std::filesystem::path& directory, std::string_view bytes) {
  std::filesystem::create_directories(directory);
  std::ofstream(EngineReservationStore::entries_path(directory), std::ios::binary) << bytes;
}

// Opens the store itself, so an earlier one on this directory must be closed first or the lock
// refuses it. Opening also migrates an entries file if there is one.
std::optional<std::string> stored_value(const std::filesystem::path& directory) {
  auto store = EngineReservationStore::open(directory);
  EXPECT_TRUE(store) << store.error().message;
  return store ? *(*store)->get(kMetadataKey) : std::nullopt;
}

TEST(EngineReservationStore, KeepsOnlyWhatWasFlushedAndLocksItsDirectory) {
  TempDir dir;
  const auto store_dir = dir.path() / "settings" / std::string(kGeneratorDirectoryName);
  {
    auto store = EngineReservationStore::open(store_dir);
    ASSERT_TRUE(store) << store.error().message;
    EXPECT_EQ(*(*store)->get(kMetadataKey), std::nullopt);
    ASSERT_TRUE((*store)->insert(kMetadataKey, "one"));
    ASSERT_TRUE((*store)->flush());
    // A second generator on the same directory is refused while the first lives.
    const auto second = MonotonicCounter::open(store_dir, std::nullopt, 1);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message.find("could not acquire lock on"), std::string::npos) << second.error().message;
  }
  EXPECT_EQ(stored_value(store_dir), "one");
}

TEST(EngineReservationStore, MigratesTheInterimEntriesFile) {
  const std::string file_value = R"({"version":2,"node_id":7,"reserved_until":5000})";
  {
    TempDir dir;  // only the file: its value moves into the engine unchanged and the file goes
    write_entries(dir.path(), entries_file(file_value));
    EXPECT_EQ(stored_value(dir.path()), file_value);
    EXPECT_FALSE(std::filesystem::exists(EngineReservationStore::entries_path(dir.path())));
  }
  // Both present (a crash between writing the engine and removing the file): the later end wins.
  for (const auto& [in_engine, expected] : {std::pair<std::string, std::string>{R"({"version":2,"node_id":7,"reserved_until":1000})", file_value},
                                            {R"({"version":2,"node_id":7,"reserved_until":9000})", R"({"version":2,"node_id":7,"reserved_until":9000})"}}) {
    // 1000 is below the file's 5000, so the file's value replaces the engine's; 9000 is above it,
    // so the engine's stays. Taking the earlier end could issue keys a second time.
    TempDir dir;
    {
      auto store = *EngineReservationStore::open(dir.path());
      ASSERT_TRUE(store->insert(kMetadataKey, in_engine));
      ASSERT_TRUE(store->flush());
    }
    write_entries(dir.path(), entries_file(file_value));
    EXPECT_EQ(stored_value(dir.path()), expected);
  }
}

TEST(EngineReservationStore, ADamagedFileOrTwoNodeIdsFailTheOpen) {
  TempDir damaged;
  std::string bytes = entries_file(R"({"version":2,"node_id":7,"reserved_until":0})");
  // Byte 20 lies beyond the 12 bytes of tag, count and key length, so the header stays readable
  // and the checksum no longer fits.
  bytes[20] = 'X';
  write_entries(damaged.path(), bytes);
  const auto refused = EngineReservationStore::open(damaged.path());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("damaged"), std::string::npos);
  // A refused file is left in place rather than deleted along with the reservation it holds.
  EXPECT_TRUE(std::filesystem::exists(EngineReservationStore::entries_path(damaged.path())));

  // Different node ids, 8 in the engine and 7 in the file, are an error; the rule of the later end
  // does not settle them.
  TempDir two_ids;
  {
    auto store = *EngineReservationStore::open(two_ids.path());
    ASSERT_TRUE(store->insert(kMetadataKey, R"({"version":2,"node_id":8,"reserved_until":0})"));
    ASSERT_TRUE(store->flush());
  }
  write_entries(two_ids.path(), entries_file(R"({"version":2,"node_id":7,"reserved_until":0})"));
  EXPECT_FALSE(EngineReservationStore::open(two_ids.path()));
}

TEST(MonotonicCounter, OpensItsEngineStoreAndContinuesAfterRestart) {
  TempDir dir;
  // The clock stands still across the restart, so the larger key after it must come from the
  // stored reservation and not from time passing.
  auto clock = [] { return static_cast<std::int64_t>(kNow) * kMs; };
  Key last = 0;
  {
    auto counter = MonotonicCounter::open(dir.path(), 3, 1, clock);
    ASSERT_TRUE(counter) << counter.error().message;
    last = *(*counter)->next_key(0);
  }
  auto counter = MonotonicCounter::open(dir.path(), std::nullopt, 1, clock);
  ASSERT_TRUE(counter) << counter.error().message;
  EXPECT_EQ((*counter)->node_id(), 3);
  EXPECT_GT(*(*counter)->next_key(0), last);
}

}  // namespace
}  // namespace kestrova::monotonic_counter
