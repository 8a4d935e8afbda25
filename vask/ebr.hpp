// Epoch-based reclamation for the engine's shared structures, on userspace RCU (liburcu, memb flavour).
// `pin()` enters a read-side critical section for the calling thread and returns a `Guard`; whatever is
// displaced from a shared slot while some thread is pinned is handed to `Guard::defer` (or `ebr::defer`)
// and runs only after every thread pinned at that moment has unpinned. Guards nest and belong to the
// thread that pinned. A thread is registered with the RCU library on its first pin and unregistered
// when it exits. Deferred work runs on the library's own worker thread: it must not block for long and
// must not wait for a grace period itself.
#pragma once

#include <functional>

namespace vask::ebr {

using Deferred = std::move_only_function<void()>;

class Guard {
 public:
  Guard();
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Runs `work` once every thread pinned now has unpinned.
  void defer(Deferred work) const;
};

inline Guard pin() { return Guard(); }

// The same as Guard::defer, for callers without a guard at hand.
void defer(Deferred work);

// Whether the calling thread holds a guard.
bool pinned();

// Waits until every deferred step handed over before the call has run. Must not be called while pinned
// or from deferred work. Used at shutdown and by tests.
void barrier();

}  // namespace vask::ebr
