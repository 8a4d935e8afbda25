/*
 * Passes requests on to the free functions with the borrowed bundle and flags added; of the
 * connection facts only the loopback flag goes along.
 */
#include "src/main_server/processing/dispatcher.hpp"

#include "src/main_server/processing/functions.hpp"

namespace kestrova::main_server::processing {

asio::awaitable<std::string> MainDispatcher::dispatch_store(const server::requests::store::StoreRequest& request) {
  // The request is passed by reference, so it must outlive the returned awaitable.
  return process_store_request(request, args_, flags_);
}

asio::awaitable<std::string> MainDispatcher::dispatch_raw(protocol::RawRequest request,
                                                          connection::ConnectionFacts facts) {
  return process_raw_request(std::move(request), args_, flags_, facts.loopback);
}

}  // namespace kestrova::main_server::processing
