// `Lazy<T>`: a process-wide value built by its builder on first use and then kept, never freed or
// rebuilt, for the life of the process. Any thread may dereference it; the builder runs at most once
// (concurrent first users spin until it is built). Once built, a use costs one atomic load. Declare
// instances `constinit` at namespace scope.
#pragma once

#include <atomic>

#include "vask/fatal.hpp"

namespace vask {

template <typename T>
class Lazy {
 public:
  using Builder = T (*)();

  constexpr explicit Lazy(Builder builder) : builder_(builder) {}
  Lazy(const Lazy&) = delete;
  Lazy& operator=(const Lazy&) = delete;

  T& operator*() { return *get(); }
  T* operator->() { return get(); }

  T* get() {
    if (T* value = value_.load(); value != nullptr) return value;
    bool expected = false;
    while (!building_.compare_exchange_weak(expected, true)) expected = false;
    T* value = value_.load();
    if (value == nullptr) {
      value = new T(builder_());
      if (value_.exchange(value) != nullptr) fatal("assertion failed: old.is_null()");
    }
    if (!building_.exchange(false)) fatal("assertion failed: unlock");
    return value;
  }

 private:
  Builder builder_;
  std::atomic<T*> value_{nullptr};
  std::atomic<bool> building_{false};
};

}  // namespace vask
