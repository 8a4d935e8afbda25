/*
 * Turns the hit lists into the final page and writes single hits as JSON. Fusion scores a key by
 * its positions in the two lists, not by their raw scores, which need not share a scale. The score
 * floor is applied after fusion and before the window, so positions count only surviving hits.
 */
#include "src/semantic/search/rank.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <unordered_map>

#include "kestrova_external_utils/json/writer.hpp"

namespace kestrova::semantic::search {
namespace {

// Both lists' first hits together score 2/61 before the division, so the top possible score is 1.
constexpr float kFusionScale = 2.0F / 61.0F;

// Rounds to six decimals for the reply only: 0.12345678 is written as 0.123457, while ranking uses
// the full value.
double rounded_score(float score) { return std::round(static_cast<double>(score) * 1e6) / 1e6; }

}  // namespace

std::vector<RankedHit> fuse_ranked(std::span<const RankedHit> vector_hits, std::span<const RankedHit> keyword_hits) {
  std::unordered_map<Key, float, KeyHash> totals;
  std::vector<Key> order;  // first appearance, so the result does not depend on the map's iteration order
  const auto add = [&](std::span<const RankedHit> hits) {
    for (std::size_t rank = 0; rank < hits.size(); ++rank) {
      // Position 0 adds 1/61 and position 1 adds 1/62. A key that is first in one list and absent
      // from the other ends at 0.5 after scaling.
      const float contribution = 1.0F / ((static_cast<float>(rank) + 60.0F) + 1.0F);
      auto [entry, inserted] = totals.try_emplace(hits[rank].first, 0.0F);
      if (inserted) order.push_back(hits[rank].first);
      entry->second += contribution;
    }
  };
  add(vector_hits);
  add(keyword_hits);
  std::vector<RankedHit> fused;
  fused.reserve(order.size());
  for (const Key key : order) fused.emplace_back(key, totals[key] / kFusionScale);
  // The arguments are swapped for descending scores, and equal scores fall back to the smaller
  // key, which keeps pages stable.
  std::sort(fused.begin(), fused.end(), [](const RankedHit& a, const RankedHit& b) {
    const auto by_score = std::strong_order(b.second, a.second);
    if (by_score != 0) return by_score < 0;
    return a.first < b.first;
  });
  return fused;
}

std::vector<RankedHit> rank_results(SearchMode mode, std::span<const RankedHit> vector_hits,
                                    std::span<const RankedHit> keyword_hits, std::optional<float> min_score,
                                    std::uint64_t start, std::uint64_t stop) {
  std::vector<RankedHit> ranked;
  switch (mode) {
    case SearchMode::Semantic: ranked.assign(vector_hits.begin(), vector_hits.end()); break;
    case SearchMode::Keyword: ranked.assign(keyword_hits.begin(), keyword_hits.end()); break;
    case SearchMode::Hybrid: ranked = fuse_ranked(vector_hits, keyword_hits); break;
  }
  if (min_score) {
    // Written as a negated comparison so that a NaN score is removed too.
    std::erase_if(ranked, [floor = *min_score](const RankedHit& hit) { return !(hit.second >= floor); });
  }
  std::vector<RankedHit> window;
  // With start 2, stop 5 and four hits left, positions 2 and 3 are returned; a start past the end
  // gives an empty page.
  for (std::uint64_t position = start; position < ranked.size() && position < stop; ++position) {
    window.push_back(ranked[position]);
  }
  return window;
}

json::Status write_json(std::string& out, const SemanticHit& hit) {
  out += R"({"__key__":)";
  json::write_string(out, key_to_string(hit.key));
  out += R"(,"__score__":)";
  // On failure the output already holds part of the object, so the caller must discard it.
  if (auto written = json::write_f64(out, rounded_score(hit.score)); !written) return written;
  if (hit.value) {
    out += R"(,"__value__":)";
    json::write_string(out, *hit.value);
  }
  out.push_back('}');
  return {};
}

}  // namespace kestrova::semantic::search
