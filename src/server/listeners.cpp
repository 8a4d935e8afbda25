/*
 * Gives each listener the argument record its connection handler needs and starts the three
 * run_server tasks on the executor. The flags and the configuration are shared by all three, while
 * the full set of request handles goes to the main listener and a few of them to the subscription
 * listener. The returned handles let the caller wait for the tasks to end.
 */
#include "src/server/listeners.hpp"

#include "src/main_server/connection/functions.hpp"
#include "src/p2p_server/connection/functions.hpp"
#include "src/root_inmemory/change_channels.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/server/functions.hpp"
#include "src/subscribition_server/connection/change_feed.hpp"
#include "src/subscribition_server/connection/functions.hpp"

namespace kestrova::server {

ListenerTasks spawn_listeners(const asio::any_io_executor& executor, std::shared_ptr<flags::Flags> flags,
                              std::shared_ptr<configuration::SharedConfiguration> configuration,
                              ServerArgsMainArgs main_args) {
  auto peer_args = std::make_shared<const ServerArgumets>(ServerArgsP2PArgs{});
  namespace subscriptions = subscribition_server::connection;
  // Persistent keyspaces have their own change channels, on which persistent writes announce.
  auto sub_args = std::make_shared<const ServerArgumets>(ServerArgsSubArgs{
      configuration, std::nullopt, main_args.credentials,
      std::make_shared<subscriptions::InmemoryFeed>(main_args.root_inmemory),
      std::make_shared<subscriptions::PersistentFeed>(main_args.root_persistent_system,
                                                      main_args.root_persistent->broadcasts())});
  // main_args is given up here, so sub_args has to be built before this line: it copies handles
  // out of the record and calls through root_persistent, which therefore must not be null.
  auto main_bundle = std::make_shared<const ServerArgumets>(std::move(main_args));
  auto main = runtime::spawn(executor, run_server(flags, configuration, 0, main_bundle, &main_server::connection::handle_connection));
  auto peer = runtime::spawn(executor, run_server(flags, configuration, 2, peer_args, &p2p_server::connection::handle_connection));
  auto subscription = runtime::spawn(executor, run_server(flags, configuration, 1, sub_args, &subscriptions::handle_connection));
  return ListenerTasks{std::move(main), std::move(peer), std::move(subscription)};
}

}  // namespace kestrova::server
