#include "bench/loadgen/follow.hpp"

#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/loadgen/line_connection.hpp"
#include "bench/loadgen/replies.hpp"

namespace kestrova::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBytes = 256u << 10;
constexpr int kMaxEvents = 64;
constexpr std::chrono::milliseconds kQuietAfterStop{200};

// Closes a descriptor when it goes out of scope.
struct OwnedDescriptor {
  int fd = -1;
  ~OwnedDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

struct Follower {
  LineConnection connection;
  std::uint64_t lines = 0;
  bool open = true;
};

std::uint64_t line_feeds(const char* bytes, std::size_t size) {
  return static_cast<std::uint64_t>(std::count(bytes, bytes + size, '\n'));
}

// Reads what follower `f` has; false once its connection has ended.
bool drain(Follower& f, std::vector<char>& buffer) {
  while (true) {
    const ssize_t got = ::recv(f.connection.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got > 0) {
      f.lines += line_feeds(buffer.data(), static_cast<std::size_t>(got));
      if (static_cast<std::size_t>(got) < buffer.size()) return true;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

}  // namespace

int run_follow(const LoadgenOptions& options, const LoopbackAddress& address, const std::string& request) {
  // The stop signals are taken through a descriptor, so the loop below sees them between reads.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  if (::sigprocmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
    std::fprintf(stderr, "loadgen: sigprocmask: %s\n", std::strerror(errno));
    return 1;
  }
  OwnedDescriptor signals{::signalfd(-1, &stop_signals, SFD_CLOEXEC)};
  OwnedDescriptor poller{::epoll_create1(EPOLL_CLOEXEC)};
  if (signals.fd < 0 || poller.fd < 0) {
    std::fprintf(stderr, "loadgen: signalfd/epoll: %s\n", std::strerror(errno));
    return 1;
  }
  epoll_event signal_event{};
  signal_event.events = EPOLLIN;
  signal_event.data.u64 = options.follow;  // past every follower's index
  ::epoll_ctl(poller.fd, EPOLL_CTL_ADD, signals.fd, &signal_event);

  const auto timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(options.timeout));
  std::vector<std::unique_ptr<Follower>> followers;
  for (std::uint64_t i = 0; i < options.follow; ++i) {
    auto& f = *followers.emplace_back(std::make_unique<Follower>());
    std::string failure;
    if (auto connected = f.connection.connect(address, options.port, timeout); !connected) {
      failure = connected.error();
    } else if (auto sent = f.connection.send(request); !sent) {
      failure = sent.error();
    } else if (auto first = f.connection.read_line(); !first) {
      failure = first.error();
    } else if (is_error_reply(*first)) {
      failure = *first;
    }
    if (!failure.empty()) {
      std::fprintf(stderr, "loadgen: follower %llu did not start: %s\n", static_cast<unsigned long long>(i),
                   failure.c_str());
      return 1;
    }
    const std::string_view early = f.connection.unread();
    f.lines = line_feeds(early.data(), early.size());
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u64 = i;
    if (::epoll_ctl(poller.fd, EPOLL_CTL_ADD, f.connection.native_handle(), &event) != 0) {
      std::fprintf(stderr, "loadgen: epoll_ctl: %s\n", std::strerror(errno));
      return 1;
    }
  }
  std::puts("following");
  std::fflush(stdout);

  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  std::vector<char> buffer(kReadBytes);
  std::uint64_t open = options.follow;
  bool stopped = false;
  std::vector<epoll_event> events(kMaxEvents);
  // Reads the connections of the `ready` events; true when the stop signal was among them.
  auto read_ready = [&](int ready) {
    bool stop_seen = false;
    for (int e = 0; e < ready; ++e) {
      const std::uint64_t index = events[e].data.u64;
      if (index == options.follow) {
        stop_seen = true;
        continue;
      }
      Follower& f = *followers[index];
      if (f.open && !drain(f, buffer)) {
        f.open = false;
        --open;
        ::epoll_ctl(poller.fd, EPOLL_CTL_DEL, f.connection.native_handle(), nullptr);
      }
    }
    return stop_seen;
  };
  // Waits at most `longest` and no later than `until`: the count of ready events (0 when none came),
  // -1 when `until` has passed, -2 on a failure, which it reports. An interrupted wait is taken up again.
  auto wait_ready = [&](Clock::time_point until, std::chrono::milliseconds longest) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return -1;
      const int ready = ::epoll_wait(poller.fd, events.data(), kMaxEvents, static_cast<int>(std::min(left, longest).count()));
      if (ready >= 0) return ready;
      if (errno == EINTR) continue;
      std::fprintf(stderr, "loadgen: epoll_wait: %s\n", std::strerror(errno));
      return -2;
    }
  };
  while (!stopped && open > 0) {
    const int ready = wait_ready(deadline, std::chrono::milliseconds{100});
    if (ready == -2) return 1;
    if (ready < 0) break;
    stopped = read_ready(ready);
  }
  // What the server sent before the stop is counted too, also what still waited in its send buffers when
  // a busy reader lagged behind: reading goes on until every connection has been quiet for a while, for
  // at most the --timeout. The stop signal, still pending, no longer wakes the wait.
  ::epoll_ctl(poller.fd, EPOLL_CTL_DEL, signals.fd, nullptr);
  const auto settle_deadline = Clock::now() + timeout;
  while (open > 0) {
    const int ready = wait_ready(settle_deadline, kQuietAfterStop);
    if (ready == -2) return 1;
    if (ready <= 0) break;
    read_ready(ready);
  }

  std::uint64_t fewest = UINT64_MAX;
  std::uint64_t most = 0;
  std::uint64_t total = 0;
  for (const auto& f : followers) {
    fewest = std::min(fewest, f->lines);
    most = std::max(most, f->lines);
    total += f->lines;
  }
  std::printf("followers: %llu\nclosed: %llu\nlines_fewest: %llu\nlines_most: %llu\nlines_total: %llu\n",
              static_cast<unsigned long long>(options.follow), static_cast<unsigned long long>(options.follow - open),
              static_cast<unsigned long long>(fewest), static_cast<unsigned long long>(most),
              static_cast<unsigned long long>(total));
  return open == options.follow ? 0 : 1;
}

}  // namespace kestrova::bench
