// RequestDispatcher: the seam between the main connection protocol and request processing. The
// connection hands each readable request to it, with the facts only the connection knows, and writes back
// the reply it returns. Implementations answer every request (refusals are replies) and may be called by
// many connection tasks at once.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/protocol/requests.hpp"
#include "src/server/requests/store/structure.hpp"

namespace kestrova::main_server::connection {

// What the connection knows about the client.
struct ConnectionFacts {
  bool loopback = false;  // the peer's address is a loopback address
};

class RequestDispatcher {
 public:
  virtual ~RequestDispatcher() = default;
  // The reply to a data request: the bytes of one ServerResponse document, without a line feed.
  virtual asio::awaitable<std::string> dispatch_store(const server::requests::store::StoreRequest& request) = 0;
  // The reply to an administrative request, in the same form.
  virtual asio::awaitable<std::string> dispatch_raw(protocol::RawRequest request, ConnectionFacts facts) = 0;
};

}  // namespace kestrova::main_server::connection
