// The expiry sweep: the long-running task that removes the in-memory records whose expiry second has
// come. Each cycle reads the interval from the configuration, takes every due bucket of every keyspace
// out of the expiry registry (one split per keyspace under its write lock), removes the records in chunk
// tasks that hold one timer permit per key, and then waits out the rest of the interval in slices,
// ending after the cycle that finds the running flag cleared. Started once by the start-up sequence.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/configuration/shared.hpp"
#include "kestrova_external_utils/runtime/semaphore.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/flags/structure.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/root_inmemory_timer/structure.hpp"

namespace kestrova::system_structure::inmemory_structure {
class SystemStructureInmemory;
}

namespace kestrova::root_inmemory_timer {

inline constexpr std::string_view kSweepTarget = "kestrova_bin::root_inmemory_timer::functions";

// What else follows when the sweep has removed an expired record: the semantic delete hook for its key,
// then the usage decrease of its volume and the removal of its value, timestamps and schema from the
// in-memory indexes, handed to the background queues. The sweep marks a snapshot keyspace as changed
// itself. Implementations may be called from many chunk tasks at once.
class ExpiryFollowUp {
 public:
  virtual ~ExpiryFollowUp() = default;
  // Called once per removed record, after its removal, while the sweep holds the key's timer permit; the
  // chunk goes on with its next key when this completes. May wait (for queue room); must not fail.
  virtual asio::awaitable<void> record_expired(root_inmemory::SharedText store, root_inmemory::SharedText keyspace,
                                               root_inmemory::RemoveOutcome removed) = 0;
};

// The current UTC time in whole seconds since the Unix epoch. A time past the last 32-bit second is held
// there rather than wrapped into the past.
std::uint32_t current_second();

// What the sweep works with; every handle is shared with the rest of the server.
struct SweepContext {
  std::shared_ptr<root_inmemory::RootInmemory> root;
  std::shared_ptr<TimerInmemory> timer;
  std::shared_ptr<configuration::SharedConfiguration> configuration;
  // The timer pool, shared with the timer-queue manager; it must hold at least one permit.
  std::shared_ptr<runtime::AsyncSemaphore> permits;
  std::shared_ptr<flags::Flags> flags;
  std::shared_ptr<system_structure::inmemory_structure::SystemStructureInmemory> structure;
  // None while the server has no background queues: the snapshot mark is then all that follows.
  std::shared_ptr<ExpiryFollowUp> follow_up;
  // The sweep's wall clock, in the seconds of the records' expiries.
  std::function<std::uint32_t()> clock = current_second;
  // Keys per chunk task (0 counts as 1), fewer where that is needed to give each of `workers` a chunk:
  // the keys of one chunk are removed one after another, so a single chunk would use one worker alone.
  std::uint64_t chunk_size = static_values_global::DEFAULT_CHUNK_SIZE();
  std::uint64_t workers = static_values_global::RUNTIMEWORKERS();
};

// One sweep at second `now`: every key registered under a second of at most `now` is taken out of the
// registry, and its record is removed when its stored expiry is still due at `now` (a record whose
// expiry was moved later after the split, or that a delete took first, is left alone, and no follow-up
// runs for it). Waits for every chunk task, also after one ended abnormally, so no removal of this sweep
// is still running when the next begins; the first that ended abnormally is logged at ERROR.
asio::awaitable<void> sweep_expired(SweepContext context, std::uint32_t now);

// The sweep loop; returns after the cycle that finds the running flag cleared.
asio::awaitable<void> run_timer(SweepContext context);

}  // namespace kestrova::root_inmemory_timer
