#include "vask/subscriber.hpp"

namespace vask {

void ReservedBroadcast::complete(const Event& event) && {
  for (auto& slot : slots_) std::move(slot).fill(event);
}

std::optional<ReservedBroadcast> Subscribers::reserve(std::span<const std::uint8_t>) const {
  if (!ever_registered_.load(std::memory_order_acquire)) return std::nullopt;
  // Registration does not exist, so no registry ever gets past the flag.
  return std::nullopt;
}

}  // namespace vask
