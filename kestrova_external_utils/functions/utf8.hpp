// UTF-8 checks shared by the environment readers and the settings-file readers: validity, the lossy
// decoding that replaces each invalid sequence by U+FFFD, and trimming of trailing Unicode white space.
// Pure functions; callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kestrova::functions {

bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes`, replacing every maximal invalid subpart (as Unicode recommends) by U+FFFD, so the
// result is always valid UTF-8 and equals `bytes` exactly when `bytes` is valid.
std::string to_utf8_lossy(std::string_view bytes);

// The code point that starts at `pos` in `text` (valid UTF-8); advances `pos` past it.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// `text` (valid UTF-8) without its trailing characters of the Unicode White_Space property; leading and
// inner white space stay.
std::string_view trim_end_unicode_whitespace(std::string_view text);
// `text` (valid UTF-8) without white space at both ends.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace kestrova::functions
