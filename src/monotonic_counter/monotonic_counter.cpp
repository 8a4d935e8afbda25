/*
 * Hands out 128-bit keys that keep rising within one generator and across restarts, even when the
 * clock goes back. Opening loads or creates the stored node id and reservation; next_key then
 * reads the clock, takes the mutex and derives the new key from the state of the last one. Before
 * a timestamp at or past the reserved end is used, a later end is written and flushed, so a
 * restart can begin beyond the keys already given out.
 */
#include "src/monotonic_counter/monotonic_counter.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "src/monotonic_counter/metadata.hpp"

namespace kestrova::monotonic_counter {
namespace {

using functions::IoErrorKind;

IoError other(std::string text) { return IoError::of(IoErrorKind::Other, std::move(text)); }

// Reports success only after the flush, because keys below the new end are given out on the
// strength of it.
IoResult<void> store_reservation(ReservationStore& store, std::uint16_t node_id, std::uint64_t reserved_until) {
  const std::string value = write_metadata(Metadata{kMetadataVersion, node_id, reserved_until});
  if (auto inserted = store.insert(kMetadataKey, value); !inserted) return inserted;
  return store.flush();
}

}  // namespace

std::int64_t system_clock_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Timestamp, node, volume and sequence sit from the highest bits down, so keys sort in that order.
// Values 1, 2, 3 and 4 give hex 000000000001 0002 00000003 00000004; the timestamp has 48 bits,
// and higher ones would be lost in the shift.
Key compose_key(std::uint64_t timestamp, std::uint16_t node_id, std::uint32_t volume, std::uint32_t sequence) {
  return (Key{timestamp} << 80) | (Key{node_id} << 64) | (Key{volume} << 32) | Key{sequence};
}

// The most significant byte comes first, so comparing the arrays byte by byte orders them like the
// numbers.
std::array<std::uint8_t, 16> key_bytes(Key key) {
  std::array<std::uint8_t, 16> bytes{};
  for (int i = 15; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(key & 0xff);
    key >>= 8;
  }
  return bytes;
}

std::string State::debug() const {
  return fmt::format("State {{ timestamp: {}, sequence: {}, volume: {}, reserved_until: {}, failed: {} }}",
                     timestamp, sequence, volume, reserved_until, failed);
}

IoResult<std::shared_ptr<MonotonicCounter>> MonotonicCounter::open(const std::filesystem::path& directory,
                                                                   std::optional<std::uint16_t> env_node_id,
                                                                   std::uint16_t machine_id, NanosClock clock) {
  auto store = EngineReservationStore::open(directory);
  if (!store) return std::unexpected(store.error());
  return open_with_store(std::move(*store), env_node_id, machine_id, std::move(clock));
}

IoResult<std::shared_ptr<MonotonicCounter>> MonotonicCounter::open_with_store(
    std::unique_ptr<ReservationStore> store, std::optional<std::uint16_t> env_node_id, std::uint16_t machine_id,
    NanosClock clock) {
  auto stored = store->get(kMetadataKey);
  if (!stored) return std::unexpected(stored.error());

  std::uint16_t node_id = 0;
  std::uint64_t reserved_until = 0;
  if (!stored->has_value()) {
    // The machine id counts only on the first open; afterwards the stored id is used, and a
    // differing environment id is refused.
    node_id = env_node_id.value_or(machine_id);
    if (auto written = store_reservation(*store, node_id, 0); !written) return std::unexpected(written.error());
  } else {
    auto metadata = read_metadata(**stored);
    if (!metadata) return std::unexpected(metadata.error());
    // An end equal to the limit is accepted, since next_key_locked caps new reservations at that
    // value.
    if (metadata->version != kMetadataVersion || metadata->reserved_until > kTimestampLimit) {
      return std::unexpected(other("unsupported or corrupt ordered-key metadata"));
    }
    if (env_node_id && *env_node_id != metadata->node_id) {
      return std::unexpected(other("KESTROVA_NODE_ID differs from persisted node ID"));
    }
    node_id = metadata->node_id;
    reserved_until = metadata->reserved_until;
  }

  // Starting one millisecond below the stored end with an exhausted sequence makes the first key after a
  // restart land at or above that end, whatever the clock says.
  State state;
  // With a stored end of 5000 the state starts at 4999, and a clock that lags behind gives
  // timestamp 5000, which needs a new reservation first. Zero stays zero because subtracting would
  // wrap.
  state.timestamp = reserved_until == 0 ? 0 : reserved_until - 1;
  state.reserved_until = reserved_until;
  return std::shared_ptr<MonotonicCounter>(new MonotonicCounter(node_id, state, std::move(store), std::move(clock)));
}

State MonotonicCounter::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

IoResult<Key> MonotonicCounter::next_key(std::uint32_t volume) {
  // The clock is read before the lock, so threads may enter in another order than they read it; an
  // older reading is then treated like a clock that went back.
  const std::int64_t now_nanos = clock_();
  // Division truncates toward zero: a clock less than a whole millisecond before the epoch reads as 0.
  const std::int64_t now_millis = now_nanos / 1000000;
  if (now_millis < 0) return std::unexpected(other("ordered keys require a post-epoch clock"));

  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(other("key generator poisoned"));
  if (state_.failed) return std::unexpected(other("key generator persistence failed; restart required"));
  try {
    return next_key_locked(static_cast<std::uint64_t>(now_millis), volume);
  } catch (const std::exception&) {
    // Only an allocation failure can get here; the state may be half-updated, so refuse every later call.
    poisoned_ = true;
    return std::unexpected(other("key generator poisoned"));
  }
}

// Call it with the mutex held. After a key at timestamp 100, volume 5, sequence 3 and with the
// clock still at 100, volume 5 or 7 gets timestamp 100 and sequence 4, while volume 2 gets
// timestamp 101 and sequence 0.
IoResult<Key> MonotonicCounter::next_key_locked(std::uint64_t now_millis, std::uint32_t volume) {
  std::uint64_t timestamp = 0;
  std::uint32_t sequence = 0;
  if (state_.timestamp < now_millis) {
    timestamp = now_millis;
  } else if (state_.sequence == kMaxSequence || volume < state_.volume) {
    // Same millisecond or a clock that went back: a lower volume or an exhausted sequence moves the key
    // to the next millisecond so it still sorts after the previous one.
    timestamp = state_.timestamp + 1;
  } else {
    timestamp = state_.timestamp;
    sequence = state_.sequence + 1;
  }
  // Checked before anything is stored or changed, so a refusal here leaves the state as it was.
  if (timestamp >= kTimestampLimit) return std::unexpected(other("ordered-key timestamp exhausted"));

  if (timestamp >= state_.reserved_until) {
    const std::uint64_t reserved_until = std::min(timestamp + kReservationMillis, kTimestampLimit);
    if (auto written = store_reservation(*store_, node_id_, reserved_until); !written) {
      // After a failed write or flush it is unclear what reached the disk, so next_key refuses
      // later calls until a restart reads the stored end again.
      state_.failed = true;
      return std::unexpected(written.error());
    }
    state_.reserved_until = reserved_until;
  }
  // The state moves on only now, when the reservation covers the timestamp.
  state_.timestamp = timestamp;
  state_.sequence = sequence;
  state_.volume = volume;
  return compose_key(timestamp, node_id_, volume, sequence);
}

}  // namespace kestrova::monotonic_counter
