// The administrative request record, RawRequest, and its strict reader. The reader works on the text of
// the request line, so that a member given twice is caught rather than silently merged.
// Pure functions; callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kestrova_external_utils/json/record.hpp"

namespace kestrova::protocol {

struct RawRequest {
  // The command word followed by its keyword and value tokens.
  std::vector<std::string> raw;
  // The user name and the password.
  std::vector<std::string> credentials;

  bool operator==(const RawRequest&) const = default;
};

inline constexpr json::Field kRawRequestFields[] = {{"raw"}, {"credentials"}};
inline constexpr json::RecordShape kRawRequestShape{"struct RawRequest", kRawRequestFields};

// Reads a RawRequest at the cursor: "raw" and "credentials" each once, each an array of strings (maybe
// empty); other members are skipped whatever they hold.
template <json::JsonCursor C>
json::Status read_json(C& cursor, RawRequest& out) {
  return json::read_record(cursor, kRawRequestShape, [&](std::size_t field, C& c) -> json::Status {
    return field == 0 ? json::read_into(c, out.raw) : json::read_into(c, out.credentials);
  });
}

// Reads one RawRequest from the whole text of a line (white space may surround it).
json::Result<RawRequest> read_raw_request(std::string_view line);

}  // namespace kestrova::protocol
