#include "src/traits/memory_usage/functions.hpp"

#include <limits>
#include <utility>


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

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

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

asio::awaitable<Result<UsageChange>> apply_increase(KeyspaceRecord& record, std::uint64_t amount,
                                                    const UsageChangeRequest& request) {
  if (request.custom_key) {
    auto volumes = co_await record.volume_usage.write();
    auto& entry = (*volumes)[0];
    entry = saturating_add(entry, amount);
    co_return UsageChange{};
  }

  const std::uint32_t current = record.current_volume.load();
  const std::uint32_t target = request.target_volume.value_or(current);
  std::uint64_t count = 0;
  if (target == current) {
    count = update_counter(record.usage_counter, [&](std::uint64_t v) { return saturating_add(v, amount); });
  } else {
    auto volumes = co_await record.volume_usage.write();
    auto it = volumes->find(target);
    if (it == volumes->end()) co_return UsageChange{};  // a volume dropped meanwhile: nothing to count
    it->second = saturating_add(it->second, amount);
    count = it->second;
  }
  if (target != current || count < request.volume_size_limit) co_return UsageChange{};

  auto volumes = co_await record.volume_usage.write();
  std::uint32_t next = VolumeNameGenerator::get_new_volume_name(*volumes);
  // The current volume may have no entry; its number stays taken all the same.
  if (next == current) next = first_free_volume_name(next + 1, *volumes);
  if (request.open_volume) {
    auto opening = request.open_volume(next);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
  }
  if (auto it = volumes->find(current); it != volumes->end()) it->second = count;
  (*volumes)[next] = 0;
  record.current_volume.store(next);
  record.usage_counter.store(0);
  co_return UsageChange{next, {}};
}

asio::awaitable<Result<UsageChange>> apply_decrease(KeyspaceRecord& record, const VolumeUsage& decrease) {
  UsageChange change;
  for (const auto& [volume, amount] : decrease) {
    if (volume == record.current_volume.load()) {
      update_counter(record.usage_counter, [&](std::uint64_t v) { return saturating_sub(v, amount); });
      continue;
    }
    auto volumes = co_await record.volume_usage.write();
    auto it = volumes->find(volume);
    if (it == volumes->end()) co_return std::unexpected(CustomError::generic("Volume not found"));
    // An entry never wraps below 0; only volume 0 can keep an entry after such a decrease, since emptied
    // volumes are dropped and forgotten by volume accounting.
    if (amount >= it->second && volume != 0) change.emptied_volumes.push_back(volume);
    it->second = saturating_sub(it->second, amount);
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
    co_return co_await apply_decrease(*record, *request.decrease);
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
