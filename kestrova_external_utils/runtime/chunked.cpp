/*
 * Picks a chunk size for a list, awaits task handles in turn, and turns a task's failure into
 * text.
 */
#include "kestrova_external_utils/runtime/chunked.hpp"

namespace kestrova::runtime {

std::string join_error_text(const JoinError& error) {
  if (error.is_cancelled()) return "task was cancelled";
  return "task failed: " + error.message;
}

std::size_t spread_chunk_size(std::size_t items, std::size_t chunk_size, std::size_t workers) {
  workers = std::max<std::size_t>(workers, 1);
  // Rounds up: 10 items over 4 workers give a share of 3, hence chunks of 3, 3, 3 and 1.
  const std::size_t share = (items + workers - 1) / workers;
  return std::max<std::size_t>(std::min(chunk_size, share), 1);
}

asio::awaitable<std::optional<JoinError>> join_all(std::vector<JoinHandle<void>> handles) {
  std::optional<JoinError> failure;
  for (auto& handle : handles) {
    auto outcome = co_await handle.join();
    // Later failures are dropped, but the loop goes on so every handle is still joined.
    if (!outcome && !failure) failure = std::move(outcome.error());
  }
  co_return failure;
}

}  // namespace kestrova::runtime
