// MainDispatcher: the main listener's request dispatcher, answering a connection's requests with the two
// dispatchers of functions.hpp over the listener's bundle and the shared flags. One per connection; it
// borrows the bundle and the flags, which outlive the connection.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "src/main_server/connection/dispatcher.hpp"
#include "src/server/arguments.hpp"

namespace kestrova::main_server::processing {

class MainDispatcher final : public connection::RequestDispatcher {
 public:
  MainDispatcher(const server::ServerArgsMainArgs& args, flags::Flags& flags) : args_(args), flags_(flags) {}

  asio::awaitable<std::string> dispatch_store(const server::requests::store::StoreRequest& request) override;
  asio::awaitable<std::string> dispatch_raw(protocol::RawRequest request, connection::ConnectionFacts facts) override;

 private:
  const server::ServerArgsMainArgs& args_;
  flags::Flags& flags_;
};

}  // namespace kestrova::main_server::processing
