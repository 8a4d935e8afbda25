// AdaptiveMutex: a mutex that spins for a short while before it sleeps. For a lock that many threads take
// at the same moment and each holds for well under a microsecond: a plain mutex puts a thread that finds
// it taken to sleep in the kernel and has the holder wake it, two system calls and a context switch for a
// wait shorter than either. Past the spin it sleeps as a plain mutex does, so a holder that is descheduled
// costs the waiters no more than that.
#pragma once

#include <pthread.h>

namespace kestrova::runtime::detail {

class AdaptiveMutex {
 public:
  AdaptiveMutex() = default;
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
  ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }

  void lock() { pthread_mutex_lock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

}  // namespace kestrova::runtime::detail
