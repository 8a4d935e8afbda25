// Work split into chunks: one task per chunk of a list, and the wait for such tasks. Every place that
// spreads a list over tasks goes through spawn_chunks, so the placement of chunk tasks is decided here
// alone: each chunk goes to the next runtime worker in turn, so one caller's list uses every core.
// Callable from any task.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "kestrova_external_utils/runtime/runtime.hpp"
#include "kestrova_external_utils/runtime/task.hpp"

namespace kestrova::runtime {

// A JoinError as a log line shows it.
std::string join_error_text(const JoinError& error);

// The chunk size for a list of `items`: at most `chunk_size` (0 counts as 1), and smaller where that is
// needed to cut the list into at least `workers` chunks, so that a list shorter than `workers` full chunks
// still keeps every worker busy rather than one.
std::size_t spread_chunk_size(std::size_t items, std::size_t chunk_size, std::size_t workers);

// Cuts `items` into consecutive chunks of `chunk_size` items (the last may be shorter; a size of 0 counts
// as 1) and starts make_chunk_task(std::vector<T> chunk), which yields an asio::awaitable<V>, as one task
// per chunk, each on the worker after the previous one's (on `executor` itself when it is no
// runtime's). The handles, in chunk order.
template <typename T, typename MakeChunkTask>
auto spawn_chunks(const asio::any_io_executor& executor, std::vector<T> items, std::size_t chunk_size,
                  MakeChunkTask&& make_chunk_task) {
  using Value = typename std::invoke_result_t<MakeChunkTask&, std::vector<T>>::value_type;
  chunk_size = std::max<std::size_t>(chunk_size, 1);
  std::vector<JoinHandle<Value>> handles;
  handles.reserve((items.size() + chunk_size - 1) / chunk_size);
  for (std::size_t first = 0; first < items.size(); first += chunk_size) {
    const std::size_t last = first + std::min(chunk_size, items.size() - first);
    std::vector<T> chunk(std::make_move_iterator(items.begin() + first), std::make_move_iterator(items.begin() + last));
    handles.push_back(spawn(next_worker(executor), make_chunk_task(std::move(chunk))));
  }
  return handles;
}

// Waits for every task, also after one ended abnormally, so that none is still running when it returns;
// why the first, in the order given, that ended abnormally ended.
asio::awaitable<std::optional<JoinError>> join_all(std::vector<JoinHandle<void>> handles);

}  // namespace kestrova::runtime
