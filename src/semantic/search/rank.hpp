// The ranking of a search's hits: the nearest-neighbour and keyword hit lists taken as they are or fused
// by reciprocal rank (hybrid), a minimum score, the result window, and the written form of one hit.
// Pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrova_external_utils/json/error.hpp"
#include "kestrova_external_utils/keys/key.hpp"
#include "src/server/requests/store/structure.hpp"

namespace kestrova::semantic::search {

using server::requests::store::SearchMode;
// A record key and its score, best first in a hit list.
using RankedHit = std::pair<Key, float>;

// Reciprocal-rank fusion in 32-bit floats: the hit at 0-based position r of either list adds 1/(r + 61)
// to its key (vector list first, then keyword list), each total is divided by the float nearest 2/61 (a
// key first in both lists scores 1.0, first in one only 0.5), highest first, equal scores by smaller key.
std::vector<RankedHit> fuse_ranked(std::span<const RankedHit> vector_hits, std::span<const RankedHit> keyword_hits);

// The mode's list (semantic: the vector hits, keyword: the keyword hits, hybrid: fused), without the hits
// scoring below `min_score` (a NaN score never passes), then positions [start, stop) of what is left.
std::vector<RankedHit> rank_results(SearchMode mode, std::span<const RankedHit> vector_hits,
                                    std::span<const RankedHit> keyword_hits, std::optional<float> min_score,
                                    std::uint64_t start, std::uint64_t stop);

// One hit as the reply carries it: {"__key__": decimal text, "__score__": the score rounded to six
// decimals (halves away from zero) in shortest round-trip form, "__value__": the record's JSON text when
// values were asked for}.
struct SemanticHit {
  Key key = 0;
  float score = 0.0F;
  std::optional<std::string> value;
};
json::Status write_json(std::string& out, const SemanticHit& hit);

}  // namespace kestrova::semantic::search
