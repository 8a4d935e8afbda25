#include "src/server/listeners.hpp"

#include "src/main_server/connection/functions.hpp"
#include "src/p2p_server/connection/functions.hpp"
#include "src/server/functions.hpp"

namespace kestrova::server {
namespace {

// Subscription sessions come with the keyspaces' change streams; until then the subscription listener
// closes each connection as soon as it is accepted.
asio::awaitable<IoResult<void>> close_subscription(std::unique_ptr<AsyncReadWrite>, asio::ip::tcp::endpoint,
                                                   std::shared_ptr<flags::Flags>, std::shared_ptr<const ServerArgumets>) {
  co_return IoResult<void>{};
}

}  // namespace

ListenerTasks spawn_listeners(const asio::any_io_executor& executor, std::shared_ptr<flags::Flags> flags,
                              std::shared_ptr<configuration::SharedConfiguration> configuration,
                              ServerArgsMainArgs main_args) {
  auto main_bundle = std::make_shared<const ServerArgumets>(std::move(main_args));
  auto peer_args = std::make_shared<const ServerArgumets>(ServerArgsP2PArgs{});
  auto sub_args = std::make_shared<const ServerArgumets>(ServerArgsSubArgs{configuration, std::nullopt});
  auto main = runtime::spawn(executor, run_server(flags, configuration, 0, main_bundle, &main_server::connection::handle_connection));
  auto peer = runtime::spawn(executor, run_server(flags, configuration, 2, peer_args, &p2p_server::connection::handle_connection));
  auto subscription = runtime::spawn(executor, run_server(flags, configuration, 1, sub_args, &close_subscription));
  return ListenerTasks{std::move(main), std::move(peer), std::move(subscription)};
}

}  // namespace kestrova::server
