/*
 * Turns the stored reservation into JSON text and back. Reading checks form and types only;
 * whether the version and the reserved end are acceptable is left to the caller.
 */
#include "src/monotonic_counter/metadata.hpp"

#include <fmt/format.h>

#include "kestrova_external_utils/json/record.hpp"

namespace kestrova::monotonic_counter {

std::string write_metadata(const Metadata& metadata) {
  // Doubled braces stand for literal ones in the format string.
  return fmt::format(R"({{"version":{},"node_id":{},"reserved_until":{}}})", metadata.version,
                     metadata.node_id, metadata.reserved_until);
}

functions::IoResult<Metadata> read_metadata(std::string_view text) {
  static constexpr json::Field kFields[] = {{"version"}, {"node_id"}, {"reserved_until"}};
  static constexpr json::RecordShape kShape{"struct Metadata", kFields};
  Metadata metadata;
  json::TextCursor cursor(text);
  auto status = json::read_record(cursor, kShape, [&](std::size_t field, json::TextCursor& c) -> json::Status {
    // The index is a position in kFields, so reordering that list means reordering these cases;
    // the default serves index 2.
    switch (field) {
      case 0: return json::read_into(c, metadata.version);
      case 1: return json::read_into(c, metadata.node_id);
      default: return json::read_into(c, metadata.reserved_until);
    }
  });
  if (status) status = cursor.finish();
  if (!status) {
    return std::unexpected(functions::IoError::of(functions::IoErrorKind::InvalidData, status.error().to_string()));
  }
  return metadata;
}

}  // namespace kestrova::monotonic_counter
