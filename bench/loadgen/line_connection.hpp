// LineConnection: one blocking TCP connection of the load generator that writes request lines and reads
// newline-terminated reply lines. Send and receive time out, so a silent server ends a run instead of
// hanging it. One instance per thread; not shared.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "bench/loadgen/options.hpp"

namespace kestrova::bench {

class LineConnection {
 public:
  LineConnection() = default;
  ~LineConnection();
  LineConnection(const LineConnection&) = delete;
  LineConnection& operator=(const LineConnection&) = delete;

  // Connects with TCP_NODELAY; every later send or receive waits at most `timeout`.
  std::expected<void, std::string> connect(const LoopbackAddress& address, std::uint16_t port,
                                           std::chrono::milliseconds timeout);
  // Writes every byte of `bytes`.
  std::expected<void, std::string> send(std::string_view bytes);
  // The next reply line without its line feed; valid until the next call. Fails when the connection ends,
  // times out, or a line grows beyond 64 MiB.
  std::expected<std::string_view, std::string> read_line();

  // For a caller that goes on reading the socket itself: the descriptor, and the bytes received past the
  // last line read_line() returned.
  int native_handle() const { return fd_; }
  std::string_view unread() const { return {buffer_.data() + start_, end_ - start_}; }

 private:
  int fd_ = -1;
  std::vector<char> buffer_;
  std::size_t start_ = 0;  // first unread byte of buffer_
  std::size_t end_ = 0;    // end of the bytes received into buffer_
};

}  // namespace kestrova::bench
