#include "vask/concurrency_control.hpp"

#include <immintrin.h>

#include <utility>

#include "vask/fatal.hpp"
#include "vask/lazy.hpp"

namespace vask::concurrency_control {
namespace {

// Guards the calling thread already holds: a nested read guard must not queue behind a waiting batch
// that in turn waits for the outer guard.
thread_local int held_guards = 0;

// The lazy global holds values by copy; the control itself (a lock) stays put on the heap for good.
struct Holder {
  ConcurrencyControl* value = new ConcurrencyControl();
};

Holder make_holder() { return Holder{}; }

constinit Lazy<Holder> CONCURRENCY_CONTROL(make_holder);

}  // namespace

ConcurrencyControl::ConcurrencyControl() {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  // glibc's default lets readers overtake a waiting writer; a batch must get its turn.
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (pthread_rwlock_init(&lock, &attributes) != 0) fatal("failed to initialise the concurrency control lock");
  pthread_rwlockattr_destroy(&attributes);
}

ConcurrencyControl::~ConcurrencyControl() { pthread_rwlock_destroy(&lock); }

ConcurrencyControl& global() { return *CONCURRENCY_CONTROL->value; }

Protector::Protector(Form form) : form_(form) { ++held_guards; }

Protector::Protector(Protector&& other) noexcept : form_(other.form_), active_(std::exchange(other.active_, false)) {}

Protector::~Protector() {
  if (!active_) return;
  --held_guards;
  ConcurrencyControl& cc = global();
  switch (form_) {
    case Form::Nested: break;
    case Form::Counted: cc.readers.fetch_sub(1); break;
    case Form::Shared:
    case Form::Exclusive: pthread_rwlock_unlock(&cc.lock); break;
  }
}

Protector read() {
  if (held_guards > 0) return Protector(Protector::Form::Nested);
  ConcurrencyControl& cc = global();
  if (cc.readers.fetch_add(1) < kExclusiveRequested) return Protector(Protector::Form::Counted);
  cc.readers.fetch_sub(1);
  pthread_rwlock_rdlock(&cc.lock);
  return Protector(Protector::Form::Shared);
}

bool held_by_this_thread() { return held_guards > 0; }

Protector write() {
  if (held_guards > 0) fatal("an exclusive concurrency-control guard was requested while holding a guard");
  ConcurrencyControl& cc = global();
  std::uint64_t before = cc.readers.load();
  while (!cc.readers.compare_exchange_weak(before, before | kExclusiveRequested)) {
  }
  if ((before & kExclusiveRequested) == 0) {
    while (cc.readers.load() != kExclusiveRequested) _mm_pause();
    cc.exclusive_ready.store(true);
  }
  while (!cc.exclusive_ready.load()) _mm_pause();
  pthread_rwlock_wrlock(&cc.lock);
  return Protector(Protector::Form::Exclusive);
}

}  // namespace vask::concurrency_control
