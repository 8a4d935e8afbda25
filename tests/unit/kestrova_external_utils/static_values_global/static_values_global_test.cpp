/*
 * Checks the sizes derived from worker count and memory, the settings computed from environment
 * variables, and the default paths. The derivations are called directly with fixed inputs, while
 * the settings keep their first value for the life of the process, so their variables have to be
 * set before anything reads them.
 */
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "kestrova_external_utils/functions/functions.hpp"

namespace kestrova::static_values_global {
namespace {

TEST(WorkerDerivedCounts, ClampsOfTheRules) {
  struct Case {
    std::uint64_t w;
    WorkerDerived expected;
  };
  // The first column fits 250 per worker, held between 500 and 5000: 3 workers give 750, 1 is
  // raised from 250 to 500, and 40 is cut from 10000 to 5000.
  const Case cases[] = {
      {1, {500, 4, 1, 1}}, {3, {750, 4, 1, 1}}, {16, {4000, 16, 8, 4}}, {40, {5000, 32, 20, 4}},
  };
  for (const auto& c : cases) {
    const auto d = derive_from_workers(c.w);
    EXPECT_EQ(d.bulk_ops_chunk_size, c.expected.bulk_ops_chunk_size) << c.w;
    EXPECT_EQ(d.bulk_concurrency, c.expected.bulk_concurrency) << c.w;
    EXPECT_EQ(d.embed_threads, c.expected.embed_threads) << c.w;
    EXPECT_EQ(d.query_embed_threads, c.expected.query_embed_threads) << c.w;
  }
}

TEST(MemoryDerived, BoundsVolumeSizeAndShards) {
  // The bound is 85 percent of the memory, rounded down, and the volume is a 128th of the bound
  // but at least 8388608: 912680550 / 128 is about 7.1 million, so the minimum applies.
  EXPECT_EQ(memory_bound(1073741824.0), 912680550u);
  EXPECT_EQ(volume_inmemory_size(912680550u), 8388608u);
  EXPECT_EQ(memory_bound(68719476736.0), 58411555225u);
  EXPECT_EQ(volume_inmemory_size(58411555225u), 456340275u);
  EXPECT_EQ(memory_bound(0.0), 0u);
  EXPECT_EQ(volume_inmemory_size(0), 8388608u);
  // A result too large for 64 bits saturates instead of overflowing.
  EXPECT_EQ(memory_bound(1e30), UINT64_MAX);
  for (const auto& [volume, shards] : {std::pair<std::uint64_t, std::uint64_t>{8388608, 32}, {28521267, 128},
                                       {114085068, 512}, {456340275, 2048}}) {
    // The rows fit one shard per 262144 bytes, rounded up to a power of two: 28521267 gives about
    // 108.8, hence 128.
    EXPECT_EQ(map_shards_amount(volume), shards) << volume;
  }
}

// Every computed setting is fixed at its first access; this binary touches each one only here.
TEST(ComputedSettings, ReadTheEnvironmentOnceAtFirstAccess) {
  ::setenv("KESTROVA_PERMITS", "10", 1);
  ::setenv("KESTROVA_VASK_CACHE_MB", "abc", 1);
  ::setenv("KESTROVA_MEMORY_MB", "65536", 1);
  ::setenv("KESTROVA_WORKERS", "3", 1);
  EXPECT_EQ(DEFAULT_PERMITS(), 10u);
  EXPECT_EQ(DEFAULT_CHUNK_SIZE(), 20000u);
  // Text that is not a number still counts as forced, and the capacity is then 8388608.
  EXPECT_TRUE(IS_VASK_CACHE_FORCED());
  EXPECT_EQ(VASK_CACHE_CAPACITY(), 8388608u);
  // 65536 MB are the 68719476736 bytes of the test above, so the same volume, shards and bound
  // must come out.
  EXPECT_EQ(VOLUME_INMEMORY_SIZE(), 456340275u);
  EXPECT_EQ(MAP_SHARDS_AMOUNT(), 2048u);
  EXPECT_EQ(MAX_INMEMORY_DATA_SIZE(), 58411555225u);
  EXPECT_EQ(RUNTIMEWORKERS(), 3u);
  EXPECT_EQ(DEFAULT_EMBED_THREADS(), 1u);
  EXPECT_EQ(DEFAULT_BULK_OPS_CHUNK_SIZE(), 750u);

  ::setenv("KESTROVA_PERMITS", "99", 1);
  ::unsetenv("KESTROVA_VASK_CACHE_MB");
  ::setenv("KESTROVA_WORKERS", "7", 1);
  EXPECT_EQ(DEFAULT_PERMITS(), 10u);
  EXPECT_TRUE(IS_VASK_CACHE_FORCED());
  EXPECT_EQ(RUNTIMEWORKERS(), 3u);
  for (const char* name : {"KESTROVA_PERMITS", "KESTROVA_MEMORY_MB", "KESTROVA_WORKERS"}) ::unsetenv(name);
}

TEST(Paths, ResolveUnderTheBaseDirectory) {
  const std::string& base = functions::base_directory();
  EXPECT_EQ(DEFAULT_FILEPATH_FLAGS(), base + "/.kestrova/settings/flags.qzel");
  EXPECT_EQ(DEFAULT_FILEPATH_CONFIGURATION(), base + "/.kestrova/settings/config.qzel");
  EXPECT_EQ(DEFAULT_TLS_KEY_PATH(), base + "/.kestrova/tls.key");
  EXPECT_EQ(DEFAULT_FILEPATH_INDEX_WAL(), base + "/.kestrova/data/__index_wal__");
  // Unlike the others, this path stays relative to the base directory.
  EXPECT_EQ(DEFAULT_FILEPATH_PERSISTENT_DATA, ".kestrova/data/");
  // An already resolved path passes through get_path unchanged.
  EXPECT_EQ(functions::get_path(DEFAULT_FILEPATH_LOGS()), DEFAULT_FILEPATH_LOGS());
}

}  // namespace
}  // namespace kestrova::static_values_global
