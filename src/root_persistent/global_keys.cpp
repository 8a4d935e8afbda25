/*
 * Derives the number of registered keys and the highest position in use, and applies paired tree
 * changes as up to three ordered batches.
 */
#include "src/root_persistent/global_keys.hpp"

#include <algorithm>
#include <utility>

#include "src/root_persistent/layout.hpp"
#include "vask/iter.hpp"

namespace kestrova::root_persistent {

vask::Result<RegisteredKeys> read_registered_keys(const vask::Tree& forward, const vask::Tree& reverse) {
  RegisteredKeys read;
  auto entries = reverse.iter();
  while (auto item = entries.next()) {
    if (!*item) return vask::make_unexpected(item->error());
    ++read.count;
    // A value that does not decode as a position counts as 0: the entry is still counted but
    // cannot raise the maximum.
    read.last_position = std::max(read.last_position, layout::position_from_bytes((*item)->second.bytes()).value_or(0));
  }
  auto last = forward.last();
  if (!last) return vask::make_unexpected(last.error());
  if (*last) read.last_position = std::max(read.last_position, layout::position_from_bytes((*last)->first.bytes()).value_or(0));
  return read;
}

vask::Result<void> apply_registrations(const vask::Tree& forward, const vask::Tree& reverse, vask::Batch forward_batch,
                                       vask::Batch reverse_batch) {
  vask::Batch additions;
  for (auto it = forward_batch.writes.begin(); it != forward_batch.writes.end();) {
    if (it->second) {
      // `it++` steps on before extract unlinks the node, which invalidates no other iterator.
      additions.writes.insert(forward_batch.writes.extract(it++));
    } else {
      ++it;
    }
  }
  // Moving a key from position 3 to 9 drops forward 3, writes 9 in reverse, then adds forward 9.
  for (auto [tree, batch] : {std::pair{&forward, &forward_batch}, std::pair{&reverse, &reverse_batch},
                             std::pair{&forward, &additions}}) {
    if (batch->writes.empty()) continue;
    if (auto applied = tree->apply_batch(std::move(*batch)); !applied) return applied;
  }
  return {};
}

}  // namespace kestrova::root_persistent
