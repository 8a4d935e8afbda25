// The asynchronous form of a one-shot receiver for Asio: `async_receive(rx, token)` completes with the
// optional value (nothing when the filler was dropped unfilled) on the handler's associated executor, so
// a server coroutine can `co_await vask::async_receive(std::move(rx), asio::use_awaitable)`. Only code
// that awaits engine work includes this header; the engine itself does not.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>

#include "vask/oneshot.hpp"

namespace vask {
namespace detail {

template <typename T, typename Handler>
class ReceiveOperation : public std::enable_shared_from_this<ReceiveOperation<T, Handler>> {
 public:
  ReceiveOperation(OneShot<T> rx, Handler handler) : rx_(std::move(rx)), handler_(std::move(handler)) {}

  // Polls the receiver; when not ready, the stored waker polls again on the handler's executor.
  void poll() {
    auto executor = asio::get_associated_executor(handler_);
    auto result = rx_.poll([self = this->shared_from_this(), executor] {
      asio::post(executor, [self] { self->poll(); });
    });
    if (!result.ready) return;
    asio::post(executor, [handler = std::move(handler_), value = std::move(result.value)]() mutable {
      std::move(handler)(std::move(value));
    });
  }

 private:
  OneShot<T> rx_;
  Handler handler_;
};

}  // namespace detail

template <typename T, typename CompletionToken>
auto async_receive(OneShot<T> rx, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(std::optional<T>)>(
      [](auto handler, OneShot<T> receiver) {
        using Handler = decltype(handler);
        std::make_shared<detail::ReceiveOperation<T, Handler>>(std::move(receiver), std::move(handler))->poll();
      },
      token, std::move(rx));
}

}  // namespace vask
