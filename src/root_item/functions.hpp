// Reads and one change straight on an archived RootItem, without rebuilding the record (and the archive of a
// pair of texts that depending-key records hold): the expiry that
// the pointer check reads, the expiry change of an in-memory record, and the depending-keys lookup of the
// search planner. Every access is bounds-checked, so damaged bytes give ValueParsingError (after an ERROR
// log line) rather than a read outside the archive. Pure functions on caller-owned bytes; the caller
// serialises a change with any concurrent reader of the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/keys/key.hpp"

namespace kestrova::root_item::functions {

// The archived expiry second, or nothing when the record does not expire.
Result<std::optional<std::uint32_t>> read_expiration_time(std::span<const std::uint8_t> archive);

// The archived value text, as a view into the archive.
Result<std::string_view> read_value(std::span<const std::uint8_t> archive);

// Sets (or, with nothing, clears) the archived expiry second in place. The expiry has a fixed place in
// the root, so the rest of the archive is untouched and stays valid.
Result<void> set_expiration_time(std::span<std::uint8_t> archive, std::optional<std::uint32_t> expiration_time);

// The keys of `keyspace` whose records point to this record, ascending; empty when the record has no
// depending-keys map or no entry for that keyspace.
Result<std::vector<Key>> find_depending_keys(std::span<const std::uint8_t> archive, std::string_view keyspace);

// The archive of a pair of texts, the value of a persistent keyspace's depending-key record: the texts
// longer than 8 bytes out of line (first, then second), zero bytes up to a multiple of 4, then a 16-byte
// root holding the two archived strings. "Value parsing error" (logged) for a text of 2^30 bytes or more.
Result<std::vector<std::uint8_t>> archive_text_pair(std::string_view first, std::string_view second);
// The two texts of such an archive; "Value parsing error" (logged) when the bytes are none.
Result<std::pair<std::string, std::string>> read_text_pair(std::span<const std::uint8_t> archive);

}  // namespace kestrova::root_item::functions
