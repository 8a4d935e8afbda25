// The search commands: "semantic_search" (mode from the request's search_mode), "keyword_search" and
// "hybrid_search". A search embeds the query text with a query engine (or takes the client's query
// vector), optionally narrows the candidates with a filter in the grammar of the lookup criteria, asks the
// keyspace's vector index and keyword index, ranks and windows the hits, and attaches the records' values
// when the request asks for them. It changes no index. Callable from any task; searches run concurrently.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "src/server/handles_fwd.hpp"
#include "src/server/requests/store/structure.hpp"

namespace kestrova::crud::lookup {
class IndexSearches;
}

namespace kestrova::semantic::search {

struct SearchHandles {
  state::SemanticState* state = nullptr;  // null: the semantic state is not installed
  root_inmemory::RootInmemory& root_inmemory;
  const root_persistent::RootPersistent& root_persistent;
  const crud::lookup::IndexSearches& index;
};

// The reply text: success with the list of hits (possibly empty), or a failure. The search's own refusals
// carry the generic error's display form; errors of the request's shape and the filter carry their plain
// message.
asio::awaitable<std::string> semantic_search(const server::requests::store::StoreRequest& request,
                                             SearchHandles handles);

}  // namespace kestrova::semantic::search
