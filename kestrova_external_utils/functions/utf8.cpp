/*
 * Walks byte strings one UTF-8 sequence at a time. Validation and lossy decoding share
 * valid_sequence_length, which checks each byte it accepts, while trimming and next_code_point
 * decode without checking and rely on valid input. Trimming both ends cuts the end first, stepping
 * backwards, then the front, decoding forwards.
 */
#include "kestrova_external_utils/functions/utf8.hpp"

#include <cstdint>

namespace kestrova::functions {
namespace {

// Length of the valid sequence at `pos`, or 0 when it is invalid; `*bad_len` then receives the length of
// its maximal invalid subpart (at least 1).
std::size_t valid_sequence_length(std::string_view s, std::size_t pos, std::size_t* bad_len) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = at(pos);
  *bad_len = 1;
  if (lead < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // Leads 0xC0 and 0xC1 could only begin overlong forms of ASCII, and 0x80 to 0xBF are
  // continuation bytes, so they fall through to the last branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    // A smaller second byte would make an overlong form of a code point below U+0800.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    // A larger second byte would pass U+10FFFF, the last code point.
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (pos + k >= s.size()) {
      *bad_len = k;
      return 0;
    }
    const unsigned char c = at(pos + k);
    const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    // The offending byte is not counted, as it may begin a character itself: in E2 82 41 the check
    // fails at k = 2, so to_utf8_lossy writes one U+FFFD for two bytes and then keeps the 41.
    if (!ok) {
      *bad_len = k;
      return 0;
    }
  }
  return need;
}

bool is_unicode_whitespace(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = valid_sequence_length(bytes, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t bad = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = valid_sequence_length(bytes, i, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_end_unicode_whitespace(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    // For E3 80 80 the length is 3, the lead keeps 0x3, and two shifts by six bits give U+3000,
    // which is trimmed.
    std::uint32_t cp = static_cast<unsigned char>(text[start]);
    const std::size_t len = end - start;
    if (len == 2) cp &= 0x1F;
    if (len == 3) cp &= 0x0F;
    if (len == 4) cp &= 0x07;
    for (std::size_t i = start + 1; i < end; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    if (!is_unicode_whitespace(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  text = trim_end_unicode_whitespace(text);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    // A sequence cut short by the end of the text moves `next` past the size; stopping there keeps
    // `start` within the range substr accepts.
    if (!is_unicode_whitespace(next_code_point(text, next)) || next > text.size()) break;
    start = next;
  }
  return text.substr(start);
}

// Takes the length from the lead byte alone, so `pos` must be below the size and at the start of a
// character. When the text ends inside the sequence, only the bytes present are read, yet `pos`
// still advances by the full length.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t i = pos + 1; i < pos + len && i < text.size(); ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  }
  pos += len;
  return cp;
}

}  // namespace kestrova::functions
