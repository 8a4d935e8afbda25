#include "src/traits/memory_usage/functions.hpp"

#include <limits>
#include <string_view>
#include <utility>

#include "kestrova_external_utils/logging/log.hpp"


namespace kestrova::traits::memory_usage {

namespace {

using traits::keyspace_record::find_record;
using traits::keyspace_record::KeyspaceRecord;
using volume_naming::first_free_volume_name;
using volume_naming::VolumeNameGenerator;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

constexpr std::string_view kLogTarget = "kestrova_bin::traits::memory_usage";

std::uint64_t total_of(const VolumeUsage& volumes, std::uint64_t extra) {
  std::uint64_t total = extra;
  for (const auto& [volume, bytes] : volumes) total = saturating_add(total, bytes);
  return total;
}

// Returns the counter's value after the change.
template <typename Op>
std::uint64_t update_counter(std::atomic<std::uint64_t>& counter, Op op) {
  std::uint64_t old_value = counter.load();
  std::uint64_t new_value = op(old_value);
  while (!counter.compare_exchange_weak(old_value, new_value)) new_value = op(old_value);
  return new_value;
}

// The bytes go to the volume the records were stored in: the request's target, else (records under client
// keys) volume 0, else the current volume. Only an increase of the current volume by ordered keys may fill
// it and open the next; a volume that is not current holds what its records took, however much that is.
asio::awaitable<Result<UsageChange>> apply_increase(KeyspaceRecord& record, std::uint64_t amount,
                                                    const UsageChangeRequest& request) {
  const std::uint32_t current = record.current_volume.load();
  const std::uint32_t target = request.target_volume.value_or(request.custom_key ? 0 : current);
  std::uint64_t count = 0;
  if (target == current) {
    count = update_counter(record.usage_counter, [&](std::uint64_t v) { return saturating_add(v, amount); });
  } else {
    auto volumes = co_await record.volume_usage.write();
    auto it = volumes->find(target);
    if (it == volumes->end()) {
      // Volume 0 is counted even before it has an entry; any other volume was dropped meanwhile.
      if (target != 0) co_return UsageChange{};
      it = volumes->emplace(0, 0).first;
    }
    it->second = saturating_add(it->second, amount);
  }
  if (request.custom_key || target != current || count < request.volume_size_limit) co_return UsageChange{};

  // The next volume is named and opened before the volume usage is locked for writing, so that its
  // storage (disk work for persistent keyspaces) never holds up the readers of the usage. Only usage
  // changes add volumes, and `accounting` (held by the caller) lets one run at a time, so the name is
  // still free when it is published.
  std::uint32_t next = 0;
  {
    auto volumes = co_await record.volume_usage.read();
    next = VolumeNameGenerator::get_new_volume_name(*volumes);
    // The current volume may have no entry; its number stays taken all the same.
    if (next == current) next = first_free_volume_name(next + 1, *volumes);
  }
  if (request.open_volume) {
    auto opening = request.open_volume(next);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
  }
  auto volumes = co_await record.volume_usage.write();
  if (auto it = volumes->find(current); it != volumes->end()) it->second = count;
  (*volumes)[next] = 0;
  record.current_volume.store(next);
  record.usage_counter.store(0);
  co_return UsageChange{next, {}};
}

// Takes `amount` off `usage`. More than it holds means bytes were counted in the wrong place or never
// counted: that is logged and the usage stops at 0.
std::uint64_t take_off(std::uint64_t usage, std::uint64_t amount, const std::string& store,
                       const std::string& keyspace, std::uint32_t volume) {
  if (amount <= usage) return usage - amount;
  LOG_ERROR(kLogTarget, "Usage of volume {} of {}/{} would go below zero: {} bytes taken from {}; it is set to 0",
            volume, store, keyspace, amount, usage);
  return 0;
}

asio::awaitable<Result<UsageChange>> apply_decrease(KeyspaceRecord& record, const VolumeUsage& decrease,
                                                    const std::string& store, const std::string& keyspace) {
  UsageChange change;
  for (const auto& [volume, amount] : decrease) {
    if (volume == record.current_volume.load()) {
      update_counter(record.usage_counter,
                     [&](std::uint64_t v) { return take_off(v, amount, store, keyspace, volume); });
      continue;
    }
    auto volumes = co_await record.volume_usage.write();
    auto it = volumes->find(volume);
    if (it == volumes->end()) co_return std::unexpected(CustomError::generic("Volume not found"));
    // Only volume 0 can keep an entry once emptied, since emptied volumes are dropped and forgotten by
    // volume accounting.
    if (amount >= it->second && volume != 0) change.emptied_volumes.push_back(volume);
    it->second = take_off(it->second, amount, store, keyspace, volume);
  }
  co_return change;
}

}  // namespace

Result<std::uint32_t> get_current_volume(const StructureMap& map, const std::string& store,
                                         const std::string& keyspace) {
  auto lookup = find_record(map, store, keyspace);
  if (!lookup.record) return std::unexpected(CustomError(ErrorKind::InternalSystemError));
  return lookup.record->current_volume.load();
}

asio::awaitable<Result<UsageChange>> change_memory_usage(const StructureMap& map, std::string store,
                                                         std::string keyspace, UsageChangeRequest request) {
  auto lookup = find_record(map, store, keyspace);
  if (!lookup.store_found) co_return std::unexpected(CustomError::store_not_found(store));
  if (!lookup.record) co_return std::unexpected(CustomError::keyspace_not_found(keyspace));
  auto record = std::move(lookup.record);
  auto serialised = co_await record->accounting.write();

  if (request.increase) {
    co_return co_await apply_increase(*record, *request.increase, request);
  }
  if (request.decrease) {
    co_return co_await apply_decrease(*record, *request.decrease, store, keyspace);
  }
  co_return UsageChange{};
}

asio::awaitable<Result<void>> remove_volume_tracking(const StructureMap& map, std::string store, std::string keyspace,
                                                     std::uint32_t volume) {
  auto lookup = find_record(map, store, keyspace);
  if (!lookup.record) co_return std::unexpected(CustomError(ErrorKind::InternalSystemError));
  auto record = std::move(lookup.record);
  auto serialised = co_await record->accounting.write();
  auto volumes = co_await record->volume_usage.write();
  volumes->erase(volume);
  co_return Result<void>{};
}

asio::awaitable<std::uint64_t> total_usage(const StructureMap& map) {
  std::uint64_t total = 0;
  for (const auto& [store, keyspaces] : map.snapshot()) {
    for (const auto& [keyspace, record] : keyspaces->snapshot()) {
      auto volumes = co_await record->volume_usage.read();
      total = saturating_add(total, total_of(*volumes, record->usage_counter.load()));
    }
  }
  co_return total;
}

}  // namespace kestrova::traits::memory_usage
