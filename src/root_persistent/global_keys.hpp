// GlobalKeys: reading and writing a volume's two global-keys trees (layout.hpp) so that they stay sound
// across a kill. The trees live in one index database but are written by two engine batches, each
// atomic on its own: a kill can make one of them durable without the other. The reverse tree holds at
// most one entry per key, so it alone says which keys are registered and is what counts are taken from;
// a key registered again after its forward entry outlived its reverse one would otherwise be counted
// twice. Writes put the reverse tree first for additions and last for removals, so the forward tree never
// names a key that the reverse tree does not hold at that position.
//
// Blocking engine calls; callable from any thread. Writers of one volume's trees are serialised by the
// caller (the indexer's global-keys processor and the start-up maintenance, never both at once).
#pragma once

#include <cstdint>

#include "vask/batch.hpp"
#include "vask/error.hpp"
#include "vask/tree.hpp"

namespace kestrova::root_persistent {

struct RegisteredKeys {
  // The entries of the reverse tree: the keys registered.
  std::uint64_t count = 0;
  // The highest position either tree names (0: none). Positions handed out after it are used by no key.
  std::uint64_t last_position = 0;
};

// Walks the reverse tree and reads the forward tree's last position.
vask::Result<RegisteredKeys> read_registered_keys(const vask::Tree& forward, const vask::Tree& reverse);

// Applies the removals of `forward_batch`, then `reverse_batch`, then its additions, each atomically. A
// failure leaves the steps before it applied.
vask::Result<void> apply_registrations(const vask::Tree& forward, const vask::Tree& reverse, vask::Batch forward_batch,
                                       vask::Batch reverse_batch);

}  // namespace kestrova::root_persistent
