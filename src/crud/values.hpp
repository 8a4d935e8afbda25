// Reading many keys at once, as the bulk read, the value lookup and the bulk delete do: splitting the
// clients' key texts into keys and rejected texts, and reading record values from the side a request
// names, one key at a time or spread over the data-parallel pool. Blocking functions: callers run the
// parallel ones on the blocking pool.
#pragma once

#include <string>
#include <vector>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/keys/key.hpp"
#include "src/crud/side.hpp"
#include "src/crud/support.hpp"

namespace kestrova::crud {

struct SplitKeys {
  // The texts that are keys, as keys, in the order of the texts (repeats kept).
  std::vector<Key> keys;
  // The other texts as sent, in their order.
  std::vector<std::string> rejected;
};

// Checks every text with the key rule (one optional '+', then decimal digits, below 2^128), spread over
// the data-parallel pool. Logs nothing.
SplitKeys split_key_texts(const std::vector<std::string>& texts);

// Reads record values from the side of one keyspace that a request names, shaped by the request's three
// value options. The server's handles must outlive the reader; any number of threads may use one at once.
class ValueReader {
 public:
  ValueReader(const StoreRequest& request, const server::ServerArgsMainArgs& handles);

  Result<std::string> read(Key key) const { return side_.read_value(handles_, store_, keyspace_, key, options_); }

 private:
  const KeyspaceSide& side_;
  const server::ServerArgsMainArgs& handles_;
  std::string store_;
  std::string keyspace_;
  keyspace_common::ValueOptions options_;
};

struct ValuesRead {
  // The values read, in the order of their keys.
  std::vector<std::string> values;
  // The keys whose read failed, whatever the reason, in their order.
  std::vector<Key> missing;
};

// Reads each key once, in order, in the calling thread.
ValuesRead read_values(const ValueReader& reader, const std::vector<Key>& keys);
// The same spread over the data-parallel pool; the lists still keep the order of the keys.
ValuesRead read_values_in_parallel(const ValueReader& reader, const std::vector<Key>& keys);

}  // namespace kestrova::crud
