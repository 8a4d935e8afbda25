#include "src/subscribition_server/connection/functions.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio.hpp>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/notify.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/credentials/shared.hpp"
#include "src/flags/structure.hpp"
#include "src/main_server/processing/functions.hpp"
#include "src/server/requests/sub/structure.hpp"
#include "src/server/stopping.hpp"
#include "src/subscribition_server/connection/change_feed.hpp"
#include "src/subscribition_server/connection/lines.hpp"

namespace kestrova::subscribition_server::connection {
namespace {

using functions::IoErrorKind;
using server::AsyncReadWrite;
using server::IoError;
using server::IoResult;

constexpr std::string_view kTarget = "kestrova_bin::subscribition_server::connection";
// The request must open with its "subscribe" member.
constexpr std::string_view kRequestStart = R"({"subscribe)";
constexpr std::size_t kWatchBytes = 64;
// Change lines gathered from what the channel already holds into one write, taken from the channel so
// many results at a time.
constexpr std::size_t kBatchBytes = 64 * 1024;
constexpr std::size_t kResultsPerTake = 32;
// A change that comes within this time of the session's last write waits for the end of the current tick
// of this length, and the changes that come meanwhile go out in the same write: under a steady stream a
// subscriber is written to once per tick instead of once per change (each write a system call and a
// wake-up of the client), while a change after a quiet spell goes out at once. The ticks are the same
// instants for every session, so the sessions of a busy keyspace write together: a client that reads many
// of them is woken once for all, and a worker's timers for its sessions expire together. At the highest
// write rates a tick gathers a few dozen changes, well within what the channel holds, so the wait loses
// none.
constexpr std::chrono::microseconds kCoalesceWindow{1000};
constexpr std::chrono::milliseconds kShutdownCheck{100};

// What the session and its helpers share, used on the session's strand only. `stop` is set by whichever
// notices the end first; `wake` ends the session's wait for a change (a signal emitted while the session
// does not wait is lost, which is why the session checks `stop` before each wait).
struct SessionSignals {
  bool stop = false;
  asio::cancellation_signal wake;

  void end() {
    stop = true;
    wake.emit(asio::cancellation_type::terminal);
  }
};

// A helper coroutine on the session's strand that the session cancels and waits for before it returns,
// so nothing of it outlives the stream it may use.
class StrandHelper {
 public:
  StrandHelper(const asio::any_io_executor& strand, asio::awaitable<void> task) : state_(std::make_shared<State>()) {
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(state_->cancel.slot(), [state = state_](std::exception_ptr) {
                     state->finished = true;
                     state->done.notify_one();
                   }));
  }

  asio::awaitable<void> stop() {
    // A finished helper's slot is not emitted into: nothing listens there any more.
    if (!state_->finished) state_->cancel.emit(asio::cancellation_type::terminal);
    co_await state_->done.notified();
  }

 private:
  struct State {
    asio::cancellation_signal cancel;
    runtime::Notify done;
    bool finished = false;  // touched on the strand only
  };
  std::shared_ptr<State> state_;
};

// Whatever completes one read (bytes, end of stream, an error or cancellation) ends the session.
asio::awaitable<void> watch_client_close(AsyncReadWrite& stream, std::shared_ptr<SessionSignals> signals) {
  std::array<std::uint8_t, kWatchBytes> buffer{};
  auto read = co_await stream.read(buffer);
  (void)read;
  signals->end();
}

// Ends the session once the server is shutting down, so sessions do not outlive the listeners.
asio::awaitable<void> watch_shutdown(std::shared_ptr<const flags::Flags> flags, std::shared_ptr<SessionSignals> signals) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!signals->stop) {
    timer.expires_after(kShutdownCheck);
    co_await timer.async_wait(asio::use_awaitable);
    if (!flags->global_flag()) signals->end();
  }
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The end of the tick that `now` falls in.
std::chrono::steady_clock::time_point tick_end(std::chrono::steady_clock::time_point now) {
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch());
  return std::chrono::steady_clock::time_point(since - since % kCoalesceWindow + kCoalesceWindow);
}

// Waits on `hold` until the tick that `now` falls in ends, or a helper ends the session.
asio::awaitable<void> hold_until_tick_end(asio::steady_timer& hold, SessionSignals& signals,
                                          std::chrono::steady_clock::time_point now) {
  std::error_code ignored;
  hold.expires_at(tick_end(now));
  co_await hold.async_wait(
      asio::bind_cancellation_slot(signals.wake.slot(), asio::redirect_error(asio::use_awaitable, ignored)));
}

// Adds the line of each change the channel hands it, and notes when the channel is closed. A change of
// another key (when one key is followed) and the notice of lost changes add nothing.
struct Gather {
  std::string& lines;
  const std::optional<Key>& key;
  bool& open;

  void operator()(const std::shared_ptr<const root_inmemory::SharedChange>& change) const {
    if (!key || change->message().key == *key) lines += change_line(*change);
  }
  void operator()(runtime::Lagged) const {}
  void operator()(runtime::Closed) const { open = false; }
};

// Writes the changes until the client leaves, the server stops, the channel closes or a write fails.
asio::awaitable<void> follow_changes(AsyncReadWrite& stream, root_inmemory::ChangeChannel::Receiver changes,
                                     std::optional<Key> key, std::shared_ptr<const flags::Flags> flags) {
  auto signals = std::make_shared<SessionSignals>();
  const auto strand = co_await asio::this_coro::executor;
  StrandHelper watcher(strand, watch_client_close(stream, signals));
  StrandHelper shutdown(strand, watch_shutdown(std::move(flags), signals));

  std::string lines;
  asio::steady_timer hold(strand);
  std::chrono::steady_clock::time_point last_write{};
  bool open = true;
  while (open && !signals->stop) {
    // What the channel already holds is taken without waiting; only an empty channel is waited on, until
    // a change comes or a helper ends the session (the loop then finds `stop` set).
    lines.clear();
    std::size_t received = 0;
    bool more = true;
    while (open && more && lines.size() < kBatchBytes) {
      // Closed, when taken, is the last result.
      const std::size_t count = changes.try_visit_some(kResultsPerTake, Gather{lines, key, open});
      received += count;
      more = count == kResultsPerTake;
    }
    if (received == 0) {
      co_await changes.async_wait(asio::bind_cancellation_slot(signals->wake.slot(), asio::use_awaitable));
      const auto now = std::chrono::steady_clock::now();
      if (!signals->stop && now < last_write + kCoalesceWindow) co_await hold_until_tick_end(hold, *signals, now);
      continue;
    }
    if (lines.empty() || signals->stop) continue;
    auto written = co_await server::write_all(stream, bytes_of(lines));
    if (!written) {
      LOG_ERROR(kTarget, "{}", written.error().message);
      break;
    }
    last_write = std::chrono::steady_clock::now();
    // Under a steady stream more changes come before the tick ends: waiting for its end at once saves
    // being woken by the next change only to wait then (one wake-up from a writer per session and tick).
    if (!signals->stop) co_await hold_until_tick_end(hold, *signals, last_write);
  }
  signals->stop = true;
  co_await watcher.stop();
  co_await shutdown.stop();
}

// Writes the failure line of `error` and gives the error the session ends with. With `line_must_reach` a
// failed write or flush is the result instead; otherwise its outcome is ignored.
asio::awaitable<IoResult<void>> fail(AsyncReadWrite& stream, const CustomError& error, IoError ending,
                                     bool line_must_reach) {
  const std::string line = failure_line(error.stringify());
  auto written = co_await server::write_all(stream, bytes_of(line));
  if (written) written = co_await stream.flush();
  if (!written && line_must_reach) co_return std::unexpected(std::move(written.error()));
  co_return std::unexpected(std::move(ending));
}

IoError error_of(const CustomError& error, IoErrorKind kind, int os_code = 0) {
  return IoError{kind, os_code, error.stringify()};
}

CustomError missing_level_error(ChangeFeed::Missing missing, const server::requests::sub::SubscriptionRequest& request) {
  switch (missing) {
    case ChangeFeed::Missing::Store: return CustomError::store_not_found(request.store);
    case ChangeFeed::Missing::Keyspace: return CustomError::keyspace_not_found(request.keyspace);
    case ChangeFeed::Missing::Volume: break;
  }
  return CustomError::volume_not_found(std::to_string(key_volume(request.key.value_or(0))));
}

// The main port's refusal once the server is stopping, which then ends the session.
asio::awaitable<IoResult<void>> refuse_stopping(AsyncReadWrite& stream) {
  const CustomError stopping = CustomError::generic(std::string(server::kServerStopping));
  IoError ending = error_of(stopping, IoErrorKind::Os, ESHUTDOWN);
  co_return co_await fail(stream, stopping, std::move(ending), false);
}

}  // namespace

asio::awaitable<IoResult<void>> subscription_session(AsyncReadWrite& stream, const server::ServerArgumets& args,
                                                     std::shared_ptr<const flags::Flags> flags) {
  const auto* bundle = std::get_if<server::ServerArgsSubArgs>(&args);
  if (bundle == nullptr) co_return IoResult<void>{};

  // The request must arrive whole in the first read.
  std::vector<std::uint8_t> buffer(static_values_global::DEFAULT_BUFFER_SIZE);
  auto received = co_await stream.read(buffer);
  if (!received) co_return std::unexpected(std::move(received.error()));
  if (*received == 0) {
    co_return std::unexpected(IoError::of(IoErrorKind::UnexpectedEof, "No subscription request received"));
  }
  const std::string_view text(reinterpret_cast<const char*>(buffer.data()), *received);
  std::optional<server::requests::sub::SubscriptionRequest> request;
  if (text.starts_with(kRequestStart)) {
    if (auto read = server::requests::sub::read_subscription_request(text)) request = std::move(*read);
  }
  // A session asked for once the server is stopping is refused: its feed may already be torn down.
  if (!flags->global_flag()) co_return co_await refuse_stopping(stream);
  if (!request) {
    const CustomError invalid(ErrorKind::InvalidRequest);
    IoError ending = error_of(invalid, IoErrorKind::InvalidData);
    co_return co_await fail(stream, invalid, std::move(ending), true);
  }

  bool admitted = false;
  {
    auto guard = co_await bundle->credentials->read();
    const std::string command = "subscribe";
    admitted = co_await main_server::processing::data_access_allowed(*guard, request->username, request->password,
                                                                     request->store, request->keyspace, command);
  }
  if (!admitted) {
    const CustomError refused(ErrorKind::InvalidCredentials);
    IoError ending = error_of(refused, IoErrorKind::Os, EACCES);
    co_return co_await fail(stream, refused, std::move(ending), true);
  }

  const std::string started = started_line();
  if (auto written = co_await server::write_all(stream, bytes_of(started)); !written) co_return written;
  if (auto flushed = co_await stream.flush(); !flushed) co_return flushed;

  auto store = std::make_shared<const std::string>(request->store);
  auto keyspace = std::make_shared<const std::string>(request->keyspace);
  ChangeFeed& feed = request->persistent ? *bundle->persistent : *bundle->inmemory;
  auto follow = co_await feed.follow(std::move(store), std::move(keyspace), request->key);
  if (!follow && !flags->global_flag()) co_return co_await refuse_stopping(stream);
  if (!follow) {
    const CustomError missing = missing_level_error(follow.error(), *request);
    IoError ending = error_of(missing, IoErrorKind::Os, ENOENT);
    co_return co_await fail(stream, missing, std::move(ending), false);
  }
  co_await follow_changes(stream, std::move(*follow), request->key, std::move(flags));
  co_return IoResult<void>{};
  // g++ 12 takes the coroutine frame's release here for a mismatch with its allocation (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

asio::awaitable<IoResult<void>> handle_connection(std::unique_ptr<AsyncReadWrite> stream, asio::ip::tcp::endpoint,
                                                  std::shared_ptr<flags::Flags> flags,
                                                  std::shared_ptr<const server::ServerArgumets> args) {
  auto outcome = co_await subscription_session(*stream, *args, std::move(flags));
  auto shut = co_await stream->shutdown();
  if (!shut) {
    const int code = shut.error().os_code;
    const bool already_gone = shut.error().kind == IoErrorKind::Os &&
                              (code == ECONNRESET || code == ENOTCONN || code == EPIPE);
    if (!already_gone) LOG_ERROR(kTarget, "subscription shutdown: {}", shut.error().message);
  }
  co_return outcome;
}

}  // namespace kestrova::subscribition_server::connection
