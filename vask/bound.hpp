// `Bound`: one end of a key range that an iterator walks: inclusive of a key, exclusive of a key, or
// none. A plain value.
#pragma once

#include <cstdint>
#include <utility>

#include "vask/ivec.hpp"

namespace vask {

struct Bound {
  enum class Kind : std::uint8_t { Included, Excluded, Unbounded };
  static Bound included(IVec key) { return Bound{Kind::Included, std::move(key)}; }
  static Bound excluded(IVec key) { return Bound{Kind::Excluded, std::move(key)}; }
  static Bound unbounded() { return Bound{Kind::Unbounded, IVec()}; }

  Kind kind = Kind::Unbounded;
  IVec key;
};

}  // namespace vask
