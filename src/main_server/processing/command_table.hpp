// The command words of the two dispatchers and the handler each word reaches. Words are matched exactly,
// byte for byte; the tables are ordered by word length so a lookup compares only the few words of the
// request word's length. A word whose handler is not part of the server yet has no handler and is answered
// like a word outside the table. Immutable data; callable from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/protocol/requests.hpp"
#include "src/server/arguments.hpp"
#include "src/server/requests/store/structure.hpp"

namespace kestrova::main_server::processing {

// A handler gets the request and takes what it needs from the main listener's bundle and the flags; it
// answers every outcome, failures included, with its finished reply text.
using DataHandler = asio::awaitable<std::string> (*)(const server::requests::store::StoreRequest& request,
                                                     const server::ServerArgsMainArgs& args, flags::Flags& flags);
using RawHandler = asio::awaitable<std::string> (*)(protocol::RawRequest request,
                                                    const server::ServerArgsMainArgs& args, flags::Flags& flags);

struct DataCommand {
  std::string_view word;
  bool bulk = false;  // runs only with a free permit of the bulk pool
  DataHandler handler = nullptr;
};

struct RawCommand {
  std::string_view word;
  RawHandler handler = nullptr;
  bool loopback_only = false;  // refused, before the handler runs, on a connection that is not loopback
};

// Every data word (20) and every administrative word (54), shortest first.
std::span<const DataCommand> data_commands();
std::span<const RawCommand> raw_commands();

// The row of exactly `word`, or null.
const DataCommand* find_data_command(std::string_view word);
const RawCommand* find_raw_command(std::string_view word);

}  // namespace kestrova::main_server::processing
