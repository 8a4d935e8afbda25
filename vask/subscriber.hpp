// `Subscribers`: the per-tree registry through which watchers of key prefixes would hear of writes. A
// write reserves delivery slots before it changes its leaf (`reserve`) and, once the change landed,
// completes the reservation with the write's `Event`; a write that does not land releases it unfilled.
// Nothing in this system registers a watcher, so the registry keeps only its ever-registered flag, which
// stays false: `reserve` costs one atomic load and returns none, and no event is ever built.
// Any thread may reserve; a reservation belongs to the writing thread.
#pragma once

#include <atomic>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "vask/ivec.hpp"
#include "vask/oneshot.hpp"

namespace vask {

// One write: an insertion (key and new value) or a removal (key).
struct Event {
  struct Insert {
    IVec key;
    IVec value;
  };
  struct Remove {
    IVec key;
  };
  std::variant<Insert, Remove> value;
};

// The delivery slots reserved for one write, one per matched watcher. Dropping it unfilled closes every
// slot without an event.
class ReservedBroadcast {
 public:
  // Hands a copy of the event to every slot.
  void complete(const Event& event) &&;

 private:
  friend class Subscribers;
  std::vector<OneShotFiller<std::optional<Event>>> slots_;
};

class Subscribers {
 public:
  // None when no watcher's prefix matches the key (always, as nothing registers one).
  std::optional<ReservedBroadcast> reserve(std::span<const std::uint8_t> key) const;

 private:
  std::atomic<bool> ever_registered_{false};
};

}  // namespace vask
