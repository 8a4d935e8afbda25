/*
 * Carries requests and replies over one blocking TCP socket. Outgoing bytes go straight to the
 * kernel, while incoming bytes collect in a buffer from which lines are cut, so one receive may
 * serve several reads. connect() has to succeed before anything is sent or read. Failures come
 * back as text, and the descriptor stays open until destruction.
 */
#include "bench/loadgen/line_connection.hpp"

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kestrova::bench {
namespace {

constexpr std::size_t kMaxLine = 64u << 20;
constexpr std::size_t kReadChunk = 64u << 10;

// The default argument reads errno at the call, before the string building here could change it.
std::string system_error(std::string_view what, int error = errno) {
  return std::string(what) + ": " + std::strerror(error);
}

}  // namespace

LineConnection::~LineConnection() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> LineConnection::connect(const LoopbackAddress& address, std::uint16_t port,
                                                         std::chrono::milliseconds timeout) {
  fd_ = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return std::unexpected(system_error("socket"));
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  const int one = 1;
  // Set before connecting, so on Linux the send timeout bounds the connect too. A timeout of 1500
  // ms becomes 1 s and 500000 us.
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0 ||
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0 ||
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
    return std::unexpected(system_error("setsockopt"));
  }
  int connected = 0;
  if (address.family == AF_INET) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr = address.v4;
    target.sin_port = htons(port);
    connected = ::connect(fd_, reinterpret_cast<const sockaddr*>(&target), sizeof(target));
  } else {
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    target.sin6_addr = address.v6;
    target.sin6_port = htons(port);
    connected = ::connect(fd_, reinterpret_cast<const sockaddr*>(&target), sizeof(target));
  }
  if (connected != 0) return std::unexpected(system_error("connect"));
  return {};
}

std::expected<void, std::string> LineConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error("send"));
    }
    // The kernel may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

std::expected<std::string_view, std::string> LineConnection::read_line() {
  std::size_t scanned = start_;  // bytes before this hold no line feed
  while (true) {
    const void* found = end_ > scanned ? std::memchr(buffer_.data() + scanned, '\n', end_ - scanned) : nullptr;
    if (found != nullptr) {
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
      const std::string_view line(buffer_.data() + start_, end - start_);
      start_ = end + 1;
      return line;
    }
    // Reached only when no line feed is buffered, so this bounds how far an unfinished line can
    // grow the buffer.
    if (end_ - start_ >= kMaxLine) return std::unexpected(std::string("reply line above 64 MiB"));
    // The previous line is no longer referenced: move the unread bytes to the front before reading more.
    if (start_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // Everything kept has been searched, so the next pass looks at new bytes only. This must
    // follow the move, which changes end_.
    scanned = end_;
    // Leaves room for at least 64 KiB per receive: the buffer starts at that size, then doubles.
    if (buffer_.size() - end_ < kReadChunk) buffer_.resize(std::max(buffer_.size() * 2, kReadChunk));
    const ssize_t got = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
    if (got == 0) return std::unexpected(std::string("connection closed by the server"));
    if (got < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      // On this blocking socket, these mean the receive timeout ran out.
      if (error == EAGAIN || error == EWOULDBLOCK) return std::unexpected(std::string("no reply in time"));
      return std::unexpected(system_error("recv", error));
    }
    end_ += static_cast<std::size_t>(got);
  }
}

}  // namespace kestrova::bench
