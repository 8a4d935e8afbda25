// Small shared helpers on texts and key lists: the set operations with which the search planner combines
// the key lists of several criteria. Pure functions; callable from any thread.
#pragma once

#include <vector>

#include "kestrova_external_utils/keys/key.hpp"

namespace kestrova::traits {

// Every key that occurs two or more times, once each, in unspecified order.
std::vector<Key> find_duplicates(const std::vector<Key>& keys);

// The keys common to two ascending lists, ascending; repeats match in pairs. Lists that are not ascending
// give an incomplete intersection, never an error.
std::vector<Key> intersect_sorted(const std::vector<Key>& a, const std::vector<Key>& b);

}  // namespace kestrova::traits
