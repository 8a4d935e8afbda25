// StoreRequest: the record of one data request, read strictly from the JSON text of a request line (an
// object with 29 known members, 19 of them required, or the same values as an array in declared order),
// with the small enumerations ResultOrder and SearchMode and the result-window and expiry helpers the
// data commands use. A record is plain data owned by one task; copies share only the immutable store and
// keyspace names.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrova_external_utils/json/error.hpp"
#include "src/keyspace_common/vocabulary.hpp"

namespace kestrova::server::requests::store {

using keyspace_common::ResultOrder;
enum class SearchMode { Semantic, Keyword, Hybrid };

struct StoreRequest {
  std::optional<std::string> schema;
  std::string username;
  std::string password;
  std::shared_ptr<const std::string> keyspace;
  std::shared_ptr<const std::string> store;
  bool persistent = false;
  bool distributed = false;
  std::unordered_map<std::string, std::uint64_t> limit_output;
  std::optional<ResultOrder> order;
  std::optional<std::string> key;
  std::string value;
  std::string command;
  std::uint64_t expire = 0;  // seconds from now; 0: no expiry
  std::vector<std::string> bulk_values;
  std::vector<std::string> bulk_keys;
  std::unordered_map<std::string, std::string> bulk_keys_values;
  std::string search_criteria;
  bool with_pointers = false;
  bool key_included = false;
  std::vector<std::string> volumes;
  bool latest_volume = false;
  bool pointers_metadata = false;
  std::optional<bool> wait_for_index;  // none: the server-wide default applies
  std::optional<float> min_score;
  std::optional<std::string> semantic_filter;
  std::optional<std::vector<float>> semantic_vector;
  SearchMode search_mode = SearchMode::Semantic;
  std::unordered_map<std::string, std::vector<float>> semantic_vectors;
  std::vector<std::vector<float>> semantic_vector_list;

  // A full copy; the store and keyspace names are shared with this record.
  StoreRequest clone() const { return *this; }

  // (start, stop): start from "start" (else 0), stop from a non-zero "stop" (else default_stop); an
  // empty limit_output gives (0, default_stop).
  std::pair<std::uint64_t, std::uint64_t> get_limit(std::uint64_t default_stop) const;

  // Unix seconds now plus `expire`, or none when expire is 0. A sum beyond the 32-bit range is held at
  // 4294967295, the latest instant the field can name, so such a record never expires early.
  std::optional<std::uint32_t> get_expiration_time() const;
  // The same against a given current time, in Unix seconds.
  std::optional<std::uint32_t> expiration_time_at(std::uint64_t now_seconds) const;
};

// Reads a StoreRequest from the whole text of one request; white space may follow the document, nothing
// else. The error names what failed (missing or duplicate field, wrong type, unknown variant, length).
json::Result<StoreRequest> read_store_request(std::string_view text);

}  // namespace kestrova::server::requests::store
