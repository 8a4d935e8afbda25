// Helpers of the background-task tests: shared names, a bounded wait that tells whether an awaitable
// finished in time (a long limit where it must, a short one where it must not), and records put straight
// into an in-memory root, against which the in-memory index work is checked.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "src/root_inmemory/structure.hpp"

namespace kestrova::tasks::testing {

inline std::shared_ptr<const std::string> text(std::string value) {
  return std::make_shared<const std::string>(std::move(value));
}

inline constexpr std::chrono::milliseconds kMustFinish{10000};
inline constexpr std::chrono::milliseconds kMustNotFinish{60};

// True when `work` finished within `limit`; otherwise it is cancelled where it waits.
inline asio::awaitable<bool> finishes_within(asio::awaitable<void> work, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto expired = timer.async_wait(asio::use_awaitable);
  auto outcome = co_await (std::move(work) || std::move(expired));
  co_return outcome.index() == 0;
}

// Stores `item` under `key` in (store, keyspace) of `root`, replacing what is there and making the store,
// keyspace and volume levels where they are missing.
inline void put_record(root_inmemory::RootInmemory& root, const std::string& store, const std::string& keyspace,
                       Key key, const root_item::RootItem& item) {
  const std::uint32_t volume = key_volume(key);
  if (!root.add_new_store_and_keyspace(store, keyspace, {volume}, false)) {
    ASSERT_TRUE(root.add_volume(store, keyspace, volume).has_value());
  }
  auto archive = item.convert_to_bytes_zero_copy();
  ASSERT_TRUE(archive.has_value());
  (*root.find_key_map(store, keyspace, key))->insert_or_assign(key, std::move(*archive));
}

inline void put_value(root_inmemory::RootInmemory& root, const std::string& store, const std::string& keyspace,
                      Key key, std::string value) {
  put_record(root, store, keyspace, key, root_item::RootItem{.value = std::move(value)});
}

inline void erase_record(root_inmemory::RootInmemory& root, const std::string& store, const std::string& keyspace,
                         Key key) {
  if (auto keys = root.find_key_map(store, keyspace, key)) (*keys)->erase(key);
}

}  // namespace kestrova::tasks::testing
