/*
 * Checks that fragments survive storage whether a list keeps them packed or wide. One table of
 * cases drives two tests: the first packs and unpacks each fragment alone, the second puts the
 * same fragment into lists and expects the wide form exactly when packing was refused. The last
 * test covers growing, copying, moving and the empty list.
 */
#include "vask/pagecache/fragments.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

namespace vask::pagecache {
namespace {

// With n bits the largest value is 2^n - 1, so the cases below sit on this limit and one past it.
constexpr LogOffset kLastPackedOffset = (LogOffset{1} << PackedFragment::kOffsetBits) - 1;
constexpr std::uint64_t kLastPackedSize = (std::uint64_t{1} << PackedFragment::kSizeBits) - 1;
constexpr Lsn kLastLsn = std::numeric_limits<Lsn>::max();

CacheInfo inline_info(Lsn lsn, LogOffset offset, std::uint64_t size) {
  return CacheInfo{7, lsn, DiskPtr::inline_at(offset), size};
}
CacheInfo blob_info(Lsn lsn, LogOffset offset, Lsn blob, std::uint64_t size) {
  return CacheInfo{7, lsn, DiskPtr::blob_at(offset, blob), size};
}

struct Case {
  const char* name;
  CacheInfo info;
  bool packs;
};

// A blob packs only when its blob lsn equals the fragment's own lsn, because the packed form has
// no room for a second one: 900 with blob 40 is refused. An inline pointer that carries a blob lsn
// is refused for the same reason.
const Case kCases[] = {
    {"zeros", inline_info(0, 0, 0), true},
    {"every field at its packed limit", inline_info(kLastLsn, kLastPackedOffset, kLastPackedSize), true},
    {"blob named by its own lsn", blob_info(kLastLsn, kLastPackedOffset, kLastLsn, kLastPackedSize), true},
    {"offset one past the packed limit", inline_info(5, kLastPackedOffset + 1, 10), false},
    {"largest offset", inline_info(5, std::numeric_limits<LogOffset>::max(), 10), false},
    {"size one past the packed limit", inline_info(5, 100, kLastPackedSize + 1), false},
    {"largest size", inline_info(5, 100, std::numeric_limits<std::uint64_t>::max()), false},
    {"blob moved away from the lsn naming it", blob_info(900, 100, 40, 30), false},
    {"blob named by lsn 0", blob_info(900, 100, 0, 30), false},
    {"inline pointer with a blob lsn", CacheInfo{7, 5, DiskPtr{DiskPtr::Kind::Inline, 100, 3}, 10}, false},
};

TEST(PackedFragment, RoundTripsEveryFragmentThatFitsAndRefusesTheRest) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto packed = PackedFragment::pack(c.info);
    ASSERT_EQ(packed.has_value(), c.packs);
    if (packed) {
      // The packed form does not hold the timestamp, so the caller has to hand it back.
      EXPECT_EQ(packed->unpack(c.info.ts), c.info);
    }
  }
}

// Whether or not a fragment packs, a list holding it gives back exactly what it was built from, in order,
// with the stamp of its last fragment and the sum of the sizes.
TEST(Fragments, ListsGiveBackTheirFragmentsInEitherForm) {
  const CacheInfo first = inline_info(64, 64, 100);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CacheInfo last = c.info;
    // The other two fragments keep stamp 7, which shows that the list takes its stamp from the
    // last one.
    last.ts = 9;
    const std::vector<CacheInfo> infos{first, c.info, last};
    const Fragments built(infos);
    EXPECT_EQ(built.wide(), !c.packs);
    ASSERT_EQ(built.size(), 3u);
    EXPECT_EQ(built.ts(), 9u);
    // The sum is unsigned and may wrap: for the largest size, 100 + 2 * (2^64 - 1) comes to 98.
    EXPECT_EQ(built.log_size(), first.log_size + 2 * c.info.log_size);
    std::vector<CacheInfo> stamped = infos;
    for (CacheInfo& info : stamped) info.ts = 9;
    EXPECT_EQ(built.list(), stamped);

    // Appended to a packed list: the list turns wide only for a fragment that does not pack.
    const Fragments appended(Fragments{first}, last);
    EXPECT_EQ(appended.wide(), !c.packs);
    // Appending restamps the earlier fragment too, from 7 to 9.
    EXPECT_EQ(appended.list(), (std::vector<CacheInfo>{{9, 64, DiskPtr::inline_at(64), 100}, last}));
    EXPECT_EQ(appended.log_size(), first.log_size + last.log_size);
  }
}

TEST(Fragments, AWideListStaysWideAndCopiesAreDeep) {
  const CacheInfo moved = blob_info(900, 100, 40, 30);
  // An inline pointer with small values, so only the moved blob already in the list can keep it
  // wide.
  const CacheInfo next = inline_info(1000, 200, 20);
  auto original = std::make_unique<Fragments>(Fragments{moved});
  const Fragments grown(*original, next);
  EXPECT_TRUE(grown.wide());
  EXPECT_EQ(grown.back(), next);
  EXPECT_EQ(grown.front().pointer, moved.pointer);

  const Fragments copy = *original;
  // Destroying the original first means a copy that shared its storage would now read freed
  // memory.
  original.reset();
  EXPECT_EQ(copy.front(), moved);

  Fragments taken = Fragments(copy);
  const Fragments source = std::move(taken);
  EXPECT_TRUE(taken.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty
  EXPECT_EQ(source.list(), copy.list());

  const Fragments none;
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.ts(), 0u);
  EXPECT_EQ(none.log_size(), 0u);
  EXPECT_EQ(none.begin(), none.end());
}

}  // namespace
}  // namespace vask::pagecache
