// What the listeners and the stop share once the server has begun to stop: the refusal every listener
// answers then (a request could find its store or keyspace already torn down, and must not be answered
// as if it did not exist), and the count of client requests still running, which the stop waits out
// before it closes the stores. Any thread may use either.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include <asio/awaitable.hpp>

namespace kestrova::server {

inline constexpr std::string_view kServerStopping = "Server is stopping";

// Counts one client request as running for its lifetime. Made before the request tests the running flag,
// so a request that saw the flag still set is always waited for.
class RunningRequest {
 public:
  RunningRequest();
  ~RunningRequest();
  RunningRequest(const RunningRequest&) = delete;
  RunningRequest& operator=(const RunningRequest&) = delete;

 private:
  // Counted in the slot of the thread it was made on (requests on different workers share no cache
  // line), and taken back from the same slot wherever it ends.
  std::size_t slot_;
};

// Returns once no client request is running, or after `limit`; true when none is. Called by the stop,
// after the running flag is cleared.
asio::awaitable<bool> requests_ended(std::chrono::milliseconds limit);

}  // namespace kestrova::server
