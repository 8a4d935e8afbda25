// The engine-wide concurrency control between single-key work and atomic batches. Every single-key tree
// operation, iterator step, log flush, flusher roll and cleaning step holds a read `Protector`; a batch
// holds the exclusive one, so it never overlaps any of them on any database of the process. Until the
// first batch of the process a read guard is one atomic add and one subtract; from then on it takes the
// shared side of a lock that prefers a waiting batch over new readers, so steady reads cannot starve
// batches. A thread that already holds a guard may take a read guard again (it is free); any thread may
// take guards at any time.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace vask::concurrency_control {

class ConcurrencyControl {
 public:
  ConcurrencyControl();
  ~ConcurrencyControl();
  ConcurrencyControl(const ConcurrencyControl&) = delete;
  ConcurrencyControl& operator=(const ConcurrencyControl&) = delete;

  // Bits 0..30: counted read guards held now; bit 31: exclusive access was requested once (never cleared).
  std::atomic<std::uint64_t> readers{0};
  std::atomic<bool> exclusive_ready{false};
  pthread_rwlock_t lock;
};

class Protector {
 public:
  enum class Form { Nested, Counted, Shared, Exclusive };

  Protector(Protector&& other) noexcept;
  Protector& operator=(Protector&&) = delete;
  Protector(const Protector&) = delete;
  ~Protector();

  Form form() const { return form_; }

 private:
  friend Protector read();
  friend Protector write();
  explicit Protector(Form form);

  Form form_;
  bool active_ = true;
};

inline constexpr std::uint64_t kExclusiveRequested = 0x80000000ULL;

// The process-wide control, built on first use.
ConcurrencyControl& global();

// A read guard: counted until the first batch, shared afterwards.
Protector read();
// The exclusive guard of one batch: waits for every read guard in progress and holds new ones back. The
// calling thread must hold no guard (it would wait for itself).
Protector write();

// Whether the calling thread holds a guard of either side.
bool held_by_this_thread();

}  // namespace vask::concurrency_control
