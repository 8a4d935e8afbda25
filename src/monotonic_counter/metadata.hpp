// Metadata: the generator's one stored value, the durable reservation, and its JSON text
// ({"version":2,"node_id":7,"reserved_until":0}). Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kestrova_external_utils/functions/io_error.hpp"

namespace kestrova::monotonic_counter {

inline constexpr std::uint8_t kMetadataVersion = 2;
// The key of the stored reservation in the generator's database.
inline constexpr std::string_view kMetadataKey = "ordered-key-generator";

struct Metadata {
  std::uint8_t version = kMetadataVersion;
  std::uint16_t node_id = 0;
  std::uint64_t reserved_until = 0;

  bool operator==(const Metadata&) const = default;
};

// Compact JSON with the keys in the order version, node_id, reserved_until.
std::string write_metadata(const Metadata& metadata);

// Reads an object with all three keys (others ignored, repeats refused) or an array of the three values
// in that order; each value must fit its type. The error carries the reader's text.
functions::IoResult<Metadata> read_metadata(std::string_view text);

}  // namespace kestrova::monotonic_counter
