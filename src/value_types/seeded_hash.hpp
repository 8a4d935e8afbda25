// Hashing for maps whose keys come from clients (names, indexed values): a per-process random seed, drawn
// once at first use, keeps colliding keys from being chosen in advance. Hash values never leave the
// process. Callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova::value_types {

std::uint64_t process_hash_seed();

struct SeededTextHash {
  std::size_t operator()(std::string_view text) const noexcept;
  std::size_t operator()(const std::string& text) const noexcept { return (*this)(std::string_view(text)); }
};

}  // namespace kestrova::value_types
