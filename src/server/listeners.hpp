// Starting the server's three listeners: main (index 0) with its request handles, peer (index 2) and
// subscription (index 1), each as one long-running task that the start-up sequence joins. Called once,
// from the start-up sequence's task.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>

#include "kestrova_external_utils/configuration/shared.hpp"
#include "kestrova_external_utils/runtime/task.hpp"
#include "src/server/arguments.hpp"

namespace kestrova::flags {
class Flags;
}

namespace kestrova::server {

struct ListenerTasks {
  runtime::JoinHandle<void> main;
  runtime::JoinHandle<void> peer;
  runtime::JoinHandle<void> subscription;
};

// Spawns the three `run_server` tasks in the order main, peer, subscription; the main listener processes
// its requests with `main_args`.
ListenerTasks spawn_listeners(const asio::any_io_executor& executor, std::shared_ptr<flags::Flags> flags,
                              std::shared_ptr<configuration::SharedConfiguration> configuration,
                              ServerArgsMainArgs main_args);

}  // namespace kestrova::server
