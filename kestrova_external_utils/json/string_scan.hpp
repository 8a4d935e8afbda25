// Word-at-a-time scanning of JSON string contents, shared by the reader and the writer: plain ASCII runs
// are passed over eight bytes at a time, and only the words holding a byte that may matter are looked at
// byte by byte.
#pragma once

#include <cstdint>

namespace kestrova::json::string_scan {

// True when one of the eight bytes is a quote, a backslash, below 0x20 or above 0x7F.
inline bool needs_attention(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  const std::uint64_t hits =
      ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | w;
  return (hits & kHighs) != 0;
}

}  // namespace kestrova::json::string_scan
