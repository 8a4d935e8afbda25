// Epoch-based reclamation for the engine's shared structures, on userspace RCU (liburcu, mb flavour: an
// outermost read-side section costs three memory barriers, and a grace period needs no membarrier system
// call, whose interrupts to every processor running the process cost more than the barriers on a virtual
// machine).
// `pin()` enters a read-side critical section for the calling thread and returns a `Guard`; whatever is
// displaced from a shared slot while some thread is pinned is handed to `Guard::defer` (or `ebr::defer`)
// and runs only after every thread pinned at that moment has unpinned. Guards nest and belong to the
// thread that pinned. A thread is registered with the RCU library on its first pin and unregistered
// when it exits. Deferred work runs on the library's own worker thread: it must not block for long and
// must not wait for a grace period itself.
//
// `Guard::reclaim` is the form for work that only releases memory (retired page versions, finished
// queue blocks): the work is gathered in batches on the calling thread; a helper thread advances an epoch
// of its own and polls until no thread is still pinned in an earlier one, and each batch then runs on the
// thread that reclaimed it, at one of its later unpins. The memory is freed on the core that last wrote
// it, within a millisecond or so, and goes back to that thread's allocator cache, instead of travelling to
// the library's worker and back ten milliseconds later. A thread that stops unpinning hands its batches
// to the library's worker after a while.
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
  // The same for work that only releases memory: it runs on this thread, at a later unpin (or at
  // `barrier()` or this thread's exit, wherever the thread is by then), so it must take no lock, never
  // block and never defer further work.
  void reclaim(Deferred work) const;
};

inline Guard pin() { return Guard(); }

// The same as Guard::defer, for callers without a guard at hand.
void defer(Deferred work);

// Whether the calling thread holds a guard.
bool pinned();

// Waits until every deferred step handed over before the call has run, reclaimed work of every thread
// included. Must not be called while pinned or from deferred work. Used at shutdown and by tests.
void barrier();

}  // namespace vask::ebr
