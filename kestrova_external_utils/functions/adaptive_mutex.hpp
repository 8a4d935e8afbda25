// AdaptiveMutex: a mutex whose contended lock spins a short while before it sleeps. For locks held
// over a few microseconds at most (one system call) and taken by the runtime's workers: a worker that
// sleeps on such a lock pays a context switch for a wait shorter than the switch, and the holder pays a
// wake-up on its way out. Any thread may lock it; it is not recursive. Meets the standard Lockable
// requirements, so std::lock_guard takes it.
#pragma once

#include <pthread.h>

namespace kestrova::functions {

class AdaptiveMutex {
 public:
  AdaptiveMutex() noexcept {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() noexcept { pthread_mutex_lock(&mutex_); }
  bool try_lock() noexcept { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

}  // namespace kestrova::functions
