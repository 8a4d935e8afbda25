/*
 * Tests a name against the identifier rules on its raw bytes, without decoding it, and returns the
 * first broken rule as an error.
 */
#include "kestrova_external_utils/functions/identifier.hpp"

#include <string>

namespace kestrova::functions {
namespace {

// True when the text holds U+0000-U+001F, U+007F or the C1 range U+0080-U+009F (UTF-8 "C2 80".."C2 9F").
bool has_control_character(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // In valid UTF-8, C2 starts a two-byte character, so looking one byte ahead is enough: C2 85
    // (U+0085) is refused, C2 A0 (U+00A0) passes.
    if (byte == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

Result<void> validate_identifier(std::string_view name, std::string_view kind, std::size_t max_length) {
  const auto fail = [&](std::string reason) -> Result<void> {
    return std::unexpected(CustomError::invalid_identifier(std::string(kind), std::move(reason)));
  };
  if (name.empty()) return fail("must not be empty");
  // Counts bytes, not characters: 128 two-byte letters make 256 bytes and exceed a limit of 255.
  if (name.size() > max_length) {
    return fail(std::to_string(name.size()) + " bytes exceeds the " + std::to_string(max_length) + " byte limit");
  }
  // Only the whole name is compared, so "..a" passes this test.
  if (name == "." || name == "..") return fail("dot path components are not allowed");
  if (name.find_first_of("/\\") != std::string_view::npos) return fail("path separators are not allowed");
  if (has_control_character(name)) return fail("control characters are not allowed");
  return {};
}

}  // namespace kestrova::functions
