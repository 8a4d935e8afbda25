/*
 * Renders a batch as text in its hash map's order, so two batches with equal writes may print
 * their entries in different orders.
 */
#include "vask/batch.hpp"

namespace vask {

std::string optional_debug(const std::optional<IVec>& value) {
  return value ? "Some(" + value->debug() + ")" : std::string("None");
}

std::string Batch::debug() const {
  std::string out = "Batch { writes: {";
  bool first = true;
  for (const auto& [key, value] : writes) {
    if (!first) out += ", ";
    first = false;
    out += key.debug();
    out += ": ";
    out += optional_debug(value);
  }
  out += "} }";
  return out;
}

}  // namespace vask
