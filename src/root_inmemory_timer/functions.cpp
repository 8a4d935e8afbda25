#include "src/root_inmemory_timer/functions.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/chunked.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"

namespace kestrova::root_inmemory_timer {
namespace {

using root_inmemory::SharedText;

// Keys a chunk task removes before it gives its worker to other tasks for a turn, so that a large expiry
// never holds a worker for a whole chunk.
constexpr std::size_t kKeysPerTurn = 256;
// Keys the sweep gathers from the due buckets between two such turns (gathering a key costs far less than
// removing its record).
constexpr std::size_t kKeysGatheredPerTurn = 4096;

asio::awaitable<void> yield_turn() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// The keys of the due buckets, each once (a key may sit in more than one due bucket). The buckets are
// taken apart node by node with a turn given up now and then, as a million keys take a worker for a
// noticeable time to gather and to free.
asio::awaitable<std::vector<Key>> distinct_keys(ExpiryBuckets due) {
  ExpiryBucket all;
  std::size_t moved = 0;
  for (auto& [second, bucket] : due) {
    if (all.empty()) {
      all.swap(bucket);
      continue;
    }
    while (!bucket.empty()) {
      all.insert(bucket.extract(bucket.begin()));  // a key already there is freed
      if (++moved % kKeysGatheredPerTurn == 0) co_await yield_turn();
    }
  }
  std::vector<Key> keys;
  keys.reserve(all.size());
  while (!all.empty()) {
    keys.push_back(all.extract(all.begin()).value());
    if (keys.size() % kKeysGatheredPerTurn == 0) co_await yield_turn();
  }
  co_return keys;
}

// Removes the due records of one chunk, one key after another, each under one timer permit held until its
// follow-up work has been handed on.
asio::awaitable<void> expire_chunk(SweepContext context, SharedText store, SharedText keyspace, std::vector<Key> keys,
                                   std::uint32_t now) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i != 0 && i % kKeysPerTurn == 0) co_await yield_turn();
    auto permit = context.permits->try_acquire();
    if (!permit) {
      auto waited = co_await context.permits->acquire();
      if (!waited) co_return;  // the pool is closed: the server is going away
      permit.emplace(std::move(*waited));
    }
    auto removal = context.root->remove_expired_key_root_inmemory(store, keyspace, keys[i], now);
    // Gone, not due any more, or put back: nothing of it is followed up.
    if (!removal.removed) continue;
    if (context.follow_up) co_await context.follow_up->record_expired(store, keyspace, std::move(*removal.removed));
    context.structure->mark_snapshot_changed(*store, *keyspace);
  }
}

std::uint64_t saturating_milliseconds(std::uint64_t seconds) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return seconds > kMax / 1000 ? kMax : seconds * 1000;
}

}  // namespace

std::uint32_t current_second() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (seconds <= 0) return 0;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(seconds), std::numeric_limits<std::uint32_t>::max()));
}

asio::awaitable<void> sweep_expired(SweepContext context, std::uint32_t now) {
  const auto executor = co_await asio::this_coro::executor;
  std::vector<runtime::JoinHandle<void>> chunks;
  for (auto& [store_name, keyspaces] : context.timer->timer.snapshot()) {
    const SharedText store = std::make_shared<const std::string>(store_name);
    for (auto& [keyspace_name, buckets] : keyspaces->snapshot()) {
      auto due = co_await TimerInmemory::take_due_buckets(*buckets, now);
      auto keys = co_await distinct_keys(std::move(due));
      if (keys.empty()) continue;
      const SharedText keyspace = std::make_shared<const std::string>(keyspace_name);
      const std::size_t chunk_size = runtime::spread_chunk_size(keys.size(), context.chunk_size, context.workers);
      auto spawned = runtime::spawn_chunks(executor, std::move(keys), chunk_size, [&](std::vector<Key> chunk) {
        return expire_chunk(context, store, keyspace, std::move(chunk), now);
      });
      std::move(spawned.begin(), spawned.end(), std::back_inserter(chunks));
    }
  }
  const auto failure = co_await runtime::join_all(std::move(chunks));
  if (failure) LOG_ERROR(kSweepTarget, "{}", runtime::join_error_text(*failure));
}

asio::awaitable<void> run_timer(SweepContext context) {
  using std::chrono::milliseconds;
  constexpr std::uint64_t kLongestPiece = std::uint64_t{1} << 40;  // about 35 years
  for (;;) {
    std::uint64_t interval = 0;
    {
      auto configuration = co_await context.configuration->read();
      interval = configuration->expiration;
    }
    const auto start = std::chrono::steady_clock::now();
    co_await sweep_expired(context, context.clock());
    if (!context.flags->global_flag()) co_return;

    const auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count());
    const std::uint64_t wait = saturating_milliseconds(interval);
    std::uint64_t remaining = wait > elapsed ? wait - elapsed : 0;
    // With no wait left the next cycle starts at once, but only after the worker's other tasks had a turn.
    if (remaining == 0) co_await yield_turn();
    // Pieces keep each wait within what a duration in milliseconds can count.
    while (remaining > 0) {
      const std::uint64_t step = std::min(kLongestPiece, remaining);
      // A shutdown ends the wait; the cycle it cut short still sweeps once before the loop ends.
      if (!co_await context.flags->wait_while_running(milliseconds(step))) break;
      remaining -= step;
    }
  }
}

}  // namespace kestrova::root_inmemory_timer
