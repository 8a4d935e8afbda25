/*
 * Pins how search hits are ranked and written, and how a vector is checked and scaled to unit
 * length. Ranking takes a vector list and a keyword list of key and score pairs, picks one or
 * fuses both by position, then applies a minimum score and a window. The tests call free functions
 * on small hand-made lists, so no index or stored state takes part.
 */
#include "src/semantic/search/rank.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/semantic/vectors/functions.hpp"

namespace kestrova::semantic::search {
namespace {

std::string written(const SemanticHit& hit) {
  std::string out;
  // EXPECT does not stop the helper: a failed write is reported here and the text so far is still
  // returned for the caller's comparison.
  EXPECT_TRUE(write_json(out, hit));
  return out;
}

TEST(FuseRankedTest, PositionsAloneDecideAndTiesGoToTheSmallerKey) {
  // Key 7 is first in both lists, key 9 first in the keyword list only; keys 3 and 2 both sit at position 1
  // of one list, so they tie and come out smaller key first. The lists' own scores play no part.
  const std::vector<RankedHit> vector_hits{{7, 0.1F}, {3, 0.9F}};
  const std::vector<RankedHit> keyword_hits{{7, 5.0F}, {2, 8.0F}, {9, 1.0F}};
  const auto fused = fuse_ranked(vector_hits, keyword_hits);
  ASSERT_EQ(fused.size(), 4U);
  EXPECT_EQ(fused[0], (RankedHit{7, 1.0F}));
  EXPECT_EQ(fused[1].first, 2U);
  EXPECT_EQ(fused[2].first, 3U);
  EXPECT_EQ(fused[1].second, fused[2].second);
  EXPECT_EQ(fused[3].first, 9U);
  // With p the position counted from 0, the score equals 0.5 * 61 / (61 + p), here 61 / 126 for p
  // = 2. The same expression gives 0.5 at p = 0, and two such halves make the 1.0 of key 7.
  EXPECT_EQ(written({9, fused[3].second, std::nullopt}), R"({"__key__":"9","__score__":0.484127})");
}

TEST(FuseRankedTest, AKeyFirstInOneListOnlyScoresExactlyAHalf) {
  const std::vector<RankedHit> keyword_hits{{42, 3.0F}};
  const auto fused = fuse_ranked({}, keyword_hits);
  ASSERT_EQ(fused.size(), 1U);
  EXPECT_EQ(fused[0].second, 0.5F);
}

TEST(RankResultsTest, MinimumScoreFiltersBeforeTheWindowCounts) {
  // Six hits at or above 0.9 among others: the window [5, 10) of the filtered list holds only the sixth.
  std::vector<RankedHit> hits;
  // Keys 1, 2, 4, 6, 8 and 10 get 0.95; keys 3, 5, 7 and 9 get 0.5.
  for (Key key = 1; key <= 10; ++key) hits.emplace_back(key, key % 2 == 0 || key == 1 ? 0.95F : 0.5F);
  // NaN compares false with every number, so a minimum score has to drop this hit instead of
  // letting it through.
  hits.emplace_back(11, std::numeric_limits<float>::quiet_NaN());
  // Were the window cut first, it would hold keys 6 to 10 and leave 6, 8 and 10 after the filter,
  // three hits instead of one.
  const auto ranked = rank_results(SearchMode::Semantic, hits, {}, 0.9F, 5, 10);
  ASSERT_EQ(ranked.size(), 1U);
  EXPECT_EQ(ranked[0].first, 10U);

  // Without a minimum nothing is filtered, not even the NaN; the window runs past the end of the
  // eleven hits and is cut to the last one.
  const auto unfiltered = rank_results(SearchMode::Semantic, hits, {}, std::nullopt, 10, 20);
  ASSERT_EQ(unfiltered.size(), 1U);
  EXPECT_EQ(unfiltered[0].first, 11U);
}

TEST(RankResultsTest, EachModeTakesItsOwnList) {
  const std::vector<RankedHit> vector_hits{{1, 0.9F}};
  const std::vector<RankedHit> keyword_hits{{2, 7.0F}};
  EXPECT_EQ(rank_results(SearchMode::Semantic, vector_hits, keyword_hits, std::nullopt, 0, 10), vector_hits);
  EXPECT_EQ(rank_results(SearchMode::Keyword, vector_hits, keyword_hits, std::nullopt, 0, 10), keyword_hits);
  const auto hybrid = rank_results(SearchMode::Hybrid, vector_hits, keyword_hits, std::nullopt, 0, 10);
  ASSERT_EQ(hybrid.size(), 2U);
  EXPECT_EQ(hybrid[0].first, 1U);  // equal fused scores: the smaller key first
}

TEST(SemanticHitTest, ScoresAreRoundedToSixDecimalsAndValuesWrittenAsText) {
  EXPECT_EQ(written({1, 1.0F, std::nullopt}), R"({"__key__":"1","__score__":1.0})");
  EXPECT_EQ(written({2, 0.12345678F, std::nullopt}), R"({"__key__":"2","__score__":0.123457})");
  EXPECT_EQ(written({3, 0.0000004F, std::nullopt}), R"({"__key__":"3","__score__":0.0})");
  // The largest 128-bit key, 2^128 - 1, keeps all its 39 digits as text, and the value's own
  // quotes are escaped because it is embedded as a string.
  EXPECT_EQ(written({~Key{0}, 0.5F, R"({"a":"b"})"}),
            R"({"__key__":"340282366920938463463374607431768211455","__score__":0.5,"__value__":"{\"a\":\"b\"}"})");
}

TEST(ValidatedNormalizedVectorTest, ChecksInOrderAndScalesToUnitLength) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> values;
    std::size_t dims;
    std::string error;
  };
  // The first row is wrong in two ways and must report its length, which fixes the order of the
  // checks. The norm of 1e-8 is not zero yet is refused, so the limit lies above exact zero. The
  // empty vector passes the length check with 0 dimensions and fails on its norm.
  const std::vector<Case> refused{
      {{nan, 0, 0}, 384, "vector dimension mismatch: expected 384, got 3"},
      {{1, inf, 0}, 3, "vector contains NaN or infinity"},
      {{nan, 1, 0}, 3, "vector contains NaN or infinity"},
      {{0, 0, 0}, 3, "vector must have a non-zero L2 norm"},
      {{1e-8F, 0, 0}, 3, "vector must have a non-zero L2 norm"},
      {{}, 0, "vector must have a non-zero L2 norm"},
  };
  for (const auto& c : refused) {
    const auto checked = vectors::validated_normalized_vector(c.values, c.dims);
    ASSERT_FALSE(checked) << c.error;
    EXPECT_EQ(checked.error(), c.error);
  }
  // The norm of (3, 4) is 5, hence 0.6 and 0.8.
  const auto unit = vectors::validated_normalized_vector(std::vector<float>{3, 4}, 2);
  ASSERT_TRUE(unit);
  EXPECT_FLOAT_EQ((*unit)[0], 0.6F);
  EXPECT_FLOAT_EQ((*unit)[1], 0.8F);
}

}  // namespace
}  // namespace kestrova::semantic::search
