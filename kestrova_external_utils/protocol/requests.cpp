/*
 * Reads the record, then calls finish() on the same cursor; an error from either step is returned
 * and the partly filled request dropped.
 */
#include "kestrova_external_utils/protocol/requests.hpp"

namespace kestrova::protocol {

json::Result<RawRequest> read_raw_request(std::string_view line) {
  json::TextCursor cursor(line);
  RawRequest request;
  if (auto status = read_json(cursor, request); !status) return std::unexpected(std::move(status.error()));
  if (auto status = cursor.finish(); !status) return std::unexpected(std::move(status.error()));
  return request;
}

}  // namespace kestrova::protocol
