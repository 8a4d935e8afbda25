// Word-at-a-time scanning of JSON string contents, shared by the reader and the writer: plain ASCII runs
// are passed over eight bytes at a time, and a word that holds a byte that may matter tells at once which
// of its bytes is the first such byte.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace kestrova::json::string_scan {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Eight bytes from `p`, the first in the lowest byte of the word.
inline std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  return w;
}

// The high bit of each byte of `w` that a string must escape (a quote, a backslash, below 0x20). Borrows
// may also mark bytes after the first marked one, never before it: the lowest mark is always exact.
inline std::uint64_t escape_marks(std::uint64_t w) {
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  return (((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHighs;
}

// The same marks and those of the bytes above 0x7F, which a reader checks as UTF-8.
inline std::uint64_t attention_marks(std::uint64_t w) { return escape_marks(w) | (w & kHighs); }

// True when one of the eight bytes is a quote, a backslash, below 0x20 or above 0x7F.
inline bool needs_attention(std::uint64_t w) { return attention_marks(w) != 0; }

// The index (0 to 7) of the first marked byte of a word with marks.
inline unsigned first_marked(std::uint64_t marks) { return static_cast<unsigned>(std::countr_zero(marks)) / 8; }

}  // namespace kestrova::json::string_scan
