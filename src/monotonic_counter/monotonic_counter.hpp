// MonotonicCounter hands out ordered 128-bit keys: Unix millisecond (48 bits), node id (16), volume (32)
// and sequence (32), from the most significant end. Every key is greater than every key issued before it,
// across volumes, restarts and a clock that stands still or goes back: time is reserved ahead in a
// durable store, 60000 ms at a time, and a restart continues from the stored reservation end.
// Thread-safe: next_key may be called from any thread; calls are serialised by one lock and a call blocks
// while it makes a new reservation durable.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kestrova_external_utils/functions/io_error.hpp"
#include "kestrova_external_utils/keys/key.hpp"
#include "src/monotonic_counter/reservation_store.hpp"

namespace kestrova::monotonic_counter {

inline constexpr std::uint64_t kReservationMillis = 60000;
inline constexpr std::uint64_t kTimestampLimit = std::uint64_t{1} << 48;
inline constexpr std::uint32_t kMaxSequence = 0xffffffffu;

// The generator's directory name, beside the persistent structure file.
inline constexpr std::string_view kGeneratorDirectoryName = "ordered-key-generator-v2";

// The current UTC time as signed Unix nanoseconds; injectable so tests can stop or turn back the clock.
using NanosClock = std::function<std::int64_t()>;
std::int64_t system_clock_nanos();

// The key's fields and its 16-byte big-endian form, in which byte order and numeric order agree.
Key compose_key(std::uint64_t timestamp, std::uint16_t node_id, std::uint32_t volume, std::uint32_t sequence);
std::array<std::uint8_t, 16> key_bytes(Key key);

// The generator's memory of the last key it issued; `reserved_until` is the reservation end last made
// durable, above every timestamp issued so far.
struct State {
  std::uint64_t timestamp = 0;
  std::uint32_t sequence = kMaxSequence;
  std::uint32_t volume = kMaxSequence;
  std::uint64_t reserved_until = 0;
  bool failed = false;

  bool operator==(const State&) const = default;
  // State { timestamp: 1, sequence: 2, volume: 3, reserved_until: 4, failed: false }
  std::string debug() const;
};

class MonotonicCounter {
 public:
  // Opens (creating when absent) the engine database in `directory` and the generator on it.
  static IoResult<std::shared_ptr<MonotonicCounter>> open(const std::filesystem::path& directory,
                                                          std::optional<std::uint16_t> env_node_id,
                                                          std::uint16_t machine_id,
                                                          NanosClock clock = system_clock_nanos);

  // The generator over an already opened store. A new store takes `env_node_id`, else `machine_id`, and
  // stores a reservation end of 0; an existing one keeps its stored node id, and an `env_node_id` that
  // differs from it is refused.
  static IoResult<std::shared_ptr<MonotonicCounter>> open_with_store(std::unique_ptr<ReservationStore> store,
                                                                     std::optional<std::uint16_t> env_node_id,
                                                                     std::uint16_t machine_id,
                                                                     NanosClock clock = system_clock_nanos);

  // The next key for `volume`. A failing call leaves the state as it was, except that a reservation that
  // could not be made durable puts the generator into its failed state for good.
  IoResult<Key> next_key(std::uint32_t volume);

  std::uint16_t node_id() const { return node_id_; }
  State state() const;

  MonotonicCounter(const MonotonicCounter&) = delete;
  MonotonicCounter& operator=(const MonotonicCounter&) = delete;

 private:
  MonotonicCounter(std::uint16_t node_id, State state, std::unique_ptr<ReservationStore> store, NanosClock clock)
      : node_id_(node_id), state_(state), store_(std::move(store)), clock_(std::move(clock)) {}

  IoResult<Key> next_key_locked(std::uint64_t now_millis, std::uint32_t volume);

  const std::uint16_t node_id_;
  mutable std::mutex mutex_;
  State state_;             // guarded by mutex_
  bool poisoned_ = false;   // guarded by mutex_: a call ended abnormally while holding it
  std::unique_ptr<ReservationStore> store_;  // used under mutex_ only
  const NanosClock clock_;
};

}  // namespace kestrova::monotonic_counter
