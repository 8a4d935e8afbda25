/*
 * Makes the random ids and Unix-second stamps that governance records carry, and words the error
 * for a refused capability. new_id draws 128 random bits and passes them to format_id, while now
 * passes the clock reading to unix_seconds; in both pairs the second function is deterministic and
 * gives the same result for the same input. Nothing here keeps governance state between calls.
 */
#include "src/governance/state/functions.hpp"

#include <array>
#include <random>

#include <fmt/format.h>
#include <openssl/rand.h>

namespace kestrova::governance::state {

namespace {

unsigned __int128 random_u128() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // OpenSSL's generator could not be (re)seeded; the kernel's generator behind random_device serves.
    std::random_device device;
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
      const std::uint32_t word = device();
      for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
    }
  }
  unsigned __int128 value = 0;
  // The first byte becomes the most significant, so bytes 01, 02 and so on fold to 0x0102...
  for (unsigned char byte : bytes) value = (value << 8) | byte;
  return value;
}

}  // namespace

std::string format_id(std::string_view prefix, unsigned __int128 value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  id.reserve(prefix.size() + 33);
  id.append(prefix);
  id.push_back('-');
  // Runs 32 times from the top four bits down, so leading zeros are kept: 255 gives thirty zeros
  // and then "ff".
  for (int shift = 124; shift >= 0; shift -= 4) id.push_back(kDigits[static_cast<unsigned>(value >> shift) & 0xF]);
  return id;
}

std::string new_id(std::string_view prefix) { return format_id(prefix, random_u128()); }

std::uint64_t unix_seconds(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  // A negative count would wrap to a huge unsigned number, so it becomes 0.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t now() { return unix_seconds(std::chrono::system_clock::now()); }

CustomError permission_denied_error(Capability capability, std::string_view store,
                                    std::optional<std::string_view> keyspace, std::string_view reason) {
  const std::string scope = keyspace ? fmt::format("store '{}', keyspace '{}'", store, *keyspace)
                                     : fmt::format("store '{}'", store);
  return CustomError::governance_permission_denied(
      fmt::format("capability '{}' on {} ({})", to_text(capability), scope, reason));
}

}  // namespace kestrova::governance::state
