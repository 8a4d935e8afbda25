// The sender count of a channel that closes when its last sender is gone: copying a sender adds one,
// destroying it removes one. Counted without the channel's lock, so that senders copied and dropped around
// each send (a lookup hands out a copy) do not contend with receivers for it.
#pragma once

#include <atomic>
#include <cstddef>

namespace kestrova::runtime::detail {

// Base of a channel state `Owner` with a close() member; starts with the one sender that made it.
template <typename Owner>
class ClosesWithLastSender {
 public:
  void add_sender() { senders_.fetch_add(1, std::memory_order_relaxed); }

  void remove_sender() {
    if (senders_.fetch_sub(1, std::memory_order_acq_rel) == 1) static_cast<Owner*>(this)->close();
  }

 private:
  std::atomic<std::size_t> senders_{1};
};

}  // namespace kestrova::runtime::detail
